#include "queue/spool/job_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "queue/spool/files.h"
#include "queue/spool/spool.h"

namespace vorn::queue {

namespace {

std::string job_path(const std::string& queue_directory, const std::string& name) {
  return join_path(area_path(queue_directory, SpoolArea::kJobs), name);
}

constexpr char kRecordName[] = "running";
// Room for the fields with the longest element name; the rest is blanks.
constexpr std::size_t kRecordSize = 256;

struct JobRecord {
  int group = 0;
  uint64_t start_time = 0;
  bool this_boot = false;  // else it names no process of this boot
  std::string name;        // of the element; a record of an earlier release is named after it
};

// The record a file holds; false for one unreadable or blank.
bool read_job_record(FileSystem& fs, const std::string& path, JobRecord* record) {
  int fd = -1;
  if (fs.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &fd) != 0) return false;
  char text[kRecordSize + 1] = {};
  std::size_t got = 0;
  const bool read = fs.read(fd, text, kRecordSize, &got) == 0;
  fs.close(fd);
  char boot[64] = {};
  char name[kRecordSize] = {};
  const int fields =
      std::sscanf(text, "%d %" SCNu64 " %63s %255s", &record->group, &record->start_time, boot, name);
  if (fields == 4) record->name = name;
  record->this_boot = boot == boot_id();
  return read && fields >= 3 && record->group > 1;
}

}  // namespace

Status mark_recorded_started(const std::string& queue_directory, const std::string& name, FileSystem& fs) {
  if (name.empty()) return {};
  for (const SpoolArea area : {SpoolArea::kTaken, SpoolArea::kWaiting}) {
    struct stat info{};
    if (fs.lstat(join_path(area_path(queue_directory, area), name), &info) == ENOENT) continue;
    Status status = move_element(queue_directory, name, area, SpoolArea::kStarted, fs);
    if (status.ok()) status = sync_directory(fs, area_path(queue_directory, SpoolArea::kStarted));
    return status;
  }
  return {};
}

// Made as the queue opens: making a file just after the start's flush can
// cost this disk a millisecond, and the first write of a new file flushes
// its size as well. One that cannot be made is tried again at the first
// record, which tells why.
void JobRecordWriter::open(const std::string& queue_directory) {
  close();
  path_ = job_path(queue_directory, kRecordName);
  if (Status made = make_file(); !made.ok()) close();
}

// A blank record (which names nothing) of the full size, over the last
// server's, flushed with the jobs area's entry for it.
Status JobRecordWriter::make_file() {
  int error_number = fs_.open(path_, O_WRONLY | O_CREAT | O_NOFOLLOW | O_DSYNC, 0600, &fd_);
  if (error_number == 0) error_number = fs_.open(path_, O_WRONLY | O_NOFOLLOW, 0, &unflushed_fd_);
  if (error_number != 0) return status_from_errno("cannot create", path_, error_number);
  const std::string blank = std::string(kRecordSize - 1, ' ') + '\n';
  error_number = fs_.pwrite(fd_, blank.data(), blank.size(), 0);
  if (error_number != 0) return status_from_errno("cannot write", path_, error_number);
  return sync_directory(fs_, path_.substr(0, path_.rfind('/')));
}

Status JobRecordWriter::record(const std::string& name, int process_group, bool durable) {
  if (fd_ < 0) {
    Status made = make_file();
    if (!made.ok()) {
      close();
      return made;
    }
  }
  std::string line = std::to_string(process_group) + " " + std::to_string(boot_clock_ticks()) + " " +
                     boot_id() + " " + name;
  line.resize(kRecordSize - 1, ' ');
  line += '\n';
  const int error_number = fs_.pwrite(durable ? fd_ : unflushed_fd_, line.data(), line.size(), 0);
  if (error_number == 0) return {};
  close();
  return status_from_errno("cannot write", path_, error_number);
}

void JobRecordWriter::close() {
  for (int* fd : {&fd_, &unflushed_fd_}) {
    if (*fd >= 0) fs_.close(*fd);
    *fd = -1;
  }
}

Status end_leftover_jobs(const std::string& queue_directory, std::vector<QueueNotice>* notices,
                         FileSystem& fs, std::chrono::milliseconds grace, JobProcesses& processes) {
  std::vector<std::string> names;
  Status status = area_names(queue_directory, SpoolArea::kJobs, &names, fs);
  if (!status.ok()) {
    return {status.result, status.message + ": a job its last server left may still run, so no other starts"};
  }
  for (const std::string& file : names) {
    if (!status.ok()) break;
    JobRecord record;
    if (read_job_record(fs, job_path(queue_directory, file), &record)) {
      const std::string id = request_id_of(record.name.empty() ? file : record.name);
      const std::string text = record.this_boot ? end_leftover_job(id, record.group, record.start_time, grace, processes) : "";
      if (!text.empty()) notices->push_back({QueueNotice::Kind::kInterrupted, id, text});
      status = mark_recorded_started(queue_directory, record.name, fs);
    }
    // The server's own record file stays, to be written over in place: it
    // then costs no new block, even on a full disk. A record of an earlier
    // release left behind names a leader that has ended: the next server
    // passes it by.
    if (status.ok() && file != kRecordName) {
      static_cast<void>(remove_element(queue_directory, file, SpoolArea::kJobs, fs));
    }
  }
  return status;
}

}  // namespace vorn::queue
