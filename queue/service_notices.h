// What a server's face of the store gathers to tell its operator, and the
// words both backends tell it in.
#ifndef VORN_QUEUE_SERVICE_NOTICES_H_
#define VORN_QUEUE_SERVICE_NOTICES_H_

#include <string>
#include <vector>

#include "queue/queue_service.h"
#include "queue/status.h"

namespace vorn::queue {

class ServiceNotices {
 public:
  // Tells of a failure, so the server can say more than a number, and
  // hands it back for the caller to return.
  Status fail(Status status);
  // Tells of a failure that costs only what its message says.
  void tell_failure(const Status& status);
  void add(QueueNotice::Kind kind, const std::string& id, std::string text);
  // A request kept aside with its reason, or, when even that failed (why),
  // one left where it is and passed over.
  void set_aside(const std::string& id, const std::string& reason);
  void skipped(const std::string& id, const std::string& reason, const std::string& why);
  // Tells of a change of the queue's hold since the server was last told;
  // forget_hold makes the next look tell whatever it finds as a change from
  // "released" (a queue just opened).
  void tell_hold(bool held) { tell_hold_change(held, &told_held_, &list_); }
  void forget_hold() { told_held_ = false; }

  bool empty() const { return list_.empty(); }
  // For the routines that add to a list of notices of their own.
  std::vector<QueueNotice>* list() { return &list_; }
  // The notices gathered since the last call, oldest first.
  std::vector<QueueNotice> take();

 private:
  std::vector<QueueNotice> list_;
  bool told_held_ = false;  // the hold as the server was last told it
};

// "Kept <id> aside: it was running when its server stopped".
std::string interrupted_notice_text(const std::string& id);
// "Removed <id>: its poster had cancelled it while it ran, before its
// server stopped".
std::string cancelled_interrupted_notice_text(const std::string& id);
// "Requeued <id>: its server stopped before starting it".
std::string requeued_notice_text(const std::string& id);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SERVICE_NOTICES_H_
