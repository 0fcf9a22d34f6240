// The client's face of the queue store (store.h states the contract):
// posting, listing, cancelling, moving, reposting and discarding requests,
// reading the history and a job's output, and waiting for a change.
#ifndef VORN_QUEUE_QUEUE_CLIENT_H_
#define VORN_QUEUE_QUEUE_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "queue/history.h"
#include "queue/job_request.h"
#include "queue/request_ids.h"
#include "queue/request_conditions.h"
#include "queue/request_listing.h"
#include "queue/status.h"

namespace vorn::queue {

// How a post ended. Only kPosted is sure to survive a crash; after
// kNotPosted the request may be posted again; after kUnknown it may run
// or may be lost (in a crash), and posting it again may run it twice.
enum class PostResult {
  kPosted,     // in the queue, and on disk
  kNotPosted,  // not in the queue, nor to come back after a crash
  kUnknown,    // it reached the queue, but its last step to disk failed and it
               // could not be taken back for sure (a server may hold it)
};

struct PostOutcome {
  PostResult result = PostResult::kNotPosted;
  Status status;   // ok for kPosted; else what failed, in the spool's words
  std::string id;  // the request's id for kPosted and kUnknown, else empty
  uint64_t number = 0;  // its short id for kPosted and kUnknown, else 0
  // For kPosted, whether a server served the queue at the post, where the
  // post learned that on its way (else QueueClient::is_served says).
  std::optional<bool> served = std::nullopt;
};

// How long a job whose end a poster asks for (a cancel of a running
// request) has after SIGTERM before SIGKILL: time to save its work.
inline constexpr int kJobEndGraceSeconds = 10;

enum class CancelResult {
  kCancelled,  // it was waiting and is gone, recorded as cancelled (status: a warning, such
               // as the removal may not survive a restart or the history not record it)
  kInHand,     // a server has taken it: its end is asked for, and the server ends its
               // job or, when it has not started, does not run it
  kAside,      // it is kept aside (interrupted or set aside), not waiting
  kFinished,   // it is gone from the queue, and the history holds how it ended
  kNotFound,
  kFailed,  // status says why
};

// How a move of a request to another element priority ended.
enum class MoveResult {
  kMoved,     // it waits at its new priority (status: the move may not survive a restart)
  kTaken,     // a server has taken it; its job has not started
  kRunning,   // its job has started
  kAside,     // it is kept aside (interrupted or set aside), not waiting
  kNotFound,
  kFailed,  // status says why
};

struct HistoryReading {
  std::vector<HistoryRecord> records;  // oldest first
  std::size_t damaged = 0;             // records skipped as unreadable
  std::string source;                  // where they were read, for messages
};

// A request's output as read from an offset.
struct OutputReading {
  std::string bytes;      // from the offset to what is kept now, at most kOutputReadLimit
  bool complete = false;  // its job has ended and bytes reach its end: nothing more will come
  bool lost = false;      // complete, but the queue could not keep all its job wrote
};

// A read of output gives at most this many bytes, so that a reader of any
// output takes little memory; one that gives this many may have more behind.
inline constexpr std::size_t kOutputReadLimit = 256 * 1024;

enum class OutputResult {
  kRead,
  kNone,    // the store keeps no output of that id (yet, or any more)
  kFailed,  // status says why
};

// ---- Posting again, discarding (the client's face) ----

// How a repost of a request ended.
enum class RepostResult {
  kReposted,    // posted again: post says how, as for a post
  kNotEnded,    // it waits, is taken or runs: nothing was posted
  kUnreadable,  // kept aside, but its element cannot be read (reason says why)
  kNotFound,    // neither kept aside nor in the history
  kSpent,       // its record says it must not run again (reason says why): an
                // interrupted request whose kept-aside copy was reposted or
                // discarded, or one discarded
  kFailed,      // post.status says why; nothing was posted
};

struct RepostOutcome {
  RepostResult result = RepostResult::kFailed;
  PostOutcome post;     // kReposted: the new request, as post() gives it
  std::string reason;   // kUnreadable: why; kReposted: a warning, or ""
};

// The history's record of a request a poster removed (a cancel before it
// started, a discard): its fields where the element is readable, no start
// time or duration.
HistoryRecord removed_request_record(const ListedRequest& listed, HistoryOutcome outcome);

enum class DiscardResult {
  kDiscarded,  // removed (status: the history could not record it)
  kNotAside,   // it is not kept aside (find_request says where it is)
  kFailed,     // status says why
};

// One queue, as a poster sees it.
class QueueClient {
 public:
  virtual ~QueueClient() = default;

