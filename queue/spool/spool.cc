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
//                 the lock's holder writes it (history.cc)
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

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include "lib/date_format.h"
#include "lib/file_io.h"
#include "queue/spool/history_file.h"

namespace {

constexpr int64_t kStaleTemporarySeconds = 10 * 60;
constexpr int kMaxAsideCopies = 1000;
constexpr std::chrono::seconds kLockPatience{1};
constexpr std::chrono::milliseconds kLockRetryPause{5};

bool is_dot_name(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

std::string join_path(const std::string& directory, const std::string& name) {
  return directory + "/" + name;
}

// Calls visit for every name in a directory but "." and "..".
Status for_each_name(const std::string& directory,
                          const std::function<void(const char*)>& visit) {
  DIR* stream = opendir(directory.c_str());  // glibc opens it close-on-exec
  if (stream == nullptr) return status_from_errno("cannot read", directory, errno);
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(stream);
    if (entry == nullptr) break;
    if (!is_dot_name(entry->d_name)) visit(entry->d_name);
  }
  int error_number = errno;
  closedir(stream);
  if (error_number != 0) return status_from_errno("cannot read", directory, error_number);
  return {};
}

Status sorted_names(const std::string& directory, std::vector<std::string>* names) {
  names->clear();
  Status status = for_each_name(directory, [&](const char* name) { names->emplace_back(name); });
  std::sort(names->begin(), names->end());
  return status;
}


// rename() that refuses to replace an existing name: two posts must never
// become one.
int rename_without_replacing(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: link() refuses an existing name too.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  unlink(from.c_str());
  return 0;
}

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

std::string temporary_name() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(getpid()) + "-" + std::to_string(counter++);
}

bool parse_decimal(std::string_view text, uint64_t limit, uint64_t* value) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (result > (limit - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

bool parse_hex(std::string_view text, uint64_t* value) {
  uint64_t result = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    result = result * 16 + static_cast<uint64_t>(digit);
  }
  *value = result;
  return !text.empty();
}

bool temporary_is_stale(const std::string& directory, const char* name) {
  struct stat info{};
  if (fstatat(AT_FDCWD, join_path(directory, name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (time(nullptr) - info.st_mtime > kStaleTemporarySeconds) return true;
  std::string_view text(name);
  uint64_t poster = 0;
  std::size_t dash = text.find('-');
  if (dash == std::string_view::npos || !parse_decimal(text.substr(0, dash), INT32_MAX, &poster)) {
    return false;
  }
  if (static_cast<pid_t>(poster) == getpid()) return false;  // another thread of ours
  return kill(static_cast<pid_t>(poster), 0) != 0 && errno == ESRCH;
}

// A killed server's lock can outlive it for a moment: a job it had just
// forked holds a copy of the descriptor until its exec closes it. So a busy
// lock is tried again for a while before the queue counts as served.
bool take_lock_when_free(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kLockRetryPause);
    errno = EWOULDBLOCK;
  }
}

// What is wrong with a directory the queue must trust, or "" when nothing.
std::string private_directory_fault(const std::string& path, const struct stat& info) {
  if (!S_ISDIR(info.st_mode)) return path + " is not a directory";
  if (info.st_uid != geteuid()) {
    return path + " belongs to user " + std::to_string(info.st_uid) + ", not to this user (" +
           std::to_string(geteuid()) + "): refused";
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return path + " can be written by other users (mode " + mode + "): refused";
  }
  return "";
}

// Makes the directory if missing and checks that only this user controls
// it. The spool itself may be a symbolic link; nothing below it may.
Status ensure_private_directory(const std::string& path, bool follow_link) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return status_from_errno("cannot create", path, errno);
  }
  struct stat info{};
  int result = follow_link ? stat(path.c_str(), &info) : lstat(path.c_str(), &info);
  if (result != 0) return status_from_errno("cannot examine", path, errno);
  if (!follow_link && S_ISLNK(info.st_mode)) {
    return {kErrorAccessDenied, path + " is a symbolic link: refused"};
  }
  std::string fault = private_directory_fault(path, info);
  if (!fault.empty()) return {kErrorAccessDenied, fault};
  return {};
}

// The spool's own parents (~/.local/state, say) may be missing on a fresh
// machine; they are made like mkdir -p would, and not judged.
void make_parent_directories(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0700);
  }
}

