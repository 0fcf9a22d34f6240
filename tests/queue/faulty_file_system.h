// A file system that forwards every call to another (the real one) and can
// fail the Nth call of a kind with a chosen errno value, the way a full or
// failing disk would. It counts the calls of each kind as well.
#ifndef VORN_TESTS_QUEUE_FAULTY_FILE_SYSTEM_H_
#define VORN_TESTS_QUEUE_FAULTY_FILE_SYSTEM_H_

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "queue/spool/file_system.h"

namespace vorn::queue {

class FaultyFileSystem : public FileSystem {
 public:
  // The kinds of call. kRename is either rename, kRead read or pread, kWrite
  // write or pwrite, kStat a stat of a path or of a descriptor or a read of
  // a link, kWatch a new inotify instance or watch, kSignal a
  // signal to a process, kLock any of the four
  // locks.
  enum class Call { kOpen, kClose, kWrite, kRead, kFsync, kRename, kLink, kUnlink, kMkdir, kStat,
                    kReadDirectory, kWatch, kSignal, kLock };
  static constexpr std::size_t kKinds = static_cast<std::size_t>(Call::kLock) + 1;

  explicit FaultyFileSystem(FileSystem& base = real_file_system()) : base_(base) {}

  // Makes the nth call of kind from now on (1: the next) fail with
  // error_number, once; faults set before stay set. A failing close still
  // closes.
  void fail_call(Call kind, int nth, int error_number) {
    const int at = calls(kind) + nth;
    const std::lock_guard lock(mutex_);
    faults_.push_back({kind, at, error_number, false});
  }
  // The same, for the nth call of kind and every one after it: a disk gone
  // bad for good.
  void fail_calls_from(Call kind, int nth, int error_number) {
    const int at = calls(kind) + nth;
    const std::lock_guard lock(mutex_);
    faults_.push_back({kind, at, error_number, true});
  }
  // The same, for every call of kind from now on whose path (as the call
  // is given it: relative to an anchored queue directory, say) ends with
  // path_end: one area or file gone bad, the rest sound.
  void fail_calls_on(Call kind, const std::string& path_end, int error_number) {
    const std::lock_guard lock(mutex_);
    path_faults_.push_back({kind, path_end, error_number});
  }
  // How many calls of kind were made so far.
  int calls(Call kind) const {
    const std::lock_guard lock(mutex_);
    return calls_[static_cast<std::size_t>(kind)];
  }

