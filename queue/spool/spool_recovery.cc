#include "queue/spool/spool_recovery.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "lib/date_format.h"
#include "queue/spool/files.h"
#include "queue/spool/history_file.h"
#include "queue/spool/spool.h"

namespace {

// What the history keeps of a request found interrupted. Its start is the
// move into the started area, its element's last change; its end unknown.
HistoryRecord interrupted_record(FileSystem& fs, const std::string& element, const std::string& name) {
  HistoryRecord record;
  record.id = name;
  record.outcome = HistoryOutcome::kInterrupted;
  ElementName parsed;
  if (parse_element_name(name, &parsed)) record.priority = parsed.priority;
  struct stat info{};
  if (fs.lstat(element, &info) == 0) record.started = info.st_ctime;
  JobRequest request{};
  std::string unreadable;
  if (read_element_at(element, &request, &unreadable, fs)) copy_request_fields(request, &record);
  return record;
}

// A history that cannot be written costs its line, not the recovery. The
// failure is not of the interrupted kind: a server that told of the
// interruption already drops those, and this one must still be seen.
void record_interrupted(FileSystem& fs, const std::string& queue_directory,
                        const HistoryRecord& record, std::vector<QueueNotice>* notices) {
  Status status = append_history(queue_directory, record, fs);
  if (!status.ok()) {
    notices->push_back({QueueNotice::Kind::kSetAside, record.id,
                        "Could not record " + record.id + " in the history: " + status.message});
  }
}

}  // namespace

std::string interrupted_notice_text(const std::string& name) {
  return "Kept " + name + " aside: it was running when its server stopped";
}

std::string requeued_notice_text(const std::string& name) {
  return "Requeued " + name + ": its server stopped before starting it";
}

Status requeue_taken(const std::string& queue_directory, std::vector<QueueNotice>* notices,
                     FileSystem& fs) {
  std::vector<std::string> names;
  Status status = area_names(queue_directory, SpoolArea::kTaken, &names, fs);
  for (const std::string& name : names) {
    if (!status.ok()) break;
    std::string source = join_path(area_path(queue_directory, SpoolArea::kTaken), name);
    int error_number = rename_without_replacing(
        fs, source, join_path(area_path(queue_directory, SpoolArea::kWaiting), name));
    if (error_number == EEXIST) {
      status = set_element_aside(queue_directory, name, SpoolArea::kTaken, SpoolArea::kRejected,
                                 "a copy of a request that waits under the same id", fs);
      if (status.ok()) {
        notices->push_back({QueueNotice::Kind::kSetAside, name,
                            "Set " + name + " aside: a second copy of a waiting request"});
      }
      continue;
    }
    if (error_number != 0) {
      status = status_from_errno("cannot move", source, error_number);
      break;
    }
    notices->push_back({QueueNotice::Kind::kRequeued, name, requeued_notice_text(name)});
  }
  return status;
}

Status keep_started_aside(const std::string& queue_directory, std::vector<QueueNotice>* notices,
                          FileSystem& fs) {
  std::vector<std::string> names;
  Status status = area_names(queue_directory, SpoolArea::kStarted, &names, fs);
  std::string found = format_local_seconds(time(nullptr));
  for (const std::string& name : names) {
    if (!status.ok()) break;
    HistoryRecord record =
        interrupted_record(fs, join_path(area_path(queue_directory, SpoolArea::kStarted), name), name);
    status = set_element_aside(queue_directory, name, SpoolArea::kStarted, SpoolArea::kInterrupted,
                               "its server stopped while it ran (found " + found + ")", fs);
    if (status.ok()) {
      notices->push_back({QueueNotice::Kind::kInterrupted, name, interrupted_notice_text(name)});
      record_interrupted(fs, queue_directory, record, notices);
    }
  }
  return status;
}
