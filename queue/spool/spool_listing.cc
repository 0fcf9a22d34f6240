#include "queue/spool/spool_listing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

#include "queue/spool/files.h"
#include "queue/spool/history_file.h"
#include "queue/spool/spool.h"

namespace {

// The first line of a small text file, "" when it cannot be read.
std::string first_line_of(FileSystem& fs, const std::string& path) {
  int fd = -1;
  if (fs.open(path, O_RDONLY, 0, &fd) != 0) return "";
  char text[512];
  std::size_t got = 0;
  if (fs.read(fd, text, sizeof text - 1, &got) != 0) got = 0;
  fs.close(fd);
  std::string line(text, got);
  return line.substr(0, line.find_first_of(std::string_view("\n\0", 2)));
}

RequestState state_of(SpoolArea area) {
  switch (area) {
    case SpoolArea::kTaken:
      return RequestState::kTaken;
    case SpoolArea::kStarted:
      return RequestState::kRunning;
    case SpoolArea::kInterrupted:
      return RequestState::kInterrupted;
    case SpoolArea::kRejected:
      return RequestState::kSetAside;
    case SpoolArea::kTemporary:
    case SpoolArea::kWaiting:
    case SpoolArea::kJobs:
    case SpoolArea::kEndRequests:
      break;
  }
  return RequestState::kWaiting;
}

ListedRequest listed_from_name(const std::string& name, SpoolArea area) {
  ListedRequest listed;
  listed.id = request_id_of(name);
  listed.state = state_of(area);
  ElementName parsed;
  if (parse_element_name(name, &parsed)) {
    listed.priority = parsed.priority;
    listed.posted_seconds = static_cast<int64_t>(parsed.posted_nanoseconds / 1000000000u);
  }
  return listed;
}

Status list_area(FileSystem& fs, const std::string& queue_directory, SpoolArea area,
                 std::vector<ListedRequest>* entries) {
  std::vector<std::string> names;
  Status status = area_names(queue_directory, area, &names, fs);
  for (const std::string& name : names) {
    ListedRequest listed = listed_from_name(name, area);
    listed.readable = read_element(queue_directory, area, name, &listed.request, &listed.reason, fs);
    entries->push_back(std::move(listed));
  }
  return status;
}

Status list_aside(FileSystem& fs, const std::string& queue_directory, SpoolArea area,
                  std::vector<ListedRequest>* entries) {
  std::string directory = area_path(queue_directory, area);
  std::vector<std::string> names;
  Status status = sorted_names(fs, directory, &names);
  for (const std::string& name : names) {
    std::string element = join_path(join_path(directory, name), "element");
    struct stat info{};
    if (fs.lstat(element, &info) != 0) continue;  // being set aside right now
    ListedRequest listed = listed_from_name(name, area);
    std::string unreadable;
    listed.readable = read_element_at(element, &listed.request, &unreadable, fs);
    listed.reason = first_line_of(fs, join_path(join_path(directory, name), "reason"));
    if (listed.reason.empty()) listed.reason = "no reason recorded";
    entries->push_back(std::move(listed));
  }
  return status;
}

bool exists_without_following(FileSystem& fs, const std::string& path) {
  struct stat info{};
  return fs.lstat(path, &info) == 0;
}

// Where a request that does not wait is: the first area past the waiting
// one that holds one of its names, or the waiting area when none does.
SpoolArea area_not_waiting(FileSystem& fs, const std::string& queue_directory,
                           const std::vector<std::string>& names) {
  for (SpoolArea area : {SpoolArea::kTaken, SpoolArea::kStarted, SpoolArea::kInterrupted, SpoolArea::kRejected}) {
    for (const std::string& name : names) {
      if (exists_without_following(fs, join_path(area_path(queue_directory, area), name))) return area;
    }
  }
  return SpoolArea::kWaiting;
}

}  // namespace

