#include "queue/spool/queue_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>

#include "queue/spool/spool_layout.h"

namespace vorn::queue {

namespace {

// In the queue directory: a history line appended (or the history
// replaced), a post's sequence, a server's lock let go (also by its death)
// and its server file.
constexpr uint32_t kQueueDirectoryEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR;
// In an area: a request arriving or leaving, kept aside or removed.
constexpr uint32_t kAreaEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
// In the output area: an output begun, written, completed or dropped.
constexpr uint32_t kOutputEvents = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR;
constexpr SpoolArea kWatchedAreas[] = {SpoolArea::kWaiting, SpoolArea::kTaken, SpoolArea::kStarted,
                                       SpoolArea::kInterrupted, SpoolArea::kSetAside};
// Past the waiting area: where a request goes once it no longer waits.
constexpr SpoolArea kAreasPastWaiting[] = {SpoolArea::kTaken, SpoolArea::kStarted, SpoolArea::kInterrupted,
                                           SpoolArea::kSetAside};

// The history as seen in the queue directory: a line appended, or the
// file replaced by a shorter one.
QueueWatch::Watched history_watched(const std::string& queue_directory) {
  return {queue_directory, kQueueDirectoryEvents, {"history"}};
}

bool counts(const inotify_event& event, const std::vector<std::string>* names) {
  if (names == nullptr || (event.mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0 || event.len == 0) return true;
  const std::string_view name(event.name);
  for (const std::string& wanted : *names) {
    if (name == wanted) return true;
  }
  return false;
}

}  // namespace

Status watch_failure(const std::string& path, int error_number) {
  Status status = status_from_errno("cannot watch", path, error_number);
  if (error_number == EMFILE) {
    status.message += " (the limit of inotify instances per user, fs.inotify.max_user_instances)";
  } else if (error_number == ENOSPC) {
    status.message += " (the limit of inotify watches per user, fs.inotify.max_user_watches)";
  }
  return status;
}

namespace {

// Closing the last descriptor of an inotify instance waits until the kernel
// has retired its watches (a grace period of its own: some milliseconds,
// over ten on a busy machine), and so does a process's exit, before its
// parent learns of it: most of the time a `vorn WAIT` took to return after
// its job's end. So the instance's last descriptor goes to a grandchild that
// holds nothing else and closes it after this process is on its way; the
// child between them ends at once and is reaped here. Without a fork, it is
// closed here.
void close_watch(int fd) {
  const pid_t child = fork();
  if (child == 0) {
    if (fork() == 0) {
      close_range(0, static_cast<unsigned>(fd) - 1, 0);
      close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);
      const timespec pause{0, 100 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    _exit(0);
  }
  close(fd);
  if (child > 0) waitpid(child, nullptr, 0);
}

}  // namespace

QueueWatch::~QueueWatch() {
  if (fd_ >= 0) close_watch(fd_);
}

Status QueueWatch::start(const std::string& queue_directory) {
  std::vector<Watched> paths = {{queue_directory, kQueueDirectoryEvents, {}}};
  for (SpoolArea area : kWatchedAreas) paths.push_back({area_path(queue_directory, area), kAreaEvents, {}});
  Status status = start_watching(paths);
  if (status.ok()) directory_ = queue_directory;
  return status;
}

Status QueueWatch::start_output(const std::string& queue_directory) {
  const std::string area = area_path(queue_directory, SpoolArea::kOutput);
  Status status = start_watching({{area, kOutputEvents, {}}, history_watched(queue_directory)});
  if (status.ok()) directory_ = area;
  return status;
}

Status QueueWatch::start_request(const std::string& queue_directory, const std::vector<std::string>& names) {
  std::vector<Watched> paths = {history_watched(queue_directory)};
  for (SpoolArea area : kAreasPastWaiting) paths.push_back({area_path(queue_directory, area), kAreaEvents, names});
  Status status = start_watching(paths);
  if (status.ok()) directory_ = queue_directory;
  return status;
}

Status QueueWatch::start_watching(const std::vector<Watched>& paths) {
  int fd = -1;
  if (const int error_number = fs_.open_watch(&fd); error_number != 0) {
    return watch_failure(paths.front().path, error_number);
  }
  names_.clear();
  for (const Watched& watched : paths) {
    int watch = -1;
    if (const int error_number = fs_.add_watch(fd, watched.path, watched.events, &watch); error_number != 0) {
      fs_.close(fd);
      names_.clear();
      return watch_failure(watched.path, error_number);
    }
    if (!watched.names.empty()) names_[watch] = watched.names;
  }
  fd_ = fd;
  return {};
}

void drain_watch(FileSystem& fs, int fd) {
  alignas(inotify_event) char buffer[4096];
  std::size_t size = 0;
  while (fs.read(fd, buffer, sizeof buffer, &size) == 0 && size > 0) {
  }
}

bool QueueWatch::read_events(Status* status) {
  alignas(inotify_event) char buffer[16 * 1024];
  bool counted = false;
  for (;;) {
    std::size_t size = 0;
    const int error_number = fs_.read(fd_, buffer, sizeof buffer, &size);
    if (error_number == EAGAIN) return counted;
    if (error_number != 0 || size == 0) {
      *status = status_from_errno("cannot watch", directory_, error_number != 0 ? error_number : EIO);
      return true;
    }
    for (std::size_t at = 0; at < size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      const auto found = names_.find(event->wd);
      counted = counted || counts(*event, found == names_.end() ? nullptr : &found->second);
      at += sizeof(inotify_event) + event->len;
    }
  }
}

Status QueueWatch::wait(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = timeout_ms;
    if (timeout_ms > 0) {
      const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      left = static_cast<int>(std::max<int64_t>(rest.count(), 0));
    }
    pollfd watch{fd_, POLLIN, 0};
    const int ready = poll(&watch, 1, left);
    if (ready < 0 && errno != EINTR) return status_from_errno("cannot wait on", directory_, errno);
    Status status;
    // What does not count is passed over, and the wait goes on.
    if (read_events(&status) || ready == 0 || left == 0) return status;
  }
}

}  // namespace vorn::queue