// A fresh <area>/<name>[.k] for an element kept aside. One left by a
// server that died before moving the element in is used again.
Status make_aside_directory(const std::string& area, const std::string& name,
                                 std::string* directory) {
  for (int copy = 0; copy < kMaxAsideCopies; ++copy) {
    std::string candidate = join_path(area, copy == 0 ? name : name + "." + std::to_string(copy));
    if (mkdir(candidate.c_str(), 0700) == 0) {
      *directory = candidate;
      return {};
    }
    if (errno != EEXIST) return status_from_errno("cannot create", candidate, errno);
    struct stat info{};
    if (lstat(join_path(candidate, "element").c_str(), &info) != 0 && errno == ENOENT) {
      *directory = candidate;
      return {};
    }
  }
  return {kErrorWriteFault, "no room to keep " + name + " aside in " + area};
}

bool read_element_at(const std::string& path, JobRequest* request, std::string* reason) {
  struct stat info{};
  if (lstat(path.c_str(), &info) != 0) {
    *reason = std::string("it cannot be examined: ") + std::strerror(errno);
    return false;
  }
  if (S_ISLNK(info.st_mode)) {
    *reason = "it is a symbolic link, not a posted request";
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    *reason = "it is a directory, not a posted request";
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    *reason = "it is not a regular file";
    return false;
  }
  if (info.st_uid != geteuid()) {
    *reason = "it belongs to user " + std::to_string(info.st_uid) + ", not to this server's user";
    return false;
  }
  // O_NONBLOCK: should a FIFO slip in between the checks, opening it must
  // not hang the server.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *reason = std::string("it cannot be opened: ") + std::strerror(errno);
    return false;
  }
  struct stat opened{};
  unsigned char bytes[sizeof(JobRequest) + 1];
  std::size_t size = 0;
  bool same_file = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                   opened.st_ino == info.st_ino && opened.st_dev == info.st_dev;
  int read_error = 0;
  while (same_file && size < sizeof bytes) {
    ssize_t got = read(fd, bytes + size, sizeof bytes - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) read_error = errno;
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  close(fd);
  if (!same_file) {
    *reason = "it changed while it was being read";
    return false;
  }
  if (read_error != 0) {
    *reason = std::string("it cannot be read: ") + std::strerror(read_error);
    return false;
  }
  return accept_job_request(bytes, size, request, reason);
}

std::string first_line_of(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return "";
  char line[512] = "";
  if (std::fgets(line, sizeof line, file) == nullptr) line[0] = '\0';
  std::fclose(file);
  line[std::strcspn(line, "\n")] = '\0';
  return line;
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

Status list_area(const std::string& queue_directory, SpoolArea area,
                      std::vector<ListedRequest>* entries) {
  std::vector<std::string> names;
  Status status = sorted_names(area_path(queue_directory, area), &names);
  for (const std::string& name : names) {
    ListedRequest listed = listed_from_name(name, area);
    listed.readable = read_element(queue_directory, area, name, &listed.request, &listed.reason);
    entries->push_back(std::move(listed));
  }
  return status;
}

Status list_aside(const std::string& queue_directory, SpoolArea area,
                       std::vector<ListedRequest>* entries) {
  std::string directory = area_path(queue_directory, area);
  std::vector<std::string> names;
  Status status = sorted_names(directory, &names);
  for (const std::string& name : names) {
    std::string element = join_path(join_path(directory, name), "element");
    struct stat info{};
    if (lstat(element.c_str(), &info) != 0) continue;  // being set aside right now
    ListedRequest listed = listed_from_name(name, area);
    std::string unreadable;
    listed.readable = read_element_at(element, &listed.request, &unreadable);
    listed.reason = first_line_of(join_path(join_path(directory, name), "reason"));
    if (listed.reason.empty()) listed.reason = "no reason recorded";
    entries->push_back(std::move(listed));
  }
  return status;
}

bool exists_without_following(const std::string& path) {
  struct stat info{};
  return lstat(path.c_str(), &info) == 0;
}

// What the history keeps of a request found interrupted. Its start is the
// move into the started area, its element's last change; its end unknown.
HistoryRecord interrupted_record(const std::string& element, const std::string& name) {
  HistoryRecord record;
  record.id = name;
  record.outcome = HistoryOutcome::kInterrupted;
  ElementName parsed;
  if (parse_element_name(name, &parsed)) record.priority = parsed.priority;
  struct stat info{};
  if (lstat(element.c_str(), &info) == 0) record.started = info.st_ctime;
  JobRequest request{};
  std::string unreadable;
  if (read_element_at(element, &request, &unreadable)) copy_request_fields(request, &record);
  return record;
}

// A history that cannot be written costs its line, not the recovery. The
// failure is not of the interrupted kind: a server that told of the
// interruption already drops those, and this one must still be seen.
void record_interrupted(const std::string& queue_directory, const HistoryRecord& record,
                        std::vector<QueueNotice>* notices) {
  Status status = append_history(queue_directory, record);
  if (!status.ok()) {
    notices->push_back({QueueNotice::Kind::kSetAside, record.id,
                        "Could not record " + record.id + " in the history: " + status.message});
  }
}

}  // namespace

