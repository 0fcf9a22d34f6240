#include "queue/spool/spool_find.h"

#include <sys/stat.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "queue/spool/element_file.h"
#include "queue/spool/files.h"
#include "queue/spool/listed_element.h"
#include "queue/spool/server_file.h"
#include "queue/spool/spool.h"

namespace vorn::queue {

namespace {

// The request in an area an element moves through by rename (waiting,
// taken, started) under one of its names, with the time it entered it: a
// rename sets the element's change time. *name is the name it has there.
bool find_in_area(FileSystem& fs, const std::string& queue_directory, SpoolArea area,
                  const std::vector<std::string>& names, RequestWhereabouts* where, std::string* name) {
  for (const std::string& candidate : names) {
    struct stat info{};
    if (fs.lstat(join_path(area_path(queue_directory, area), candidate), &info) != 0) continue;
    // Another member's file under a name of this request's is not it.
    if (!element_name_fault(queue_directory, area, candidate, fs).empty()) continue;
    where->found = RequestWhereabouts::Found::kInQueue;
    where->listed = read_listed_element(fs, queue_directory, area, candidate);
    where->since = info.st_ctime;
    *name = candidate;
    return true;
  }
  return false;
}

// Names sort in delivery order: the place is one more than the names
// before the element's.
Status find_place_in_line(FileSystem& fs, const std::string& queue_directory, const std::string& name,
                          RequestWhereabouts* where) {
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  where->place = 1;
  where->waiting = 0;
  const int error_number = fs.read_directory(waiting, [where, &name](const char* other) {
    ++where->waiting;
    if (std::string_view(other) < name) ++where->place;
  });
  if (error_number != 0) return status_from_errno("cannot read", waiting, error_number);
  return {};
}

// One look through the areas in the order a request moves through them;
// a waiting one's place in line is counted when place is true.
Status find_in_areas(FileSystem& fs, const std::string& queue_directory, const std::string& id, bool place,
                     RequestWhereabouts* where) {
  *where = RequestWhereabouts{};
  const std::vector<std::string> names = names_for_request(id);
  std::string name;
  if (find_in_area(fs, queue_directory, SpoolArea::kWaiting, names, where, &name)) {
    if (!where->listed.readable) where->listed.reason = unreadable_waiting_reason(fs, queue_directory, where->listed);
    where->since = -1;
    return place ? find_place_in_line(fs, queue_directory, name, where) : Status{};
  }
  for (SpoolArea area : {SpoolArea::kTaken, SpoolArea::kStarted}) {
    if (find_in_area(fs, queue_directory, area, names, where, &name)) {
      where->listed.reason = area == SpoolArea::kTaken ? kTakenReason : kRunningReason;
      where->server = read_server_file(queue_directory, fs);
      return {};
    }
  }
  for (SpoolArea area : kKeptAsideAreas) {
    for (const std::string& candidate : names) {
      if (read_aside(fs, queue_directory, area, candidate, &where->listed)) {
        where->found = RequestWhereabouts::Found::kInQueue;
        return {};
      }
    }
  }
  return {};
}

// The areas, then the history, which holds a finished request's record
// before its element goes.
Status find_once(FileSystem& fs, const std::string& queue_directory, const std::string& id,
                 RequestWhereabouts* where) {
  Status status = find_in_areas(fs, queue_directory, id, true, where);
  if (!status.ok() || where->found != RequestWhereabouts::Found::kNowhere) return status;
  HistoryReading reading;
  status = read_history(queue_directory, SIZE_MAX, &reading, fs);
  for (auto record = reading.records.rbegin(); record != reading.records.rend(); ++record) {
    if (record->id == id) {
      where->found = RequestWhereabouts::Found::kEnded;
      where->record = std::move(*record);
      break;
    }
  }
  return status;
}

// Whether the request's newest record so far says it has ended for good:
// one recorded as interrupted may still be kept aside, which counts as in
// the queue.
bool ended_for_good(bool found, const HistoryRecord& record) {
  return found && record.outcome != HistoryOutcome::kInterrupted;
}

}  // namespace

bool exists_without_following(FileSystem& fs, const std::string& path) {
  struct stat info{};
  return fs.lstat(path, &info) == 0;
}

SpoolArea area_not_waiting(FileSystem& fs, const std::string& queue_directory,
                           const std::vector<std::string>& names) {
  for (SpoolArea area : {SpoolArea::kTaken, SpoolArea::kStarted, SpoolArea::kInterrupted, SpoolArea::kSetAside}) {
    for (const std::string& name : names) {
      if (exists_without_following(fs, join_path(area_path(queue_directory, area), name))) return area;
    }
  }
  return SpoolArea::kWaiting;
}

Status find_request(const std::string& queue_directory, const std::string& id,
                    RequestWhereabouts* where, FileSystem& fs) {
  *where = RequestWhereabouts{};
  if (!is_request_id_text(id)) return {};
  Status status = find_once(fs, queue_directory, id, where);
  // A server putting a taken request back in line moves it against the
  // order of the look, which can miss it once.
  if (status.ok() && where->found == RequestWhereabouts::Found::kNowhere) {
    status = find_once(fs, queue_directory, id, where);
  }
  return status;
}

Status find_request_end(const std::string& queue_directory, const std::string& id, HistoryLook* look,
                        RequestWhereabouts* where, FileSystem& fs) {
  *where = RequestWhereabouts{};
  if (!is_request_id_text(id)) return {};
  if (look->id != id) {
    *look = HistoryLook{};
    look->id = id;
  }
  // Its record comes before its element leaves its area: the end is told
  // as soon as it is recorded.
  Status status = find_in_history(queue_directory, id, &look->cursor, &look->record, &look->found, fs);
  if (status.ok() && !ended_for_good(look->found, look->record)) {
    status = find_in_areas(fs, queue_directory, id, false, where);
    // Gone between the two looks: its record is there now.
    if (status.ok() && where->found == RequestWhereabouts::Found::kNowhere) {
      status = find_in_history(queue_directory, id, &look->cursor, &look->record, &look->found, fs);
    }
  }
  if (status.ok() && look->found && where->found == RequestWhereabouts::Found::kNowhere) {
    where->found = RequestWhereabouts::Found::kEnded;
    where->record = look->record;
  }
  return status;
}

}  // namespace vorn::queue
