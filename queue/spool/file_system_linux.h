// The file-system seam over Linux's own calls.
#ifndef VORN_QUEUE_SPOOL_FILE_SYSTEM_LINUX_H_
#define VORN_QUEUE_SPOOL_FILE_SYSTEM_LINUX_H_

#include "queue/spool/file_system.h"

namespace vorn::queue {

// Has no data of its own, so parallel calls meet only in the descriptors and files they name: two
// threads calling read() on one descriptor share its offset, while pread() and pwrite() leave that
// offset alone.
class LinuxFileSystem : public FileSystem {
 public:
  int open_at(int at, const std::string& path, int flags, mode_t mode, int* fd) override;
  int close(int fd) override;
  int write(int fd, const void* data, std::size_t size) override;
  int read(int fd, void* buffer, std::size_t size, std::size_t* got) override;
  int pread(int fd, void* buffer, std::size_t size, off_t offset, std::size_t* got) override;
  int pwrite(int fd, const void* data, std::size_t size, off_t offset) override;
  int fsync(int fd) override;
  int rename_at(int from_at, const std::string& from, int to_at, const std::string& to) override;
  // renameat2(RENAME_NOREPLACE).
  int rename_without_replacing_at(int from_at, const std::string& from, int to_at,
                                  const std::string& to) override;
  int link_at(int from_at, const std::string& from, int to_at, const std::string& to) override;
  int unlink_at(int at, const std::string& path) override;
  int mkdir_at(int at, const std::string& path, mode_t mode) override;
  int remove_directory_at(int at, const std::string& path) override;
  int stat_at(int at, const std::string& path, bool follow, struct stat* info) override;
  int read_link_at(int at, const std::string& path, std::string* target) override;
  int open_watch(int* fd) override;
  // EPERM also means that the process is there; it belongs to a user this one may not signal.
  int signal_process(pid_t pid, int signal) override;
  int add_watch(int fd, const std::string& directory, uint32_t events, int* watch) override;
  int fstat(int fd, struct stat* info) override;
  // openat, then fdopendir and readdir; the descriptor is close-on-exec.
  int read_directory_at(int at, const std::string& directory,
                        const std::function<void(const char* name)>& visit) override;
  // The lock belongs to the open file description, so a second open of the same file is refused
  // even within one process, and closing the last descriptor of the first releases it.
  int lock_exclusive(int fd) override;
  int wait_for_exclusive_lock(int fd) override;
  // Does not wait: a lock in the way is a failure at once. The descriptor must be open for
  // writing.
  int set_record_lock(int fd) override;
  int probe_record_lock(int fd, bool* locked) override;
};

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_FILE_SYSTEM_LINUX_H_
