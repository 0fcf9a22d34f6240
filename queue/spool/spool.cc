// The spool protocol.
//
// A queue is the directory <spool>/queues/jobNNN.que/, private to the user
// who runs its server (every directory 0700, made by whoever comes first):
//
//   lock          the server holds flock(LOCK_EX) on it, plus an OFD write
//                 lock that clients only test (F_OFD_GETLK), so asking
//                 "is it served?" never takes a lock a starting server needs
//   tmp/          posters' temporaries, "<pid>-<counter>"
//   waiting/      posted elements, named PP-SSSSSSSSSSSSSSSS-PID: PP is two
//                 hex digits of 255 - priority, S the post time in ns (hex),
//                 PID the poster's; byte order of names is delivery order
//   taken/        elements the server has taken but not yet started
//   started/      elements whose job has started
//   interrupted/  <name>/element + <name>/reason: started when a server died
//   rejected/     <name>/element + <name>/reason: never to be run
//   history       a line per request finished or found interrupted; only
//                 the lock's holder writes it (history_file.cc)
//
// A name is the request's id, the same in every area. Post: write the
// 783-byte element to tmp/, fsync, rename into waiting/ (never replacing),
// fsync waiting/. Take: rename waiting/ -> taken/, check it (a regular file
// of the server's user, exactly 783 bytes) or set it aside in rejected/.
// Start: rename taken/ -> started/, fsync. Done: unlink. Cancel: unlink in
// waiting/; the server's rename and the client's unlink are each atomic, so
// exactly one of them wins. A starting server puts taken/ back into
// waiting/ (not started: run at least once) and moves started/ to
// interrupted/ (started: run at most once). Temporaries of dead posters,
// or older than ten minutes, are removed by the next post or scan.
#include "queue/spool/spool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <thread>

#include "queue/spool/files.h"

namespace {

constexpr int64_t kStaleTemporarySeconds = 10 * 60;
constexpr int kMaxAsideCopies = 1000;
constexpr std::chrono::seconds kLockPatience{1};
constexpr std::chrono::milliseconds kLockRetryPause{5};

// Post times of one process strictly increase, so its posts keep their
// order even when two fall within one clock tick or the clock steps back.
uint64_t next_post_stamp() {
  static std::mutex mutex;
  static uint64_t last = 0;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t stamp = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  std::lock_guard<std::mutex> lock(mutex);
  last = std::max(stamp, last + 1);
  return last;
}

bool temporary_is_stale(FileSystem& fs, const std::string& directory, const std::string& name) {
  struct stat info{};
  if (fs.lstat(join_path(directory, name), &info) != 0) return false;
  if (time(nullptr) - info.st_mtime > kStaleTemporarySeconds) return true;
  uint32_t poster = 0;
  if (!parse_temporary_poster(name, &poster)) return false;
  if (static_cast<pid_t>(poster) == getpid()) return false;  // another thread of ours
  return kill(static_cast<pid_t>(poster), 0) != 0 && errno == ESRCH;
}

// A killed server's lock can outlive it for a moment: a job it had just
// forked holds a copy of the descriptor until its exec closes it. So a busy
// lock is tried again for a while before the queue counts as served.
// Returns 0 or the errno value of the last try.
int take_lock_when_free(FileSystem& fs, int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
  for (;;) {
    const int error_number = fs.lock_exclusive(fd);
    if (error_number != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      return error_number;
    }
    std::this_thread::sleep_for(kLockRetryPause);
  }
}

// A fresh <area>/<name>[.k] for an element kept aside. One left by a
// server that died before moving the element in is used again.
Status make_aside_directory(FileSystem& fs, const std::string& area, const std::string& name,
                            std::string* directory) {
  for (int copy = 0; copy < kMaxAsideCopies; ++copy) {
    std::string candidate = join_path(area, copy == 0 ? name : name + "." + std::to_string(copy));
    const int error_number = fs.mkdir(candidate, 0700);
    if (error_number == 0) {
      *directory = candidate;
      return {};
    }
    if (error_number != EEXIST) return status_from_errno("cannot create", candidate, error_number);
    struct stat info{};
    if (fs.lstat(join_path(candidate, "element"), &info) == ENOENT) {
      *directory = candidate;
      return {};
    }
  }
  return {kErrorWriteFault, "no room to keep " + name + " aside in " + area};
}

// Why the file with lstat's info must not be read as an element, or "".
std::string element_file_fault(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "it is a symbolic link, not a posted request";
  if (S_ISDIR(info.st_mode)) return "it is a directory, not a posted request";
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  if (info.st_uid != geteuid()) {
    return "it belongs to user " + std::to_string(info.st_uid) + ", not to this server's user";
  }
  return "";
}

// Reads at most size bytes of the file that lstat described as info into
// bytes; *size is how many. Returns "" or why the file cannot be read.
std::string read_element_bytes(FileSystem& fs, const std::string& path, const struct stat& info,
                               unsigned char* bytes, std::size_t* size) {
  // O_NONBLOCK: should a FIFO slip in between the checks, opening it must
  // not hang the server.
  int fd = -1;
  int error_number = fs.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &fd);
  if (error_number != 0) return std::string("it cannot be opened: ") + std::strerror(error_number);
  struct stat opened{};
  const bool same_file = fs.fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                         opened.st_ino == info.st_ino && opened.st_dev == info.st_dev;
  const std::size_t capacity = *size;
  *size = 0;
  while (same_file && error_number == 0 && *size < capacity) {
    std::size_t got = 0;
    error_number = fs.read(fd, bytes + *size, capacity - *size, &got);
    if (got == 0) break;
    *size += got;
  }
  fs.close(fd);
  if (!same_file) return "it changed while it was being read";
  if (error_number != 0) return std::string("it cannot be read: ") + std::strerror(error_number);
  return "";
}

}  // namespace

