// The file-system seam under the spool and its history: the calls they make,
// and nothing more, so that a test can make any one of them fail. Each call
// returns 0 on success or the errno value of its failure; errno itself is
// left as the system left it. A path is taken relative to the directory
// descriptor `at` (the *at calls' rule: AT_FDCWD for the current directory,
// ignored for an absolute path); the calls without `at` take AT_FDCWD.
// inotify's instances and watches are made here too (what wakes the server);
// reading their events and ppoll are not. A listing reads its elements from several threads at once
// (listing_reader.h), so an implementation must allow calls in parallel.
#ifndef VORN_QUEUE_SPOOL_FILE_SYSTEM_H_
#define VORN_QUEUE_SPOOL_FILE_SYSTEM_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vorn::queue {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens path with open(2)'s flags and mode, always close-on-exec. On 0
  // *fd holds the new descriptor, which the caller closes with close().
  virtual int open_at(int at, const std::string& path, int flags, mode_t mode, int* fd) = 0;
  virtual int close(int fd) = 0;
  // Writes all size bytes, going on after EINTR and short writes.
  virtual int write(int fd, const void* data, std::size_t size) = 0;
  // One read of at most size bytes, from the file's offset (read) or from
  // offset (pread), tried again after EINTR. *got is 0 at the end.
  virtual int read(int fd, void* buffer, std::size_t size, std::size_t* got) = 0;
  virtual int pread(int fd, void* buffer, std::size_t size, off_t offset, std::size_t* got) = 0;
  // Writes all size bytes at offset, going on after EINTR and short writes.
  virtual int pwrite(int fd, const void* data, std::size_t size, off_t offset) = 0;
  virtual int fsync(int fd) = 0;

  virtual int rename_at(int from_at, const std::string& from, int to_at, const std::string& to) = 0;
  // A rename that fails with EEXIST when `to` exists. EINVAL (or ENOSYS)
  // when the file system cannot refuse so (link() can).
  virtual int rename_without_replacing_at(int from_at, const std::string& from, int to_at,
                                          const std::string& to) = 0;
  virtual int link_at(int from_at, const std::string& from, int to_at, const std::string& to) = 0;
  virtual int unlink_at(int at, const std::string& path) = 0;
  virtual int mkdir_at(int at, const std::string& path, mode_t mode) = 0;
  // rmdir(2): ENOTEMPTY for a directory that holds anything.
  virtual int remove_directory_at(int at, const std::string& path) = 0;

  // stat (follow) or lstat of path.
  virtual int stat_at(int at, const std::string& path, bool follow, struct stat* info) = 0;
  virtual int fstat(int fd, struct stat* info) = 0;
  // readlink(2): *target is what the symbolic link at path holds.
  virtual int read_link_at(int at, const std::string& path, std::string* target) = 0;
  // Calls visit for every name in directory but "." and "..", in no order.
  // A failure part of the way through may follow some visits.
  virtual int read_directory_at(int at, const std::string& directory,
                                const std::function<void(const char* name)>& visit) = 0;

  // A new inotify instance (non-blocking, close-on-exec) in *fd, closed
  // with close(); and a watch of the directory for events (never through a
  // link: IN_ONLYDIR | IN_DONT_FOLLOW are added) in *watch.
  virtual int open_watch(int* fd) = 0;
  virtual int add_watch(int fd, const std::string& directory, uint32_t events, int* watch) = 0;

  // kill(2): signal 0 asks whether the process is there (ESRCH: it is not).
  virtual int signal_process(pid_t pid, int signal) = 0;

  // flock(LOCK_EX | LOCK_NB): EWOULDBLOCK while another holds it.
  virtual int lock_exclusive(int fd) = 0;
  // flock(LOCK_EX), waiting while another holds it (through EINTR).
  virtual int wait_for_exclusive_lock(int fd) = 0;
  // A write lock on the whole file, owned by the open file description
  // (F_OFD_SETLK), and the test for one (F_OFD_GETLK): *locked is true while
  // another description holds a lock that would stop this one's.
  virtual int set_record_lock(int fd) = 0;
  virtual int probe_record_lock(int fd, bool* locked) = 0;

  // The same calls for a path taken as it stands.
  int open(const std::string& path, int flags, mode_t mode, int* fd) {
    return open_at(AT_FDCWD, path, flags, mode, fd);
  }
  int rename(const std::string& from, const std::string& to) {
    return rename_at(AT_FDCWD, from, AT_FDCWD, to);
  }
  int rename_without_replacing(const std::string& from, const std::string& to) {
    return rename_without_replacing_at(AT_FDCWD, from, AT_FDCWD, to);
  }
  int link(const std::string& from, const std::string& to) { return link_at(AT_FDCWD, from, AT_FDCWD, to); }
  int unlink(const std::string& path) { return unlink_at(AT_FDCWD, path); }
  int mkdir(const std::string& path, mode_t mode) { return mkdir_at(AT_FDCWD, path, mode); }
  int remove_directory(const std::string& path) { return remove_directory_at(AT_FDCWD, path); }
  int stat(const std::string& path, struct stat* info) { return stat_at(AT_FDCWD, path, true, info); }
  int lstat(const std::string& path, struct stat* info) { return stat_at(AT_FDCWD, path, false, info); }
  int read_link(const std::string& path, std::string* target) { return read_link_at(AT_FDCWD, path, target); }
  int read_directory(const std::string& directory, const std::function<void(const char* name)>& visit) {
    return read_directory_at(AT_FDCWD, directory, visit);
  }
};

// The system's own file calls; lives as long as the program.
FileSystem& real_file_system();

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_FILE_SYSTEM_H_
