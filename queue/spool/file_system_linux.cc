/*
 * Answers the file-system seam with Linux system calls and hands their failures back as errno
 * values. Plain calls pass through result_of, while reads, offset writes and the wait for a lock
 * loop, so that a signal does not surface as an error. A descriptor, count or flag is stored for
 * the caller only on success. real_file_system() hands out one shared object without data; what
 * calls have in common lies in the descriptors passed to them, such as a file's offset and its
 * locks.
 */
#include "queue/spool/file_system_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/file_io.h"

namespace vorn::queue {

using lib::write_all;

namespace {

// errno means something only after a failed call, so it is read only then, before anything else
// can change it.
int result_of(int returned) { return returned == 0 ? 0 : errno; }

// Whole names are compared, so ".x" and "..." still reach the visitor.
bool is_dot_name(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// A write lock over the whole file, as the OFD calls take it.
struct flock whole_file_write_lock() {
  // The zeroed l_start and l_len cover the file from byte 0 to its end, however far it grows; the
  // OFD calls also demand an l_pid of 0.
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

int LinuxFileSystem::open_at(int at, const std::string& path, int flags, mode_t mode, int* fd) {
  const int opened = ::openat(at, path.c_str(), flags | O_CLOEXEC, mode);
  if (opened < 0) return errno;
  *fd = opened;
  return 0;
}

// EINTR is handed back, not tried again: Linux has freed the descriptor number by then, and
// another thread may already have it.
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

int LinuxFileSystem::pwrite(int fd, const void* data, std::size_t size, off_t offset) {
  const auto* bytes = static_cast<const char*>(data);
  // After a short write all three move together: of 10 bytes at offset 100, a write of 4 leaves 6
  // to go from offset 104. EINTR moves none of them.
  while (size > 0) {
    const ssize_t count = ::pwrite(fd, bytes, size, offset);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    bytes += count;
    size -= static_cast<std::size_t>(count);
    offset += count;
  }
  return 0;
}

int LinuxFileSystem::fsync(int fd) { return result_of(::fsync(fd)); }

int LinuxFileSystem::rename_at(int from_at, const std::string& from, int to_at, const std::string& to) {
  return result_of(::renameat(from_at, from.c_str(), to_at, to.c_str()));
}

int LinuxFileSystem::rename_without_replacing_at(int from_at, const std::string& from, int to_at,
                                                 const std::string& to) {
  return result_of(renameat2(from_at, from.c_str(), to_at, to.c_str(), RENAME_NOREPLACE));
}

int LinuxFileSystem::link_at(int from_at, const std::string& from, int to_at, const std::string& to) {
  return result_of(::linkat(from_at, from.c_str(), to_at, to.c_str(), 0));
}

int LinuxFileSystem::unlink_at(int at, const std::string& path) {
  return result_of(::unlinkat(at, path.c_str(), 0));
}

int LinuxFileSystem::remove_directory_at(int at, const std::string& path) {
  return result_of(::unlinkat(at, path.c_str(), AT_REMOVEDIR));
}

int LinuxFileSystem::mkdir_at(int at, const std::string& path, mode_t mode) {
  return result_of(::mkdirat(at, path.c_str(), mode));
}

int LinuxFileSystem::stat_at(int at, const std::string& path, bool follow, struct stat* info) {
  return result_of(::fstatat(at, path.c_str(), info, follow ? 0 : AT_SYMLINK_NOFOLLOW));
}

int LinuxFileSystem::fstat(int fd, struct stat* info) { return result_of(::fstat(fd, info)); }

int LinuxFileSystem::open_watch(int* fd) {
  const int opened = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (opened < 0) return errno;
  *fd = opened;
  return 0;
}

int LinuxFileSystem::add_watch(int fd, const std::string& directory, uint32_t events, int* watch) {
  // Watching a directory again through the same instance gives the same watch number and replaces
  // its events.
  const int added = inotify_add_watch(fd, directory.c_str(), events | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (added < 0) return errno;
  *watch = added;
  return 0;
}

int LinuxFileSystem::signal_process(pid_t pid, int signal) { return result_of(::kill(pid, signal)); }

int LinuxFileSystem::read_link_at(int at, const std::string& path, std::string* target) {
  char buffer[PATH_MAX];
  const ssize_t size = ::readlinkat(at, path.c_str(), buffer, sizeof buffer);
  if (size < 0) return errno;
  // readlinkat cuts a long target without saying so, so a full buffer counts as cut: with a
  // PATH_MAX of 4096, 4095 bytes pass and 4096 are refused.
  if (static_cast<std::size_t>(size) == sizeof buffer) return ENAMETOOLONG;
  target->assign(buffer, static_cast<std::size_t>(size));
  return 0;
}

int LinuxFileSystem::read_directory_at(int at, const std::string& directory,
                                       const std::function<void(const char* name)>& visit) {
  const int fd = ::openat(at, directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // From here the stream owns fd and closedir closes it; only a failed fdopendir leaves that to
  // this method.
  DIR* stream = fdopendir(fd);
  if (stream == nullptr) {
    const int error_number = errno;
    ::close(fd);
    return error_number;
  }
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared each round because visit may have left a value in it.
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

int LinuxFileSystem::wait_for_exclusive_lock(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int LinuxFileSystem::set_record_lock(int fd) {
  struct flock lock = whole_file_write_lock();
  return result_of(fcntl(fd, F_OFD_SETLK, &lock));
}

int LinuxFileSystem::probe_record_lock(int fd, bool* locked) {
  struct flock probe = whole_file_write_lock();
  // F_OFD_GETLK takes no lock: it overwrites probe with a lock that is in the way, or sets l_type
  // to F_UNLCK when there is none.
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return errno;
  *locked = probe.l_type != F_UNLCK;
  return 0;
}

}  // namespace vorn::queue