  int open_at(int at, const std::string& path, int flags, mode_t mode, int* fd) override {
    if (int error = count(Call::kOpen, path)) return error;
    return base_.open_at(at, path, flags, mode, fd);
  }
  int close(int fd) override {
    const int error = count(Call::kClose);
    const int closed = base_.close(fd);
    return error != 0 ? error : closed;
  }
  int write(int fd, const void* data, std::size_t size) override {
    if (int error = count(Call::kWrite)) return error;
    return base_.write(fd, data, size);
  }
  int read(int fd, void* buffer, std::size_t size, std::size_t* got) override {
    if (int error = count(Call::kRead)) return error;
    return base_.read(fd, buffer, size, got);
  }
  int pread(int fd, void* buffer, std::size_t size, off_t offset, std::size_t* got) override {
    if (int error = count(Call::kRead)) return error;
    return base_.pread(fd, buffer, size, offset, got);
  }
  int pwrite(int fd, const void* data, std::size_t size, off_t offset) override {
    if (int error = count(Call::kWrite)) return error;
    return base_.pwrite(fd, data, size, offset);
  }
  int fsync(int fd) override {
    if (int error = count(Call::kFsync)) return error;
    return base_.fsync(fd);
  }
  int rename_at(int from_at, const std::string& from, int to_at, const std::string& to) override {
    if (int error = count(Call::kRename, from)) return error;
    return base_.rename_at(from_at, from, to_at, to);
  }
  int rename_without_replacing_at(int from_at, const std::string& from, int to_at,
                                  const std::string& to) override {
    if (int error = count(Call::kRename, from)) return error;
    return base_.rename_without_replacing_at(from_at, from, to_at, to);
  }
  int link_at(int from_at, const std::string& from, int to_at, const std::string& to) override {
    if (int error = count(Call::kLink, from)) return error;
    return base_.link_at(from_at, from, to_at, to);
  }
  int unlink_at(int at, const std::string& path) override {
    if (int error = count(Call::kUnlink, path)) return error;
    return base_.unlink_at(at, path);
  }
  // Counted as an unlink: both remove a name.
  int remove_directory_at(int at, const std::string& path) override {
    if (int error = count(Call::kUnlink, path)) return error;
    return base_.remove_directory_at(at, path);
  }
  int mkdir_at(int at, const std::string& path, mode_t mode) override {
    if (int error = count(Call::kMkdir, path)) return error;
    return base_.mkdir_at(at, path, mode);
  }
  int stat_at(int at, const std::string& path, bool follow, struct stat* info) override {
    if (int error = count(Call::kStat, path)) return error;
    return base_.stat_at(at, path, follow, info);
  }
  int fstat(int fd, struct stat* info) override {
    if (int error = count(Call::kStat)) return error;
    return base_.fstat(fd, info);
  }
  int read_link_at(int at, const std::string& path, std::string* target) override {
    if (int error = count(Call::kStat, path)) return error;
    return base_.read_link_at(at, path, target);
  }
  int read_directory_at(int at, const std::string& directory,
                        const std::function<void(const char* name)>& visit) override {
    if (int error = count(Call::kReadDirectory, directory)) return error;
    return base_.read_directory_at(at, directory, visit);
  }
  int signal_process(pid_t pid, int signal) override {
    if (int error = count(Call::kSignal)) return error;
    return base_.signal_process(pid, signal);
  }
  int open_watch(int* fd) override {
    if (int error = count(Call::kWatch)) return error;
    return base_.open_watch(fd);
  }
  int add_watch(int fd, const std::string& directory, uint32_t events, int* watch) override {
    if (int error = count(Call::kWatch, directory)) return error;
    return base_.add_watch(fd, directory, events, watch);
  }
  int lock_exclusive(int fd) override {
    if (int error = count(Call::kLock)) return error;
    return base_.lock_exclusive(fd);
  }
  int wait_for_exclusive_lock(int fd) override {
    if (int error = count(Call::kLock)) return error;
    return base_.wait_for_exclusive_lock(fd);
  }
  int set_record_lock(int fd) override {
    if (int error = count(Call::kLock)) return error;
    return base_.set_record_lock(fd);
  }
  int probe_record_lock(int fd, bool* locked) override {
    if (int error = count(Call::kLock)) return error;
    return base_.probe_record_lock(fd, locked);
  }

 private:
  struct Fault {
    Call kind;
    int at;  // the count of its kind at which it strikes
    int error_number;
    bool for_good;  // and at every later count
  };

  struct PathFault {
    Call kind;
    std::string path_end;
    int error_number;
  };

  // Counts a call of kind on path; the errno value it must fail with, or 0.
  int count(Call kind, const std::string& path = "") {
    const std::lock_guard lock(mutex_);
    const int number = ++calls_[static_cast<std::size_t>(kind)];
    for (const PathFault& fault : path_faults_) {
      if (fault.kind == kind && path.size() >= fault.path_end.size() &&
          path.compare(path.size() - fault.path_end.size(), fault.path_end.size(), fault.path_end) == 0) {
        return fault.error_number;
      }
    }
    for (const Fault& fault : faults_) {
      if (fault.kind == kind && (fault.at == number || (fault.for_good && number > fault.at))) {
        return fault.error_number;
      }
    }
    return 0;
  }

  FileSystem& base_;
  // A listing makes its calls from several threads.
  mutable std::mutex mutex_;
  std::array<int, kKinds> calls_{};
  std::vector<Fault> faults_;
  std::vector<PathFault> path_faults_;
};

}  // namespace vorn::queue

#endif  // VORN_TESTS_QUEUE_FAULTY_FILE_SYSTEM_H_
