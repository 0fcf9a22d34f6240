// The client's face of the spool: one queue directory, as a poster sees it.
#ifndef VORN_QUEUE_SPOOL_SPOOL_CLIENT_H_
#define VORN_QUEUE_SPOOL_SPOOL_CLIENT_H_

#include <cstddef>
#include <memory>
#include <string>

#include "queue/spool/anchored_file_system.h"
#include "queue/spool/file_system.h"
#include "queue/spool/operator_asks.h"
#include "queue/spool/queue_watch.h"
#include "queue/spool/spool_find.h"
#include "queue/spool/spool_permissions.h"
#include "queue/store.h"

namespace vorn::queue {

class SpoolClient : public QueueClient {
 public:
  // Makes its file calls through fs, which must outlive the client.
  // REQUIRES: queue_directory was made by prepare_queue_directory.
  explicit SpoolClient(std::string queue_directory, FileSystem& fs = real_file_system());
  SpoolClient(const SpoolClient&) = delete;
  SpoolClient& operator=(const SpoolClient&) = delete;

  // Opens the queue directory, checked as this user's and private (or
  // root's, a team's), and reaches it through that descriptor from now on
  // (anchored_file_system.h); learns who may do what (spool_permissions.h).
  Status anchor();

  PostOutcome post(const JobRequest& request, uint8_t priority) override;
  // The conditions go in the request's notes (request_notes.h), flushed.
  PostOutcome post_when(const JobRequest& request, uint8_t priority, const PostConditions& conditions) override;
  Status list(QueueListing* listing) override;
  Status count_waiting(std::size_t* count) override;
  CancelResult cancel(const std::string& id, Status* status) override;
  bool is_served() override;
  Status read_history(std::size_t newest, HistoryReading* reading) override;
  // From output/ (spool_output.h).
  OutputResult read_output(const std::string& id, uint64_t offset, OutputReading* reading,
                           Status* status) override;
  // Watches output/ with inotify (queue_watch.h): any output of the queue
  // that changes wakes it (one job runs at a time, so that is mostly id's).
  Status wait_for_output(const std::string& id) override;
  Status find_request(const std::string& id, RequestWhereabouts* where) override;
  Status visit_listing(ListingVisitor& visitor) override;
  Status set_held(bool held, bool* changed) override;
  Status is_held(bool* held) override;
  MoveResult move(const std::string& id, uint8_t priority, Status* status) override;
  // inotify (queue_watch.h).
  Status wait_for_change(int timeout_ms) override;
  // The history read on from where the last look of the same id left it
  // (spool_find.h), then the areas.
  Status find_request_end(const std::string& id, RequestWhereabouts* where) override;
  // inotify on the history and the areas past the waiting one, for id's
  // names alone (queue_watch.h).
  Status wait_for_request_change(const std::string& id, int timeout_ms) override;
  // Posts first, then removes the one kept aside: a crash between the two
  // leaves it posted and still aside, never lost.
  RepostOutcome repost(const std::string& id) override;
  DiscardResult discard(const std::string& id, Status* status) override;
  // numbers/<N> (request_notes.h) while it is in the queue, else the history.
  Status find_short_id(uint64_t number, std::string* id) override;
  // The queue is this user's alone: the highest short id in the queue or the history.
  Status find_last_posted(std::string* id) override;
  // The user's name as the spool records each element's owner (team_spool.h).
  std::string poster_name() override;

 private:
  // Shows the finder the history's records.
  Status find_in_history(ShortIdFinder& finder);
  // What an action changes besides what its poster may: nothing the server
  // does not do (kServer), what is kept aside (kAside), or the element's
  // name (kRename), which only its owner or root can change.
  enum class Reach { kServer, kAside, kRename };
  // Whether this user may `verb` request id, whoever posted it. With
  // asked given, what only root may change is left to the queue's server
  // when this user asks it (SpoolPermissions::asks_server): *asked says so.
  Status check_poster(const std::string& id, const char* verb, Reach reach = Reach::kServer,
                      bool* asked = nullptr);
  // The server's answer to the ask, as the call it made returned it.
  template <typename Result>
  Result ask_for(const OperatorAsk& ask, Status* status);
  // A repost of a request kept aside, asked of the server.
  RepostOutcome ask_for_repost(const std::string& id);
  PostOutcome refused_post(const JobRequest& request);

  std::string directory_;
  AnchoredFileSystem queue_fs_;
  QueueWatch watch_;
  QueueWatch output_watch_;
  QueueWatch request_watch_;
  HistoryLook history_look_;
  SpoolPermissions permissions_;
  std::string output_checked_;  // the id whose output this user may read, once asked
};

// Makes (where missing) and checks queue number `queue`'s directory below
// spool; null with *status saying why when it is unusable or unsafe.
std::unique_ptr<QueueClient> open_spool_client(const std::string& spool, unsigned queue,
                                               Status* status, FileSystem& fs = real_file_system());

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_SPOOL_CLIENT_H_
