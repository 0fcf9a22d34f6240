// What the store says of its requests: each one's state as a listing
// gives it, where one request is now, and how its conditions stand.
#ifndef VORN_QUEUE_REQUEST_LISTING_H_
#define VORN_QUEUE_REQUEST_LISTING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "queue/history.h"
#include "queue/job_request.h"
#include "queue/request_conditions.h"

namespace vorn::queue {

// Where a request is now.
enum class RequestState {
  kWaiting,      // in line
  kTaken,        // taken by the server, its job not yet started
  kRunning,      // its job has started
  kInterrupted,  // kept aside: its server stopped while it ran
  kSetAside,     // kept aside: never to be run
};

struct ListedRequest {
  std::string id;
  RequestState state = RequestState::kWaiting;
  int priority = -1;            // -1 when unknown
  int64_t posted_seconds = -1;  // calendar time of the post, -1 unknown
  bool readable = false;        // request holds the element when true
  uint64_t number = 0;          // its short id, 0 for none (posted by an earlier release)
  std::string poster;           // the user or role that posted it; "" when unknown
  JobRequest request{};
  std::string reason;  // why it is aside, or why it is unreadable
  PostConditions conditions;  // what it waits for besides its turn
};

struct QueueListing {
  bool held = false;                       // no new job starts until it is released
  std::vector<ListedRequest> waiting;      // in delivery order
  std::vector<ListedRequest> in_hand;      // taken, then running
  std::vector<ListedRequest> interrupted;  // each list in delivery order
  std::vector<ListedRequest> set_aside;
};

// The server that holds a taken or running request: its host's name and
// its process id, as it says when it takes the queue (server_identity.h).
struct ServerIdentity {
  std::string host;  // "" when unknown
  int pid = 0;       // 0 when unknown
};

// Where one request is now: in the queue (its state as list() gives it),
// ended (its newest record in the history), or nowhere.
struct RequestWhereabouts {
  enum class Found { kNowhere, kInQueue, kEnded };
  Found found = Found::kNowhere;
  ListedRequest listed;     // kInQueue: as list() gives it
  std::size_t place = 0;    // waiting: 1 for the next to be taken
  std::size_t waiting = 0;  // waiting: how many wait in all
  int64_t since = -1;       // taken or running: calendar seconds it has been so, -1 unknown
  ServerIdentity server;    // taken or running: the server that took it
  HistoryRecord record;     // kEnded: its newest record
};

// Whether the request is in the queue kept aside (interrupted or set
// aside): not to run unless it is posted again.
bool is_kept_aside(const RequestWhereabouts& where);

// How a request's conditions stand.
enum class ConditionState {
  kMet,      // it may be taken
  kPending,  // a request it waits for has not ended
  kFailed,   // with after_ok, one ended otherwise than by exiting 0
};
// Judges them from where each dependency is (in the order of `after`); on
// kFailed, *failed is the one that failed.
ConditionState judge_conditions(const PostConditions& conditions,
                                const std::vector<RequestWhereabouts>& where, Dependency* failed);

// The parts of a listing, in the order they are listed.
enum class ListingSection { kWaiting, kInHand, kInterrupted, kSetAside };

// Takes a listing a request at a time, as QueueClient::visit_listing reads it.
class ListingVisitor {
 public:
  virtual ~ListingVisitor() = default;
  // Each section starts with this, empty ones too, in ListingSection's
  // order; at most `count` requests of it follow (one that has just gone,
  // such as a request being set aside, may be left out).
  virtual void start_section(ListingSection section, std::size_t count) = 0;
  // In the section's order: the order of the lists of QueueListing.
  virtual void visit(const ListedRequest& listed) = 0;
};

// Hands a listing read whole to a visitor, as visit_listing would.
void visit_whole_listing(const QueueListing& listing, ListingVisitor& visitor);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_REQUEST_LISTING_H_
