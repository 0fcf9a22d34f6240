#include "queue/spool/spool_recovery.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <map>

#include "lib/date_format.h"
#include "queue/spool/files.h"
#include "queue/spool/history_file.h"
#include "queue/spool/request_notes.h"
#include "queue/spool/element_file.h"
#include "queue/spool/end_requests.h"
#include "queue/spool/spool.h"
#include "queue/spool/team_spool.h"

namespace vorn::queue {

using lib::format_local_seconds;

namespace {

// Beside an interrupted element once the history holds its record.
constexpr char kRecordedMark[] = "recorded";

// How the history says each request ended, by id; the newest record wins.
using RecordedOutcomes = std::map<std::string, HistoryOutcome>;

// More records than any history keeps.
constexpr std::size_t kAllRecords = static_cast<std::size_t>(-1);

// A history that cannot be read holds no record the recovery can find: it
// goes on as if none had finished, and says so.
void read_recorded_outcomes(FileSystem& fs, const std::string& queue_directory,
                            RecordedOutcomes* outcomes, std::vector<QueueNotice>* notices) {
  HistoryReading reading;
  Status status = read_history(queue_directory, kAllRecords, &reading, fs);
  if (!status.ok()) {
    notices->push_back({QueueNotice::Kind::kFailure, "",
                        "Could not look for finished requests in the history: " + status.message});
  }
  for (const HistoryRecord& record : reading.records) (*outcomes)[record.id] = record.outcome;
}

bool finished_by_record(const RecordedOutcomes& outcomes, const std::string& name) {
  auto found = outcomes.find(request_id_of(name));
  return found != outcomes.end() && found->second != HistoryOutcome::kInterrupted;
}

std::string removed_notice_text(const std::string& name) {
  return "Removed " + name + ": its server had finished it before it stopped";
}

// Removes the element when the history says it finished; true when it did.
bool remove_if_finished(FileSystem& fs, const std::string& queue_directory, SpoolArea area,
                        const std::string& name, const RecordedOutcomes& outcomes,
                        std::vector<QueueNotice>* notices, Status* status) {
  if (!finished_by_record(outcomes, name)) return false;
  *status = remove_element(queue_directory, name, area, fs);
  if (status->ok()) forget_request_notes(queue_directory, request_id_of(name), fs);
  const std::string id = request_id_of(name);
  if (status->ok()) notices->push_back({QueueNotice::Kind::kRemoved, id, removed_notice_text(id)});
  return true;
}

// The names of an area, and the history's outcomes when there are any.
Status leftovers_in(FileSystem& fs, const std::string& queue_directory, SpoolArea area,
                    std::vector<std::string>* names, RecordedOutcomes* outcomes,
                    std::vector<QueueNotice>* notices) {
  Status status = area_names(queue_directory, area, names, fs);
  if (status.ok() && !names->empty()) read_recorded_outcomes(fs, queue_directory, outcomes, notices);
  return status;
}

// What the history keeps of a request found interrupted. Its start is the
// move into the started area, its element's last change; its end unknown.
HistoryRecord interrupted_record(FileSystem& fs, const std::string& element, const std::string& name) {
  HistoryRecord record;
  record.id = request_id_of(name);
  record.outcome = HistoryOutcome::kInterrupted;
  ElementName parsed;
  if (parse_element_name(name, &parsed)) record.priority = parsed.priority;
  struct stat info{};
  if (fs.lstat(element, &info) == 0) {
    record.started = info.st_ctime;
    record.poster = user_name(info.st_uid);
  }
  JobRequest request{};
  std::string unreadable;
  if (read_element_at(element, &request, &unreadable, fs)) copy_request_fields(request, &record);
  return record;
}

// A history that cannot be written costs its line, not the recovery. The
// failure is not of the interrupted kind: a server that told of the
// interruption already drops those, and this one must still be seen.
bool record_interrupted(FileSystem& fs, const std::string& queue_directory,
                        const HistoryRecord& record, std::vector<QueueNotice>* notices) {
  Status status = append_history(queue_directory, record, fs);
  if (!status.ok()) {
    notices->push_back({QueueNotice::Kind::kSetAside, record.id,
                        "Could not record " + record.id + " in the history: " + status.message});
  }
  return status.ok();
}

// No flush: a crash that loses the mark leaves the record to be found in
// the history again.
void mark_recorded(FileSystem& fs, const std::string& aside_directory) {
  static_cast<void>(write_file(fs, join_path(aside_directory, kRecordedMark), "", 0, false));
}

// An interrupted entry's request id: its directory's name without the
// ".k" of a second copy.
std::string aside_id(const std::string& directory_name) {
  return directory_name.substr(0, directory_name.find('.'));
}

// The entries of the interrupted area whose element is in place but whose
// record is not yet known to be in the history.
Status unrecorded_interrupted(FileSystem& fs, const std::string& queue_directory,
                              std::vector<std::string>* entries) {
  std::vector<std::string> names;
  const std::string area = area_path(queue_directory, SpoolArea::kInterrupted);
  Status status = area_names(queue_directory, SpoolArea::kInterrupted, &names, fs);
  struct stat info{};
  for (const std::string& name : names) {
    const std::string directory = join_path(area, name);
    if (fs.lstat(join_path(directory, "element"), &info) == 0 &&
        fs.lstat(join_path(directory, kRecordedMark), &info) == ENOENT) {
      entries->push_back(name);
    }
  }
  return status;
}

// Records the interrupted entries whose record is not known to be in the
// history (a server died before it marked them), unless it is there.
void record_unrecorded(FileSystem& fs, const std::string& queue_directory,
                       const std::vector<std::string>& entries, const RecordedOutcomes& outcomes,
                       std::vector<QueueNotice>* notices) {
  const std::string area = area_path(queue_directory, SpoolArea::kInterrupted);
  for (const std::string& entry : entries) {
    const std::string directory = join_path(area, entry);
    bool recorded = outcomes.count(request_id_of(aside_id(entry))) != 0;
    if (!recorded) {
      HistoryRecord record = interrupted_record(fs, join_path(directory, "element"), aside_id(entry));
      record.started = -1;  // the element's last change is its move aside
      recorded = record_interrupted(fs, queue_directory, record, notices);
    }
    if (recorded) mark_recorded(fs, directory);
  }
}

// A started request whose poster asked for its end before its server
// stopped: recorded as cancelled (the record first, so that a server killed
// in between leaves it to be found finished), then removed. False when it
// could not be recorded, and it stays.
bool remove_as_cancelled(FileSystem& fs, const std::string& queue_directory, const std::string& name,
                         std::vector<QueueNotice>* notices) {
  const std::string element = join_path(area_path(queue_directory, SpoolArea::kStarted), name);
  HistoryRecord record = interrupted_record(fs, element, name);
  record.outcome = HistoryOutcome::kCancelled;
  if (!record_interrupted(fs, queue_directory, record, notices)) return false;
  const std::string id = request_id_of(name);
  if (!remove_element(queue_directory, name, SpoolArea::kStarted, fs).ok()) return false;
  forget_end_request(queue_directory, id, fs);
  notices->push_back({QueueNotice::Kind::kInterrupted, id, cancelled_interrupted_notice_text(id)});
  return true;
}

}  // namespace

std::string interrupted_notice_text(const std::string& name) {
  return "Kept " + name + " aside: it was running when its server stopped";
}

std::string cancelled_interrupted_notice_text(const std::string& name) {
  return "Removed " + name + ": its poster had cancelled it while it ran, before its server stopped";
}

std::string requeued_notice_text(const std::string& name) {
  return "Requeued " + name + ": its server stopped before starting it";
}

Status remove_finished_waiting(const std::string& queue_directory, std::vector<QueueNotice>* notices,
                               FileSystem& fs) {
  std::vector<std::string> names;
  RecordedOutcomes outcomes;
  Status status = leftovers_in(fs, queue_directory, SpoolArea::kWaiting, &names, &outcomes, notices);
  for (const std::string& name : names) {
    if (!status.ok()) break;
    remove_if_finished(fs, queue_directory, SpoolArea::kWaiting, name, outcomes, notices, &status);
  }
  return status;
}

Status requeue_taken(const std::string& queue_directory, std::vector<QueueNotice>* notices,
                     FileSystem& fs) {
  std::vector<std::string> names;
  RecordedOutcomes outcomes;
  Status status = leftovers_in(fs, queue_directory, SpoolArea::kTaken, &names, &outcomes, notices);
  for (const std::string& name : names) {
    if (!status.ok()) break;
    if (remove_if_finished(fs, queue_directory, SpoolArea::kTaken, name, outcomes, notices, &status)) {
      continue;
    }
    std::string source = join_path(area_path(queue_directory, SpoolArea::kTaken), name);
    int error_number = rename_without_replacing(
        fs, source, join_path(area_path(queue_directory, SpoolArea::kWaiting), name));
    if (error_number == EEXIST) {
      status = set_element_aside(queue_directory, name, SpoolArea::kTaken, SpoolArea::kSetAside,
                                 "a copy of a request that waits under the same id", fs);
      if (status.ok()) {
        notices->push_back({QueueNotice::Kind::kSetAside, request_id_of(name),
                            "Set " + request_id_of(name) + " aside: a second copy of a waiting request"});
      }
      continue;
    }
    if (error_number != 0) {
      status = status_from_errno("cannot move", source, error_number);
      break;
    }
    notices->push_back({QueueNotice::Kind::kRequeued, request_id_of(name), requeued_notice_text(request_id_of(name))});
  }
  return status;
}

Status tell_of_interrupted(const std::string& queue_directory, std::vector<QueueNotice>* notices,
                           FileSystem& fs) {
  std::vector<std::string> names;
  RecordedOutcomes outcomes;
  Status status = leftovers_in(fs, queue_directory, SpoolArea::kStarted, &names, &outcomes, notices);
  for (const std::string& name : names) {
    if (!status.ok()) break;
    if (!remove_if_finished(fs, queue_directory, SpoolArea::kStarted, name, outcomes, notices, &status)) {
      const std::string id = request_id_of(name);
      const bool cancelled = end_is_asked(queue_directory, id, fs);
      notices->push_back({QueueNotice::Kind::kInterrupted, id,
                          cancelled ? cancelled_interrupted_notice_text(id) : interrupted_notice_text(id)});
    }
  }
  std::vector<std::string> entries;
  if (status.ok()) status = unrecorded_interrupted(fs, queue_directory, &entries);
  for (const std::string& entry : entries) {
    const std::string id = request_id_of(aside_id(entry));
    notices->push_back({QueueNotice::Kind::kInterrupted, id, interrupted_notice_text(id)});
  }
  return status;
}

Status keep_aside_as_interrupted(const std::string& queue_directory, const std::string& name,
                                 bool recorded, std::vector<QueueNotice>* notices, FileSystem& fs) {
  if (!recorded && end_is_asked(queue_directory, request_id_of(name), fs) &&
      remove_as_cancelled(fs, queue_directory, name, notices)) {
    return {};
  }
  // Recorded before the move: a server killed in between leaves a started
  // element whose record the next one finds, never an unrecorded aside one.
  if (!recorded) {
    HistoryRecord record =
        interrupted_record(fs, join_path(area_path(queue_directory, SpoolArea::kStarted), name), name);
    recorded = record_interrupted(fs, queue_directory, record, notices);
  }
  std::string directory;
  Status status = set_element_aside(queue_directory, name, SpoolArea::kStarted, SpoolArea::kInterrupted,
                                    "its server stopped while it ran (found " +
                                        format_local_seconds(time(nullptr)) + ")",
                                    fs, &directory);
  if (!status.ok()) return status;
  const std::string id = request_id_of(name);
  notices->push_back({QueueNotice::Kind::kInterrupted, id, interrupted_notice_text(id)});
  if (recorded) mark_recorded(fs, directory);
  return {};
}

Status keep_started_aside(const std::string& queue_directory, std::vector<QueueNotice>* notices,
                          FileSystem& fs) {
  std::vector<std::string> names;
  std::vector<std::string> unrecorded;
  RecordedOutcomes outcomes;
  Status status = area_names(queue_directory, SpoolArea::kStarted, &names, fs);
  if (status.ok()) status = unrecorded_interrupted(fs, queue_directory, &unrecorded);
  if (!names.empty() || !unrecorded.empty()) read_recorded_outcomes(fs, queue_directory, &outcomes, notices);
  for (const std::string& name : names) {
    if (!status.ok()) break;
    if (remove_if_finished(fs, queue_directory, SpoolArea::kStarted, name, outcomes, notices, &status)) {
      continue;
    }
    status = keep_aside_as_interrupted(queue_directory, name, outcomes.count(request_id_of(name)) != 0,
                                       notices, fs);
  }
  if (status.ok()) record_unrecorded(fs, queue_directory, unrecorded, outcomes, notices);
  return status;
}

}  // namespace vorn::queue
