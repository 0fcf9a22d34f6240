/*
 * Changes a waiting request's priority by renaming its element, since the name carries the
 * priority. move_request tries each name the request may have by now, and when none can be renamed
 * unmoved_result looks in the other areas to tell the caller why.
 */
#include "queue/spool/spool_move.h"

#include <cerrno>

#include "queue/spool/files.h"
#include "queue/spool/spool.h"
#include "queue/spool/spool_find.h"
#include "queue/spool/spool_layout.h"

namespace vorn::queue {

namespace {

// Where a request that could not be moved is.
MoveResult unmoved_result(FileSystem& fs, const std::string& queue_directory, const std::string& id) {
  switch (area_not_waiting(fs, queue_directory, names_for_request(id))) {
    case SpoolArea::kTaken:
      return MoveResult::kTaken;
    case SpoolArea::kStarted:
      return MoveResult::kRunning;
    case SpoolArea::kInterrupted:
    case SpoolArea::kSetAside:
      return MoveResult::kAside;
    default:
      return MoveResult::kNotFound;
  }
}

}  // namespace

MoveResult move_request(const std::string& queue_directory, const std::string& id, uint8_t priority,
                        Status* status, FileSystem& fs) {
  *status = {};
  ElementName moved;
  // Only a name as posted is an id; an already moved name is not accepted as one.
  if (!parse_element_name(id, &moved) || moved.posted_priority >= 0) {
    return unmoved_result(fs, queue_directory, id);
  }
  // Saved before priority is overwritten, so the id survives: fa-S-PID (priority 5) moved to 9
  // becomes f6-S-PID-fa.
  moved.posted_priority = moved.priority;
  moved.priority = priority;
  const std::string target = format_element_name(moved);
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  for (const std::string& name : element_names_for_id(id)) {
    // Already at the wanted priority counts as moved, with nothing to rename or flush.
    if (name == target) {
      if (exists_without_following(fs, join_path(waiting, name))) return MoveResult::kMoved;
      continue;
    }
    // The server's take and this rename are each atomic: one of them wins.
    const int error_number = rename_without_replacing(fs, join_path(waiting, name), join_path(waiting, target));
    if (error_number == ENOENT) continue;
    if (error_number != 0) {
      *status = status_from_errno("cannot move", join_path(waiting, name), error_number);
      return MoveResult::kFailed;
    }
    *status = sync_directory(fs, waiting);
    // The rename has happened even if the flush failed, so that failure shows only in *status.
    return MoveResult::kMoved;
  }
  return unmoved_result(fs, queue_directory, id);
}

}  // namespace vorn::queue