std::string spool_directory() {
  const char* spool = std::getenv("VORND_SPOOL");
  if (spool != nullptr && *spool != '\0') return absolute_path(spool);
  // A relative XDG_STATE_HOME is invalid by its own rules and is ignored.
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return join_path(state, "vornd");
  std::string home;
  if (const char* variable = std::getenv("HOME"); variable != nullptr && *variable != '\0') {
    home = variable;
  } else {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return "";
  return join_path(absolute_path(home), ".local/state/vornd");
}

std::string queue_relative_path(std::string_view queue_name) {
  constexpr std::string_view kPrefix = "\\queues\\";
  auto is_separator = [](char c) { return c == '\\' || c == '/'; };
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (queue_name.size() <= kPrefix.size()) return "";
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = queue_name[i];
    if (is_separator(kPrefix[i]) ? !is_separator(c) : lower(c) != kPrefix[i]) return "";
  }
  std::string relative = "queues";
  std::string part;
  for (std::size_t i = kPrefix.size(); i <= queue_name.size(); ++i) {
    if (i == queue_name.size() || is_separator(queue_name[i])) {
      if (part.empty() || part == "." || part == "..") return "";
      relative += "/" + part;
      part.clear();
    } else if (queue_name[i] == '\0') {
      return "";
    } else {
      part += lower(queue_name[i]);
    }
  }
  return relative;
}

std::string area_path(const std::string& queue_directory, SpoolArea area) {
  switch (area) {
    case SpoolArea::kTemporary:
      return join_path(queue_directory, "tmp");
    case SpoolArea::kWaiting:
      return join_path(queue_directory, "waiting");
    case SpoolArea::kTaken:
      return join_path(queue_directory, "taken");
    case SpoolArea::kStarted:
      return join_path(queue_directory, "started");
    case SpoolArea::kInterrupted:
      return join_path(queue_directory, "interrupted");
    case SpoolArea::kRejected:
      return join_path(queue_directory, "rejected");
  }
  return queue_directory;
}