  // Posts one element at the element priority (0..15). On kNotPosted
  // nothing is left behind; on kUnknown the status names the id and says why
  // the outcome cannot be known.
  virtual PostOutcome post(const JobRequest& request, uint8_t priority) = 0;
  // The same, with conditions the server keeps to (PostConditions), kept
  // with the request through restarts. The dependencies must exist (the
  // caller looks first). The default keeps none: it refuses conditions.
  virtual PostOutcome post_when(const JobRequest& request, uint8_t priority,
                                const PostConditions& conditions);

  // Everything the queue holds, each list in delivery order.
  virtual Status list(QueueListing* listing) = 0;

  // How many requests wait; cheap at any depth.
  virtual Status count_waiting(std::size_t* count) = 0;

  // Removes a waiting request; safe while a server takes. Of a request a
  // server holds, asks for its end (kInHand), which that server acts on at
  // once: it ends the job (SIGTERM to its group, SIGKILL after the grace
  // period), or does not start it. The poster never signals a job itself,
  // as the server may run on another machine. A request whose server stops
  // before acting on it is not run by the next server either, unless it was
  // kept aside as interrupted.
  virtual CancelResult cancel(const std::string& id, Status* status) = 0;

  // True while a live server holds the queue. Asking takes nothing that a
  // starting server needs.
  virtual bool is_served() = 0;

  // The newest `newest` records of the history, oldest first. An empty
  // history is no failure.
  virtual Status read_history(std::size_t newest, HistoryReading* reading) = 0;

  // The output of request id from byte offset on (empty bytes when offset is
  // at or past its end), and whether it is complete.
  virtual OutputResult read_output(const std::string& id, uint64_t offset, OutputReading* reading,
                                   Status* status) = 0;

  // Waits until the queue's outputs may have changed since the previous
  // call: grown, completed, begun or dropped (of any request; id says which
  // the caller reads, for a store that can tell), or a request's end
  // recorded (so that a reader whose request ended without output wakes
  // too). The first call starts the watch and returns at once, so a reader
  // that reads again after each call misses nothing. Woken by the store,
  // never by a timer; a failing status when it cannot watch.
  virtual Status wait_for_output(const std::string& id) = 0;
  // Where the request with this id is. A request kept aside counts as in
  // the queue even once its record is in the history; one in no area and
  // no record is kNowhere, which is no failure. A request moving between
  // areas while it is looked for is found in one of them.
  virtual Status find_request(const std::string& id, RequestWhereabouts* where) = 0;

  // What list() gives, handed to the visitor as it is read, so that a
  // listing of any depth takes little memory. A failure ends it: what was
  // handed over before stands, and the failure is returned. The default
  // reads the whole listing with list() first, and hands over nothing when
  // that fails.
  virtual Status visit_listing(ListingVisitor& visitor);

  // Holds the queue (held true) or releases it. A held queue takes posts,
  // and no server of it starts a new job until it is released; the hold is
  // kept in the store, through restarts, for every server of the queue.
  // *changed is false when the queue already was as asked, which is no
  // failure.
  virtual Status set_held(bool held, bool* changed) = 0;
  // Whether the queue is held (list() tells it too, in QueueListing::held).
  virtual Status is_held(bool* held) = 0;

  // ---- Waiting for one request (WAIT=id, FOLLOW=id) ----
  // Where request id is, as find_request says, for a wait that asks it
  // again at each change: its place in line is not counted (place and
  // waiting stay 0), and a request whose end the history records counts as
  // ended as soon as the record is there, also before it leaves its area
  // (one kept aside still counts as in the queue). Cheap however many
  // requests wait. The default is find_request.
  virtual Status find_request_end(const std::string& id, RequestWhereabouts* where) {
    return find_request(id, where);
  }
  // As wait_for_change, but woken only by what can change where request id
  // is (its end recorded, it taken, started, kept aside or released), not
  // by the rest of a busy queue. The default is wait_for_change.
  virtual Status wait_for_request_change(const std::string& /*id*/, int timeout_ms) {
    return wait_for_change(timeout_ms);
  }

