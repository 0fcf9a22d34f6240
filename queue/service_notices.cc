/*
 * Gathers a server's notices in one list, in the order they are told, until take() hands them
 * over. The free functions at the end only word a notice; their caller has to add it.
 */
#include "queue/service_notices.h"

#include <utility>

namespace vorn::queue {

Status ServiceNotices::fail(Status status) {
  tell_failure(status);
  return status;
}

void ServiceNotices::tell_failure(const Status& status) {
  // Only the message goes into the notice; the status's code reaches the caller through fail().
  list_.push_back({QueueNotice::Kind::kFailure, "", status.message});
}

void ServiceNotices::add(QueueNotice::Kind kind, const std::string& id, std::string text) {
  list_.push_back({kind, id, std::move(text)});
}

void ServiceNotices::set_aside(const std::string& id, const std::string& reason) {
  add(QueueNotice::Kind::kSetAside, id, "Set " + id + " aside: " + reason);
}

void ServiceNotices::skipped(const std::string& id, const std::string& reason, const std::string& why) {
  add(QueueNotice::Kind::kSkipped, id, "Skipped " + id + ": " + reason + "; " + why);
}

// The exchange leaves the list empty for the next round, while told_held_ stays, so an unchanged
// hold is not taken for news.
std::vector<QueueNotice> ServiceNotices::take() { return std::exchange(list_, {}); }

std::string interrupted_notice_text(const std::string& id) {
  return "Kept " + id + " aside: it was running when its server stopped";
}

std::string cancelled_interrupted_notice_text(const std::string& id) {
  return "Removed " + id + ": its poster had cancelled it while it ran, before its server stopped";
}

std::string requeued_notice_text(const std::string& id) {
  return "Requeued " + id + ": its server stopped before starting it";
}

}  // namespace vorn::queue