Status prepare_queue_directory(const std::string& spool, const std::string& relative,
                                    std::string* queue_directory) {
  std::string root = absolute_path(spool);
  if (root.empty()) {
    return {kErrorPathNotFound, "no spool directory: set VORND_SPOOL or HOME"};
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  make_parent_directories(root);
  Status status = ensure_private_directory(root, true);
  std::string path = root;
  for (std::size_t start = 0; status.ok() && start < relative.size();) {
    std::size_t end = std::min(relative.find('/', start), relative.size());
    path = join_path(path, relative.substr(start, end - start));
    status = ensure_private_directory(path, false);
    start = end + 1;
  }
  for (SpoolArea area : {SpoolArea::kTemporary, SpoolArea::kWaiting, SpoolArea::kTaken,
                         SpoolArea::kStarted, SpoolArea::kInterrupted, SpoolArea::kRejected}) {
    if (status.ok()) status = ensure_private_directory(area_path(path, area), false);
  }
  if (status.ok()) *queue_directory = path;
  return status;
}

std::string format_element_name(const ElementName& name) {
  char text[64];
  std::snprintf(text, sizeof text, "%02x-%016" PRIx64 "-%" PRIu32, 255u - name.priority,
                name.posted_nanoseconds, name.poster);
  return text;
}

bool parse_element_name(std::string_view text, ElementName* name) {
  constexpr std::size_t kStampStart = 3;
  constexpr std::size_t kPosterStart = kStampStart + 16 + 1;
  if (text.size() <= kPosterStart || text[2] != '-' || text[kPosterStart - 1] != '-') return false;
  uint64_t inverse_priority = 0;
  uint64_t stamp = 0;
  uint64_t poster = 0;
  if (!parse_hex(text.substr(0, 2), &inverse_priority) ||
      !parse_hex(text.substr(kStampStart, 16), &stamp) ||
      !parse_decimal(text.substr(kPosterStart), UINT32_MAX, &poster)) {
    return false;
  }
  name->priority = static_cast<uint8_t>(255 - inverse_priority);
  name->posted_nanoseconds = stamp;
  name->poster = static_cast<uint32_t>(poster);
  return true;
}

PostOutcome post_request(const std::string& queue_directory, const JobRequest& request,
                         uint8_t priority) {
  remove_stale_temporaries(queue_directory);
  std::string temporary = join_path(area_path(queue_directory, SpoolArea::kTemporary), temporary_name());
  PostOutcome outcome;
  outcome.status = write_file(temporary, &request, sizeof request, true);
  if (!outcome.status.ok()) return outcome;
  std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  for (;;) {
    ElementName name{priority, next_post_stamp(), static_cast<uint32_t>(getpid())};
    std::string id = format_element_name(name);
    int error_number = rename_without_replacing(temporary, join_path(waiting, id));
    if (error_number == EEXIST) continue;  // a poster of the same pid elsewhere: a new stamp
    if (error_number != 0) {
      unlink(temporary.c_str());
      outcome.status = status_from_errno("cannot post into", waiting, error_number);
      return outcome;
    }
    outcome.id = id;
    break;
  }
  outcome.status = sync_directory(waiting);
  if (!outcome.status.ok()) {
    outcome.status.message = "request " + outcome.id +
                             " is in the queue but may not survive a restart: " + outcome.status.message;
  }
  return outcome;
}

bool queue_is_served(const std::string& queue_directory) {
  int fd = open(join_path(queue_directory, "lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock probe{};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  bool served = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  close(fd);
  return served;
}

Status lock_queue(const std::string& queue_directory, int* fd) {
  std::string path = join_path(queue_directory, "lock");
  int lock_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return status_from_errno("cannot open", path, errno);
  if (!take_lock_when_free(lock_fd)) {
    int error_number = errno;
    close(lock_fd);
    if (error_number == EWOULDBLOCK) {
      return {kErrorQueueDuplicate, queue_directory + " is served by another server"};
    }
    return status_from_errno("cannot lock", path, error_number);
  }
  // The record lock is only there to be seen by queue_is_served.
  struct flock record{};
  record.l_type = F_WRLCK;
  record.l_whence = SEEK_SET;
  if (fcntl(lock_fd, F_OFD_SETLK, &record) != 0) {
    int error_number = errno;
    close(lock_fd);
    return status_from_errno("cannot lock", path, error_number);
  }
  *fd = lock_fd;
  return {};
}

Status scan_waiting(const std::string& queue_directory, std::size_t capacity,
                         const std::set<std::string>& skipped, WaitingScan* scan) {
  scan->names.clear();
  scan->complete = true;
  return for_each_name(area_path(queue_directory, SpoolArea::kWaiting), [&](const char* name) {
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
}

Status move_element(const std::string& queue_directory, const std::string& name,
                         SpoolArea from, SpoolArea to) {
  std::string source = join_path(area_path(queue_directory, from), name);
  if (rename(source.c_str(), join_path(area_path(queue_directory, to), name).c_str()) != 0) {
    return status_from_errno("cannot move", source, errno);
  }
  if (to == SpoolArea::kStarted) return sync_directory(area_path(queue_directory, to));
  return {};
}

bool read_element(const std::string& queue_directory, SpoolArea area, const std::string& name,
                  JobRequest* request, std::string* reason) {
  return read_element_at(join_path(area_path(queue_directory, area), name), request, reason);
}

Status set_element_aside(const std::string& queue_directory, const std::string& name,
                              SpoolArea from, SpoolArea to, const std::string& reason) {
  std::string directory;
  Status status = make_aside_directory(area_path(queue_directory, to), name, &directory);
  if (!status.ok()) return status;
  std::string line = reason + "\n";
  status = write_file(join_path(directory, "reason"), line.data(), line.size(), false);
  if (!status.ok()) return status;
  std::string source = join_path(area_path(queue_directory, from), name);
  if (rename(source.c_str(), join_path(directory, "element").c_str()) != 0) {
    return status_from_errno("cannot move", source, errno);
  }
  return {};
}

Status remove_element(const std::string& queue_directory, const std::string& name,
                           SpoolArea area) {
  std::string path = join_path(area_path(queue_directory, area), name);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return status_from_errno("cannot remove", path, errno);
  return {};
}

Status recover_queue(const std::string& queue_directory, std::vector<QueueNotice>* notices) {
  Status status = requeue_taken(queue_directory, notices);
  return status.ok() ? keep_started_aside(queue_directory, notices) : status;
}

Status area_names(const std::string& queue_directory, SpoolArea area, std::vector<std::string>* names) {
  return sorted_names(area_path(queue_directory, area), names);
}

std::string interrupted_notice_text(const std::string& name) {
  return "Kept " + name + " aside: it was running when its server stopped";
}

std::string requeued_notice_text(const std::string& name) {
  return "Requeued " + name + ": its server stopped before starting it";
}

Status requeue_taken(const std::string& queue_directory, std::vector<QueueNotice>* notices) {
  std::vector<std::string> names;
  Status status = sorted_names(area_path(queue_directory, SpoolArea::kTaken), &names);
  for (const std::string& name : names) {
    if (!status.ok()) break;
    std::string source = join_path(area_path(queue_directory, SpoolArea::kTaken), name);
    int error_number = rename_without_replacing(
        source, join_path(area_path(queue_directory, SpoolArea::kWaiting), name));
    if (error_number == EEXIST) {
      status = set_element_aside(queue_directory, name, SpoolArea::kTaken, SpoolArea::kRejected,
                                 "a copy of a request that waits under the same id");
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

Status keep_started_aside(const std::string& queue_directory, std::vector<QueueNotice>* notices) {
  std::vector<std::string> names;
  Status status = sorted_names(area_path(queue_directory, SpoolArea::kStarted), &names);
  std::string found = format_local_seconds(time(nullptr));
  for (const std::string& name : names) {
    if (!status.ok()) break;
    HistoryRecord record =
        interrupted_record(join_path(area_path(queue_directory, SpoolArea::kStarted), name), name);
    status = set_element_aside(queue_directory, name, SpoolArea::kStarted, SpoolArea::kInterrupted,
                               "its server stopped while it ran (found " + found + ")");
    if (status.ok()) {
      notices->push_back({QueueNotice::Kind::kInterrupted, name, interrupted_notice_text(name)});
      record_interrupted(queue_directory, record, notices);
    }
  }
  return status;
}

void remove_stale_temporaries(const std::string& queue_directory) {
  std::string directory = area_path(queue_directory, SpoolArea::kTemporary);
  std::vector<std::string> names;
  sorted_names(directory, &names);
  for (const std::string& name : names) {
    if (temporary_is_stale(directory, name.c_str())) unlink(join_path(directory, name).c_str());
  }
}

Status list_queue(const std::string& queue_directory, QueueListing* listing) {
  *listing = QueueListing{};
  Status statuses[] = {
      list_area(queue_directory, SpoolArea::kWaiting, &listing->waiting),
      list_area(queue_directory, SpoolArea::kTaken, &listing->in_hand),
      list_aside(queue_directory, SpoolArea::kInterrupted, &listing->interrupted),
      list_aside(queue_directory, SpoolArea::kRejected, &listing->set_aside),
  };
  for (ListedRequest& listed : listing->waiting) {
    if (!listed.readable) listed.reason = "will be set aside: " + listed.reason;
  }
  for (ListedRequest& listed : listing->in_hand) listed.reason = "taken, about to start";
  std::size_t first_running = listing->in_hand.size();
  Status status = list_area(queue_directory, SpoolArea::kStarted, &listing->in_hand);
  for (std::size_t i = first_running; i < listing->in_hand.size(); ++i) listing->in_hand[i].reason = "running";
  for (const Status& next : statuses) {
    if (!next.ok()) return next;
  }
  return status;
}

Status count_waiting(const std::string& queue_directory, std::size_t* count) {
  *count = 0;
  return for_each_name(area_path(queue_directory, SpoolArea::kWaiting), [count](const char*) { ++*count; });
}

CancelResult cancel_request(const std::string& queue_directory, const std::string& id,
                            Status* status) {
  *status = {};
  if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") {
    return CancelResult::kNotFound;
  }
  std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  if (unlink(join_path(waiting, id).c_str()) == 0) {
    // It is gone either way; a failed flush only means a restart could
    // bring it back, which the caller is told through status.
    *status = sync_directory(waiting);
    return CancelResult::kCancelled;
  }
  if (errno != ENOENT) {
    *status = status_from_errno("cannot remove", join_path(waiting, id), errno);
    return CancelResult::kFailed;
  }
  for (SpoolArea area : {SpoolArea::kTaken, SpoolArea::kStarted}) {
    if (exists_without_following(join_path(area_path(queue_directory, area), id))) {
      return CancelResult::kInHand;
    }
  }
  for (SpoolArea area : {SpoolArea::kInterrupted, SpoolArea::kRejected}) {
    if (exists_without_following(join_path(area_path(queue_directory, area), id))) {
      return CancelResult::kAside;
    }
  }
  return CancelResult::kNotFound;
}
