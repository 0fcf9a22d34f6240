#include "queue/spool/spool_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>

#include "queue/spool/files.h"
#include "queue/spool/spool_layout.h"

namespace vorn::queue {

namespace {

constexpr std::chrono::seconds kLockPatience{1};

}  // namespace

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
  // A killed server's lock can outlive it for a moment: a job it had just
  // forked holds a copy of the descriptor until its exec closes it. So a
  // busy lock is tried again for a while before the queue counts as served.
  error_number = lock_within(fs, lock_fd, kLockPatience);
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

}  // namespace vorn::queue