Status list_queue(const std::string& queue_directory, QueueListing* listing, FileSystem& fs) {
  *listing = QueueListing{};
  Status statuses[] = {
      list_area(fs, queue_directory, SpoolArea::kWaiting, &listing->waiting),
      list_area(fs, queue_directory, SpoolArea::kTaken, &listing->in_hand),
      list_aside(fs, queue_directory, SpoolArea::kInterrupted, &listing->interrupted),
      list_aside(fs, queue_directory, SpoolArea::kRejected, &listing->set_aside),
  };
  for (ListedRequest& listed : listing->waiting) {
    if (!listed.readable) listed.reason = "will be set aside: " + listed.reason;
  }
  for (ListedRequest& listed : listing->in_hand) listed.reason = "taken, about to start";
  std::size_t first_running = listing->in_hand.size();
  Status status = list_area(fs, queue_directory, SpoolArea::kStarted, &listing->in_hand);
  for (std::size_t i = first_running; i < listing->in_hand.size(); ++i) listing->in_hand[i].reason = "running";
  for (const Status& next : statuses) {
    if (!next.ok()) return next;
  }
  if (status.ok()) status = queue_is_held(queue_directory, &listing->held, fs);
  return status;
}

Status count_waiting(const std::string& queue_directory, std::size_t* count, FileSystem& fs) {
  *count = 0;
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  const int error_number = fs.read_directory(waiting, [count](const char*) { ++*count; });
  if (error_number != 0) return status_from_errno("cannot read", waiting, error_number);
  return {};
}

namespace {

// A request cancelled while it moves on (taken, finished, put back in line
// by a closing server) is looked for again from the waiting area, this
// many times at most.
constexpr int kCancelLooks = 3;

// Removes the request from the waiting area; false when it does not wait
// there, else true with *result kCancelled or kFailed.
bool remove_waiting(FileSystem& fs, const std::string& queue_directory,
                    const std::vector<std::string>& names, Status* status, CancelResult* result) {
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  for (const std::string& name : names) {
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
    *result = CancelResult::kCancelled;
    return true;
  }
  return false;
}

// Of a request in no area: whether the history holds how it ended.
CancelResult finished_or_not_found(FileSystem& fs, const std::string& queue_directory,
                                   const std::string& id) {
  HistoryReading reading;
  read_history(queue_directory, SIZE_MAX, &reading, fs);
  const bool recorded = std::any_of(reading.records.begin(), reading.records.end(),
                                    [&id](const HistoryRecord& record) { return record.id == id; });
  return recorded ? CancelResult::kFinished : CancelResult::kNotFound;
}

}  // namespace

CancelResult cancel_request(const std::string& queue_directory, const std::string& id,
                            Status* status, FileSystem& fs) {
  *status = {};
  const std::vector<std::string> names = names_for_request(id);
  for (int look = 0; look < kCancelLooks; ++look) {
    CancelResult result = CancelResult::kFailed;
    if (remove_waiting(fs, queue_directory, names, status, &result)) return result;
    const SpoolArea area = area_not_waiting(fs, queue_directory, names);
    if (area == SpoolArea::kInterrupted || area == SpoolArea::kRejected) return CancelResult::kAside;
    if (area == SpoolArea::kWaiting) break;
    // A server holds it. Asked for after the server freed it, the end
    // would be asked of nothing: so it is looked for once more, and the
    // request taken back if it is gone.
    *status = ask_for_end(queue_directory, id, fs);
    if (!status->ok()) return CancelResult::kFailed;
    const SpoolArea now = area_not_waiting(fs, queue_directory, names);
    if (now == SpoolArea::kTaken || now == SpoolArea::kStarted) return CancelResult::kInHand;
    forget_end_request(queue_directory, id, fs);
  }
  return finished_or_not_found(fs, queue_directory, id);
}

// Where a request that could not be moved is.
MoveResult unmoved_result(FileSystem& fs, const std::string& queue_directory, const std::string& id) {
  switch (area_not_waiting(fs, queue_directory, names_for_request(id))) {
    case SpoolArea::kTaken:
      return MoveResult::kTaken;
    case SpoolArea::kStarted:
      return MoveResult::kRunning;
    case SpoolArea::kInterrupted:
    case SpoolArea::kRejected:
      return MoveResult::kAside;
    default:
      return MoveResult::kNotFound;
  }
}

MoveResult move_request(const std::string& queue_directory, const std::string& id, uint8_t priority,
                        Status* status, FileSystem& fs) {
  *status = {};
  ElementName moved;
  if (!parse_element_name(id, &moved) || moved.posted_priority >= 0) {
    return unmoved_result(fs, queue_directory, id);
  }
  moved.posted_priority = moved.priority;
  moved.priority = priority;
  const std::string target = format_element_name(moved);
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  for (const std::string& name : element_names_for_id(id)) {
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
    return MoveResult::kMoved;
  }
  return unmoved_result(fs, queue_directory, id);
}
