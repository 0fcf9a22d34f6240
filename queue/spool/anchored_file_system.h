// A file system that reaches one directory, once opened and checked,
// through its descriptor: a path below it is taken relative to the opened
// directory, so that renaming or replacing the directories above it (or the
// directory's own path) changes nothing this file system reaches. Every
// other path goes to the base as it stands.
#ifndef VORN_QUEUE_SPOOL_ANCHORED_FILE_SYSTEM_H_
#define VORN_QUEUE_SPOOL_ANCHORED_FILE_SYSTEM_H_

#include <string>

#include "queue/spool/file_system.h"
#include "queue/status.h"

namespace vorn::queue {

class AnchoredFileSystem : public FileSystem {
 public:
  // base must outlive this file system.
  explicit AnchoredFileSystem(FileSystem& base) : base_(base) {}
  ~AnchoredFileSystem() override { release(); }
  AnchoredFileSystem(const AnchoredFileSystem&) = delete;
  AnchoredFileSystem& operator=(const AnchoredFileSystem&) = delete;

  // Opens directory (never through a link) and holds it from now on. It must
  // be a directory of this user's that no one else can write; else
  // kErrorAccessDenied says why and nothing is held.
  Status anchor(const std::string& directory);
  // Lets the directory go: paths go to the base as they stand again.
  void release();

  int open_at(int at, const std::string& path, int flags, mode_t mode, int* fd) override;
  int close(int fd) override { return base_.close(fd); }
  int write(int fd, const void* data, std::size_t size) override { return base_.write(fd, data, size); }
  int read(int fd, void* buffer, std::size_t size, std::size_t* got) override {
    return base_.read(fd, buffer, size, got);
  }
  int pread(int fd, void* buffer, std::size_t size, off_t offset, std::size_t* got) override {
    return base_.pread(fd, buffer, size, offset, got);
  }
  int pwrite(int fd, const void* data, std::size_t size, off_t offset) override {
    return base_.pwrite(fd, data, size, offset);
  }
  int fsync(int fd) override { return base_.fsync(fd); }
  int rename_at(int from_at, const std::string& from, int to_at, const std::string& to) override;
  int rename_without_replacing_at(int from_at, const std::string& from, int to_at,
                                  const std::string& to) override;
  int link_at(int from_at, const std::string& from, int to_at, const std::string& to) override;
  int unlink_at(int at, const std::string& path) override;
  int mkdir_at(int at, const std::string& path, mode_t mode) override;
  int remove_directory_at(int at, const std::string& path) override;
  int stat_at(int at, const std::string& path, bool follow, struct stat* info) override;
  int fstat(int fd, struct stat* info) override { return base_.fstat(fd, info); }
  int read_link_at(int at, const std::string& path, std::string* target) override;
  int open_watch(int* fd) override { return base_.open_watch(fd); }
  int signal_process(pid_t pid, int signal) override { return base_.signal_process(pid, signal); }
  // A directory below the held one is watched through its descriptor too.
  int add_watch(int fd, const std::string& directory, uint32_t events, int* watch) override;
  int read_directory_at(int at, const std::string& directory,
                        const std::function<void(const char* name)>& visit) override;
  int lock_exclusive(int fd) override { return base_.lock_exclusive(fd); }
  int wait_for_exclusive_lock(int fd) override { return base_.wait_for_exclusive_lock(fd); }
  int set_record_lock(int fd) override { return base_.set_record_lock(fd); }
  int probe_record_lock(int fd, bool* locked) override { return base_.probe_record_lock(fd, locked); }

 private:
  // Where a call on (at, path) goes: the held directory and the rest of the
  // path when the path lies below it, else (at, path) as they are.
  struct Place {
    int at;
    std::string path;
  };
  Place place(int at, const std::string& path) const;

  FileSystem& base_;
  int fd_ = -1;
  std::string directory_;
};

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_ANCHORED_FILE_SYSTEM_H_
