// A file system that forwards every call to another (the real one) and can
// fail the Nth call of a kind with a chosen errno value, the way a full or
// failing disk would. It counts the calls of each kind as well.
#ifndef VORN_TESTS_QUEUE_FAULTY_FILE_SYSTEM_H_
#define VORN_TESTS_QUEUE_FAULTY_FILE_SYSTEM_H_

#include <array>
#include <cstddef>
#include <functional>
#include <string>

#include "queue/spool/file_system.h"

class FaultyFileSystem : public FileSystem {
 public:
  // The kinds of call. kRename is either rename, kRead read or pread, kStat
  // any of the three, kLock any of the three locks.
  enum class Call { kOpen, kClose, kWrite, kRead, kFsync, kRename, kLink, kUnlink, kMkdir, kStat,
                    kReadDirectory, kLock };
  static constexpr std::size_t kKinds = static_cast<std::size_t>(Call::kLock) + 1;

  explicit FaultyFileSystem(FileSystem& base = real_file_system()) : base_(base) {}

  // Makes the nth call of kind from now on (1: the next) fail with
  // error_number, once, and nothing else. A failing close still closes.
  void fail_call(Call kind, int nth, int error_number) {
    fault_ = {kind, calls(kind) + nth, error_number};
  }
  // How many calls of kind were made so far.
  int calls(Call kind) const { return calls_[static_cast<std::size_t>(kind)]; }

  int open(const std::string& path, int flags, mode_t mode, int* fd) override {
    if (int error = count(Call::kOpen)) return error;
    return base_.open(path, flags, mode, fd);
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
  int fsync(int fd) override {
    if (int error = count(Call::kFsync)) return error;
    return base_.fsync(fd);
  }
  int rename(const std::string& from, const std::string& to) override {
    if (int error = count(Call::kRename)) return error;
    return base_.rename(from, to);
  }
  int rename_without_replacing(const std::string& from, const std::string& to) override {
    if (int error = count(Call::kRename)) return error;
    return base_.rename_without_replacing(from, to);
  }
  int link(const std::string& from, const std::string& to) override {
    if (int error = count(Call::kLink)) return error;
    return base_.link(from, to);
  }
  int unlink(const std::string& path) override {
    if (int error = count(Call::kUnlink)) return error;
    return base_.unlink(path);
  }
  int mkdir(const std::string& path, mode_t mode) override {
    if (int error = count(Call::kMkdir)) return error;
    return base_.mkdir(path, mode);
  }
  int stat(const std::string& path, struct stat* info) override {
    if (int error = count(Call::kStat)) return error;
    return base_.stat(path, info);
  }
  int lstat(const std::string& path, struct stat* info) override {
    if (int error = count(Call::kStat)) return error;
    return base_.lstat(path, info);
  }
  int fstat(int fd, struct stat* info) override {
    if (int error = count(Call::kStat)) return error;
    return base_.fstat(fd, info);
  }
  int read_directory(const std::string& directory,
                     const std::function<void(const char* name)>& visit) override {
    if (int error = count(Call::kReadDirectory)) return error;
    return base_.read_directory(directory, visit);
  }
  int lock_exclusive(int fd) override {
    if (int error = count(Call::kLock)) return error;
    return base_.lock_exclusive(fd);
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
    Call kind = Call::kOpen;
    int at = 0;  // the count of its kind at which it strikes; 0: none
    int error_number = 0;
  };

  // Counts a call of kind; the errno value it must fail with, or 0.
  int count(Call kind) {
    const int number = ++calls_[static_cast<std::size_t>(kind)];
    if (fault_.at == 0 || fault_.kind != kind || fault_.at != number) return 0;
    fault_.at = 0;
    return fault_.error_number;
  }

  FileSystem& base_;
  std::array<int, kKinds> calls_{};
  Fault fault_;
};

#endif  // VORN_TESTS_QUEUE_FAULTY_FILE_SYSTEM_H_
