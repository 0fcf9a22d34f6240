#include "queue/spool/spool_cancel.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "queue/spool/element_file.h"
#include "queue/spool/end_requests.h"
#include "queue/spool/files.h"
#include "queue/spool/history_file.h"
#include "queue/spool/listed_element.h"
#include "queue/spool/request_notes.h"
#include "queue/spool/spool.h"
#include "queue/spool/spool_find.h"

namespace vorn::queue {

namespace {

// A request cancelled while it moves on (taken, finished, put back in line
// by a closing server) is looked for again from the waiting area, this
// many times at most.
constexpr int kCancelLooks = 3;

// Removes the request from the waiting area; false when it does not wait
// there, else true with *result kCancelled or kFailed. *removed is what
// the element held, read before it went.
bool remove_waiting(FileSystem& fs, const std::string& queue_directory,
                    const std::vector<std::string>& names, Status* status, CancelResult* result,
                    ListedRequest* removed) {
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  for (const std::string& name : names) {
    *removed = read_listed_element(fs, queue_directory, SpoolArea::kWaiting, name);
    const int error_number = fs.unlink(join_path(waiting, name));
    if (error_number == ENOENT) continue;
    if (error_number != 0) {
      *status = status_from_errno("cannot remove", join_path(waiting, name), error_number);
      *result = CancelResult::kFailed;
      return true;
    }
    // It is gone either way; a failed flush only means a restart could
    // bring it back, which the caller is told through status.
    *status = sync_directory(fs, waiting);
    if (!status->ok()) status->message = "the removal may not survive a restart: " + status->message;
    *result = CancelResult::kCancelled;
    return true;
  }
  return false;
}

// Whether the history's newest record of the request says it was cancelled
// (false with *status when the history cannot be read).
bool ended_as_cancelled(FileSystem& fs, const std::string& queue_directory, const std::string& id,
                        Status* status) {
  RequestWhereabouts where;
  *status = find_request(queue_directory, id, &where, fs);
  return where.found == RequestWhereabouts::Found::kEnded && where.record.outcome == HistoryOutcome::kCancelled;
}

// Of a request in no area: whether the history holds how it ended. One
// whose history cannot be read is no unknown id: that is a failure.
CancelResult finished_or_not_found(FileSystem& fs, const std::string& queue_directory,
                                   const std::string& id, Status* status) {
  RequestWhereabouts where;
  *status = find_request(queue_directory, id, &where, fs);
  if (!status->ok()) return CancelResult::kFailed;
  return where.found == RequestWhereabouts::Found::kEnded ? CancelResult::kFinished : CancelResult::kNotFound;
}

}  // namespace

void retire_removed_request(FileSystem& fs, const std::string& queue_directory, const ListedRequest& removed,
                            HistoryOutcome outcome, Status* status) {
  const Status recorded = append_history(queue_directory, removed_request_record(removed, outcome), fs);
  if (!recorded.ok() && status->ok()) {
    *status = {recorded.result, "the history does not record it: " + recorded.message};
  }
  forget_request_notes(queue_directory, removed.id, fs);
}

CancelResult cancel_request(const std::string& queue_directory, const std::string& id,
                            Status* status, FileSystem& fs, bool through_server) {
  *status = {};
  const std::vector<std::string> names = names_for_request(id);
  const auto waits = [&] {
    return through_server && std::any_of(names.begin(), names.end(), [&](const std::string& name) {
             return exists_without_following(fs, join_path(area_path(queue_directory, SpoolArea::kWaiting), name));
           });
  };
  for (int look = 0; look < kCancelLooks; ++look) {
    CancelResult result = CancelResult::kFailed;
    ListedRequest removed;
    if (!through_server && remove_waiting(fs, queue_directory, names, status, &result, &removed)) {
      if (result == CancelResult::kCancelled) {
        retire_removed_request(fs, queue_directory, removed, HistoryOutcome::kCancelled, status);
      }
      return result;
    }
    const SpoolArea area = area_not_waiting(fs, queue_directory, names);
    if (is_kept_aside_area(area)) return CancelResult::kAside;
    if (area == SpoolArea::kWaiting && !waits()) break;
    // A server holds it. Asked for after the server freed it, the end
    // would be asked of nothing: so it is looked for once more, and the
    // request taken back if it is gone.
    *status = ask_for_end(queue_directory, id, fs);
    if (!status->ok()) return CancelResult::kFailed;
    const SpoolArea now = area_not_waiting(fs, queue_directory, names);
    if (now == SpoolArea::kTaken || now == SpoolArea::kStarted || waits()) return CancelResult::kInHand;
    // Gone already: the server may have acted on this very ask between the
    // two looks, and then the history says it was cancelled.
    if (ended_as_cancelled(fs, queue_directory, id, status)) return CancelResult::kInHand;
    if (!status->ok()) return CancelResult::kFailed;
    forget_end_request(queue_directory, id, fs);
  }
  return finished_or_not_found(fs, queue_directory, id, status);
}

}  // namespace vorn::queue
