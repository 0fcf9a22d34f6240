#include "queue/spool/file_system_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/file_io.h"

namespace {

int result_of(int returned) { return returned == 0 ? 0 : errno; }

bool is_dot_name(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// A write lock over the whole file, as the OFD calls take it.
struct flock whole_file_write_lock() {
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return lock;
}

}  // namespace

FileSystem& real_file_system() {
  static LinuxFileSystem file_system;
  return file_system;
}

int LinuxFileSystem::open(const std::string& path, int flags, mode_t mode, int* fd) {
  const int opened = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (opened < 0) return errno;
  *fd = opened;
  return 0;
}

int LinuxFileSystem::close(int fd) { return result_of(::close(fd)); }

int LinuxFileSystem::write(int fd, const void* data, std::size_t size) {
  return write_all(fd, data, size) ? 0 : errno;
}

int LinuxFileSystem::read(int fd, void* buffer, std::size_t size, std::size_t* got) {
  for (;;) {
    const ssize_t count = ::read(fd, buffer, size);
    if (count >= 0) {
      *got = static_cast<std::size_t>(count);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int LinuxFileSystem::pread(int fd, void* buffer, std::size_t size, off_t offset, std::size_t* got) {
  for (;;) {
    const ssize_t count = ::pread(fd, buffer, size, offset);
    if (count >= 0) {
      *got = static_cast<std::size_t>(count);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int LinuxFileSystem::fsync(int fd) { return result_of(::fsync(fd)); }

int LinuxFileSystem::rename(const std::string& from, const std::string& to) {
  return result_of(::rename(from.c_str(), to.c_str()));
}

int LinuxFileSystem::rename_without_replacing(const std::string& from, const std::string& to) {
  return result_of(renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
}

int LinuxFileSystem::link(const std::string& from, const std::string& to) {
  return result_of(::link(from.c_str(), to.c_str()));
}

int LinuxFileSystem::unlink(const std::string& path) { return result_of(::unlink(path.c_str())); }

int LinuxFileSystem::mkdir(const std::string& path, mode_t mode) {
  return result_of(::mkdir(path.c_str(), mode));
}

int LinuxFileSystem::stat(const std::string& path, struct stat* info) {
  return result_of(::stat(path.c_str(), info));
}

int LinuxFileSystem::lstat(const std::string& path, struct stat* info) {
  return result_of(::lstat(path.c_str(), info));
}

int LinuxFileSystem::fstat(int fd, struct stat* info) { return result_of(::fstat(fd, info)); }

int LinuxFileSystem::read_directory(const std::string& directory,
                                    const std::function<void(const char* name)>& visit) {
  DIR* stream = opendir(directory.c_str());
  if (stream == nullptr) return errno;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(stream);
    if (entry == nullptr) break;
    if (!is_dot_name(entry->d_name)) visit(entry->d_name);
  }
  const int error_number = errno;
  closedir(stream);
  return error_number;
}

int LinuxFileSystem::lock_exclusive(int fd) { return result_of(flock(fd, LOCK_EX | LOCK_NB)); }

int LinuxFileSystem::set_record_lock(int fd) {
  struct flock lock = whole_file_write_lock();
  return result_of(fcntl(fd, F_OFD_SETLK, &lock));
}

int LinuxFileSystem::probe_record_lock(int fd, bool* locked) {
  struct flock probe = whole_file_write_lock();
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return errno;
  *locked = probe.l_type != F_UNLCK;
  return 0;
}
