/*
 * The hold is just the presence of one entry in the queue directory: one function looks for it,
 * the other creates or unlinks it, and nothing is kept in memory.
 */
#include "queue/spool/spool_hold.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "queue/spool/files.h"

namespace vorn::queue {

Status queue_is_held(const std::string& queue_directory, bool* held, FileSystem& fs) {
  const std::string path = join_path(queue_directory, kHeldEntryName);
  struct stat info{};
  const int error_number = fs.lstat(path, &info);
  *held = error_number == 0;
  // On such an error *held is false too, so the status must be checked first.
  if (error_number != 0 && error_number != ENOENT) return status_from_errno("cannot examine", path, error_number);
  return {};
}

Status set_queue_held(const std::string& queue_directory, bool held, bool* changed, FileSystem& fs) {
  const std::string path = join_path(queue_directory, kHeldEntryName);
  int error_number = 0;
  if (held) {
    int fd = -1;
    // O_EXCL turns an entry already there into EEXIST, even a dangling link.
    error_number = fs.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, &fd);
    if (error_number == 0) fs.close(fd);
  } else {
    error_number = fs.unlink(path);
  }
  *changed = error_number == 0;
  // Already as asked: success, with no directory flush.
  if (error_number == (held ? EEXIST : ENOENT)) return {};
  if (error_number != 0) return status_from_errno(held ? "cannot create" : "cannot remove", path, error_number);
  // A hold must survive a power cut, and so must a release.
  return sync_directory(fs, queue_directory);
}

}  // namespace vorn::queue
