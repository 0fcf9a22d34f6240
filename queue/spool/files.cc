#include "queue/spool/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

Status sync_directory(const std::string& directory) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return status_from_errno("cannot open", directory, errno);
  int result = fsync(fd);
  int error_number = errno;
  close(fd);
  if (result != 0) return status_from_errno("cannot flush", directory, error_number);
  return {};
}

Status write_file(const std::string& path, const void* data, std::size_t size, bool flush) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return status_from_errno("cannot create", path, errno);
  bool written = write_all(fd, data, size) && (!flush || fsync(fd) == 0);
  int error_number = errno;
  if (close(fd) != 0 && written) {
    written = false;
    error_number = errno;
  }
  if (!written) {
    unlink(path.c_str());
    return status_from_errno("cannot write", path, error_number);
  }
  return {};
}

