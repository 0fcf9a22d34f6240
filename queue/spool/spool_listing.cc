#include "queue/spool/spool_listing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

#include "queue/spool/files.h"
#include "queue/spool/history_file.h"
#include "queue/spool/server_file.h"
#include "queue/spool/spool.h"

namespace {

constexpr char kTakenReason[] = "taken, about to start";
constexpr char kRunningReason[] = "running";
constexpr char kUnreadableWaiting[] = "will be set aside: ";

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

// The request kept aside as <area>/<name>/; false when it has no element
// (being set aside right now, or being discarded).
bool read_aside(FileSystem& fs, const std::string& queue_directory, SpoolArea area,
                const std::string& name, ListedRequest* listed) {
  const std::string directory = join_path(area_path(queue_directory, area), name);
  const std::string element = join_path(directory, "element");
  struct stat info{};
  if (fs.lstat(element, &info) != 0) return false;
  *listed = listed_from_name(name, area);
  std::string unreadable;
  listed->readable = read_element_at(element, &listed->request, &unreadable, fs);
  listed->reason = first_line_of(fs, join_path(directory, "reason"));
  if (listed->reason.empty()) listed->reason = "no reason recorded";
  return true;
}

Status list_aside(FileSystem& fs, const std::string& queue_directory, SpoolArea area,
                  std::vector<ListedRequest>* entries) {
  std::vector<std::string> names;
  Status status = sorted_names(fs, area_path(queue_directory, area), &names);
  for (const std::string& name : names) {
    ListedRequest listed;
    if (read_aside(fs, queue_directory, area, name, &listed)) entries->push_back(std::move(listed));
  }
  return status;
}

// The request <area>/<id> of an area an element moves through by rename
// (waiting, taken, started), with the time it entered it: a rename sets
// the element's change time.
bool find_in_area(FileSystem& fs, const std::string& queue_directory, SpoolArea area,
                  const std::string& id, RequestWhereabouts* where) {
  struct stat info{};
  if (fs.lstat(join_path(area_path(queue_directory, area), id), &info) != 0) return false;
  where->found = RequestWhereabouts::Found::kInQueue;
  where->listed = listed_from_name(id, area);
  where->listed.readable =
      read_element(queue_directory, area, id, &where->listed.request, &where->listed.reason, fs);
  where->since = info.st_ctime;
  return true;
}

// Names sort in delivery order: the place is one more than the names before it.
Status find_place_in_line(FileSystem& fs, const std::string& queue_directory, RequestWhereabouts* where) {
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  const std::string& id = where->listed.id;
  where->place = 1;
  where->waiting = 0;
  const int error_number = fs.read_directory(waiting, [where, &id](const char* name) {
    ++where->waiting;
    if (std::string_view(name) < id) ++where->place;
  });
  if (error_number != 0) return status_from_errno("cannot read", waiting, error_number);
  return {};
}

// One look through the areas in the order a request moves through them,
// then the history, which holds a finished request's record before its
// element goes.
Status find_once(FileSystem& fs, const std::string& queue_directory, const std::string& id,
                 RequestWhereabouts* where) {
  *where = RequestWhereabouts{};
  if (find_in_area(fs, queue_directory, SpoolArea::kWaiting, id, where)) {
    if (!where->listed.readable) where->listed.reason = kUnreadableWaiting + where->listed.reason;
    where->since = -1;
    return find_place_in_line(fs, queue_directory, where);
  }
  for (SpoolArea area : {SpoolArea::kTaken, SpoolArea::kStarted}) {
    if (find_in_area(fs, queue_directory, area, id, where)) {
      where->listed.reason = area == SpoolArea::kTaken ? kTakenReason : kRunningReason;
      where->server = read_server_file(queue_directory, fs);
      return {};
    }
  }
  for (SpoolArea area : {SpoolArea::kInterrupted, SpoolArea::kRejected}) {
    if (read_aside(fs, queue_directory, area, id, &where->listed)) {
      where->found = RequestWhereabouts::Found::kInQueue;
      return {};
    }
  }
  HistoryReading reading;
  Status status = read_history(queue_directory, SIZE_MAX, &reading, fs);
  for (auto record = reading.records.rbegin(); record != reading.records.rend(); ++record) {
    if (record->id == id) {
      where->found = RequestWhereabouts::Found::kEnded;
      where->record = std::move(*record);
      break;
    }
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
    if (!listed.readable) listed.reason = kUnreadableWaiting + listed.reason;
  }
  for (ListedRequest& listed : listing->in_hand) listed.reason = kTakenReason;
  std::size_t first_running = listing->in_hand.size();
  Status status = list_area(fs, queue_directory, SpoolArea::kStarted, &listing->in_hand);
  for (std::size_t i = first_running; i < listing->in_hand.size(); ++i) listing->in_hand[i].reason = kRunningReason;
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

Status find_request(const std::string& queue_directory, const std::string& id,
                    RequestWhereabouts* where, FileSystem& fs) {
  *where = RequestWhereabouts{};
  if (!is_request_id_text(id) || id == "." || id == "..") return {};
  Status status = find_once(fs, queue_directory, id, where);
  // A server putting a taken request back in line moves it against the
  // order of the look, which can miss it once.
  if (status.ok() && where->found == RequestWhereabouts::Found::kNowhere) {
    status = find_once(fs, queue_directory, id, where);
  }
  return status;
}
