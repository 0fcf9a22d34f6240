#include "queue/spool/spool_listing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

#include "queue/spool/files.h"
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
    case SpoolArea::kOutput:
      break;
  }
  return RequestState::kWaiting;
}

ListedRequest listed_from_name(const std::string& name, SpoolArea area) {
  ListedRequest listed;
  listed.id = name;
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
  return status;
}

Status count_waiting(const std::string& queue_directory, std::size_t* count, FileSystem& fs) {
  *count = 0;
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  const int error_number = fs.read_directory(waiting, [count](const char*) { ++*count; });
  if (error_number != 0) return status_from_errno("cannot read", waiting, error_number);
  return {};
}

CancelResult cancel_request(const std::string& queue_directory, const std::string& id,
                            Status* status, FileSystem& fs) {
  *status = {};
  if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") {
    return CancelResult::kNotFound;
  }
  std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  const int error_number = fs.unlink(join_path(waiting, id));
  if (error_number == 0) {
    // It is gone either way; a failed flush only means a restart could
    // bring it back, which the caller is told through status.
    *status = sync_directory(fs, waiting);
    return CancelResult::kCancelled;
  }
  if (error_number != ENOENT) {
    *status = status_from_errno("cannot remove", join_path(waiting, id), error_number);
    return CancelResult::kFailed;
  }
  for (SpoolArea area : {SpoolArea::kTaken, SpoolArea::kStarted}) {
    if (exists_without_following(fs, join_path(area_path(queue_directory, area), id))) {
      return CancelResult::kInHand;
    }
  }
  for (SpoolArea area : {SpoolArea::kInterrupted, SpoolArea::kRejected}) {
    if (exists_without_following(fs, join_path(area_path(queue_directory, area), id))) {
      return CancelResult::kAside;
    }
  }
  return CancelResult::kNotFound;
}
