#include "queue/spool/queue_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "queue/spool/spool_layout.h"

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
                                       SpoolArea::kInterrupted, SpoolArea::kRejected};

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

QueueWatch::~QueueWatch() {
  if (fd_ >= 0) close(fd_);
}

Status QueueWatch::start(const std::string& queue_directory) {
  std::vector<Watched> paths = {{queue_directory, kQueueDirectoryEvents}};
  for (SpoolArea area : kWatchedAreas) paths.push_back({area_path(queue_directory, area), kAreaEvents});
  Status status = start_watching(paths);
  if (status.ok()) directory_ = queue_directory;
  return status;
}

Status QueueWatch::start_output(const std::string& queue_directory) {
  const std::string area = area_path(queue_directory, SpoolArea::kOutput);
  Status status = start_watching({{area, kOutputEvents}});
  if (status.ok()) directory_ = area;
  return status;
}

Status QueueWatch::start_watching(const std::vector<Watched>& paths) {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return watch_failure(paths.front().path, errno);
  for (const Watched& watched : paths) {
    if (inotify_add_watch(fd, watched.path.c_str(), watched.events | IN_DONT_FOLLOW) < 0) {
      const Status status = watch_failure(watched.path, errno);
      close(fd);
      return status;
    }
  }
  fd_ = fd;
  return {};
}

Status QueueWatch::wait(int timeout_ms) {
  pollfd watch{fd_, POLLIN, 0};
  const int ready = poll(&watch, 1, timeout_ms);
  if (ready < 0 && errno != EINTR) return status_from_errno("cannot wait on", directory_, errno);
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t size = read(fd_, buffer, sizeof buffer);
    if (size > 0 || (size < 0 && errno == EINTR)) continue;
    if (size < 0 && errno == EAGAIN) return {};
    return status_from_errno("cannot watch", directory_, size < 0 ? errno : EIO);
  }
}