PostOutcome post_request(const std::string& queue_directory, const JobRequest& request,
                         uint8_t priority, FileSystem& fs) {
  remove_stale_temporaries(queue_directory, fs);
  std::string temporary = join_path(area_path(queue_directory, SpoolArea::kTemporary), temporary_name());
  PostOutcome outcome;
  outcome.status = write_file(fs, temporary, &request, sizeof request, true);
  if (!outcome.status.ok()) return outcome;
  std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  for (;;) {
    ElementName name{priority, next_post_stamp(), static_cast<uint32_t>(getpid())};
    std::string id = format_element_name(name);
    int error_number = rename_without_replacing(fs, temporary, join_path(waiting, id));
    if (error_number == EEXIST) continue;  // a poster of the same pid elsewhere: a new stamp
    if (error_number != 0) {
      fs.unlink(temporary);
      outcome.status = status_from_errno("cannot post into", waiting, error_number);
      return outcome;
    }
    outcome.id = id;
    break;
  }
  outcome.status = sync_directory(fs, waiting);
  if (!outcome.status.ok()) {
    outcome.status.message = "request " + outcome.id +
                             " is in the queue but may not survive a restart: " + outcome.status.message;
  }
  return outcome;
}

bool queue_is_served(const std::string& queue_directory, FileSystem& fs) {
  int fd = -1;
  if (fs.open(join_path(queue_directory, "lock"), O_RDONLY | O_NOFOLLOW, 0, &fd) != 0) return false;
  bool served = false;
  if (fs.probe_record_lock(fd, &served) != 0) served = false;
  fs.close(fd);
  return served;
}

Status lock_queue(const std::string& queue_directory, int* fd, FileSystem& fs) {
  std::string path = join_path(queue_directory, "lock");
  int lock_fd = -1;
  int error_number = fs.open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600, &lock_fd);
  if (error_number != 0) return status_from_errno("cannot open", path, error_number);
  error_number = take_lock_when_free(fs, lock_fd);
  if (error_number == EWOULDBLOCK) {
    fs.close(lock_fd);
    return {kErrorQueueDuplicate, queue_directory + " is served by another server"};
  }
  // The record lock is only there to be seen by queue_is_served.
  if (error_number == 0) error_number = fs.set_record_lock(lock_fd);
  if (error_number != 0) {
    fs.close(lock_fd);
    return status_from_errno("cannot lock", path, error_number);
  }
  *fd = lock_fd;
  return {};
}