  // Gives a waiting request another element priority (0..15) in place: it
  // keeps its id, and among the requests of its new priority it comes after
  // those posted before it and before those posted after it. Safe while a
  // server takes: exactly one of the take and the move wins.
  virtual MoveResult move(const std::string& id, uint8_t priority, Status* status) = 0;
  // Blocks until something in the queue may have changed (a post, a take,
  // a start, a request released, kept aside or removed, a record added to
  // the history) or timeout_ms has passed; a negative timeout waits
  // without limit. The first call only starts watching and returns at
  // once: a caller calls it before its first look, so that nothing that
  // changes after the look is missed. A zero timeout never blocks: it
  // starts the watch, or passes over what it saw. A wake may find nothing
  // changed.
  // Fails only when the watch cannot be set up or kept.
  virtual Status wait_for_change(int timeout_ms) = 0;

  // Posts again a request kept aside (interrupted or set aside, and
  // readable) or found in the history, with the same element (command,
  // directory, log, class) and element priority; one kept aside then
  // leaves the kept-aside list, recorded in the history no more. The new
  // request has a new id. The kept-aside request is claimed before the post,
  // so that of two reposts, or a repost and a discard, exactly one wins; so
  // the history's record of an interrupted or a discarded request is never
  // posted (kSpent): an interrupted request is posted again once, from what
  // was kept aside.
  virtual RepostOutcome repost(const std::string& id) = 0;

  // Removes a request kept aside and records it in the history as
  // discarded, with its fields where its element is readable.
  virtual DiscardResult discard(const std::string& id, Status* status) = 0;

  // The long id of the request with this short id, in the queue or in its
  // history; "" when there is none, which is no failure. The default looks
  // through the listing and the history.
  virtual Status find_short_id(uint64_t number, std::string* id);
  // The long id of the newest request this user posted to the queue that
  // is still in it or in its history; "" when there is none. The default
  // takes the highest short id there, for a store whose queue is one
  // user's alone (the spool's is private to its user).
  virtual Status find_last_posted(std::string* id);

  // The name this client's posts are recorded under (ListedRequest::poster,
  // HistoryRecord::poster): the local user's on a spool, the role's on a
  // database. "" when it cannot be told.
  virtual std::string poster_name() = 0;
};

// Finds, among the requests it is shown, the one of short id `wanted` (the
// last shown of it), or with wanted 0 the one of the highest short id (the
// first shown of it): through a listing, a history's records, or both.
class ShortIdFinder : public ListingVisitor {
 public:
  explicit ShortIdFinder(uint64_t wanted) : wanted_(wanted) {}
  void start_section(ListingSection /*section*/, std::size_t /*count*/) override {}
  void visit(const ListedRequest& listed) override { consider(listed.number, listed.id); }
  void consider(uint64_t number, const std::string& id);
  void consider_records(const std::vector<HistoryRecord>& records);
  // "" until one is found.
  const std::string& id() const { return id_; }
  // With wanted 0, the highest short id shown.
  uint64_t highest() const { return highest_; }

 private:
  uint64_t wanted_;  // 0: the highest
  uint64_t highest_ = 0;
  std::string id_;
};

// How the text that names a request was resolved.
enum class IdResult {
  kResolved,  // *id is the long id it names
  kUnknown,   // a short id or `last` that names no request (unknown_id_text)
  kFailed,    // the store cannot be asked: status says why
};

// The long id that text names: a short id, `last` (any case) or a long id
// (given back as it is, whether the queue knows it or not).
IdResult resolve_request_id(QueueClient& client, const std::string& text, std::string* id, Status* status);
// Why text, a short id or `last`, names no request.
std::string unknown_id_text(const std::string& text);

// What a repost finds: where the request is and, when outcome.result is
// kReposted, the element to post and its element priority (from the
// kept-aside element or the history's record); else outcome says why not.
// The same first step for every store.
struct RepostPlan {
  RepostOutcome outcome;
  RequestWhereabouts where;
  JobRequest request{};
  uint8_t priority = 0;
};
RepostPlan plan_repost(QueueClient& client, const std::string& id);
// The same for a request already found where it is.
RepostPlan plan_repost_at(const RequestWhereabouts& where);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_QUEUE_CLIENT_H_