Status scan_waiting(const std::string& queue_directory, std::size_t capacity,
                    const std::set<std::string>& skipped, WaitingScan* scan, FileSystem& fs) {
  scan->names.clear();
  scan->complete = true;
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  const int error_number = fs.read_directory(waiting, [&](const char* name) {
    if (skipped.count(name) != 0) return;
    if (scan->names.size() == capacity && std::string_view(name) >= *scan->names.rbegin()) {
      scan->complete = false;
      return;
    }
    scan->names.emplace(name);
    if (scan->names.size() > capacity) {
      scan->names.erase(std::prev(scan->names.end()));
      scan->complete = false;
    }
  });
  if (error_number != 0) return status_from_errno("cannot read", waiting, error_number);
  return {};
}

Status move_element(const std::string& queue_directory, const std::string& name, SpoolArea from,
                    SpoolArea to, FileSystem& fs) {
  const std::string source = join_path(area_path(queue_directory, from), name);
  const std::string target = join_path(area_path(queue_directory, to), name);
  if (const int error_number = fs.rename(source, target); error_number != 0) {
    return status_from_errno("cannot move", source, error_number);
  }
  if (to != SpoolArea::kStarted) return {};
  Status status = sync_directory(fs, area_path(queue_directory, to));
  // Left in the started area, an element whose job never started would be
  // kept aside as interrupted by the next server instead of run.
  if (!status.ok()) fs.rename(target, source);
  return status;
}

bool read_element(const std::string& queue_directory, SpoolArea area, const std::string& name,
                  JobRequest* request, std::string* reason, FileSystem& fs) {
  return read_element_at(join_path(area_path(queue_directory, area), name), request, reason, fs);
}

bool read_element_at(const std::string& path, JobRequest* request, std::string* reason,
                     FileSystem& fs) {
  struct stat info{};
  if (const int error_number = fs.lstat(path, &info); error_number != 0) {
    *reason = std::string("it cannot be examined: ") + std::strerror(error_number);
    return false;
  }
  *reason = element_file_fault(info);
  if (!reason->empty()) return false;
  unsigned char bytes[sizeof(JobRequest) + 1];
  std::size_t size = sizeof bytes;
  *reason = read_element_bytes(fs, path, info, bytes, &size);
  if (!reason->empty()) return false;
  return accept_job_request(bytes, size, request, reason);
}

Status set_element_aside(const std::string& queue_directory, const std::string& name,
                         SpoolArea from, SpoolArea to, const std::string& reason, FileSystem& fs) {
  std::string directory;
  Status status = make_aside_directory(fs, area_path(queue_directory, to), name, &directory);
  if (!status.ok()) return status;
  std::string line = reason + "\n";
  status = write_file(fs, join_path(directory, "reason"), line.data(), line.size(), false);
  if (!status.ok()) return status;
  std::string source = join_path(area_path(queue_directory, from), name);
  if (const int error_number = fs.rename(source, join_path(directory, "element")); error_number != 0) {
    return status_from_errno("cannot move", source, error_number);
  }
  return {};
}

Status remove_element(const std::string& queue_directory, const std::string& name, SpoolArea area,
                      FileSystem& fs) {
  std::string path = join_path(area_path(queue_directory, area), name);
  const int error_number = fs.unlink(path);
  if (error_number != 0 && error_number != ENOENT) {
    return status_from_errno("cannot remove", path, error_number);
  }
  return {};
}

Status area_names(const std::string& queue_directory, SpoolArea area, std::vector<std::string>* names,
                  FileSystem& fs) {
  return sorted_names(fs, area_path(queue_directory, area), names);
}

void remove_stale_temporaries(const std::string& queue_directory, FileSystem& fs) {
  std::string directory = area_path(queue_directory, SpoolArea::kTemporary);
  std::vector<std::string> names;
  sorted_names(fs, directory, &names);
  for (const std::string& name : names) {
    if (temporary_is_stale(fs, directory, name)) fs.unlink(join_path(directory, name));
  }
}
