// A file system that forwards every call to the real one and can simulate a
// power cut, after the idea of a fault-injecting environment that drops what
// was not synced: it keeps what a cut would lose, and crash() undoes it.
//
// - A file's bytes written since its last fsync are lost: its content goes
//   back to what it was at that fsync (or before its first write since).
//   A write through a descriptor opened with O_DSYNC (or O_SYNC) is on the
//   disk once it returns, and is kept.
// - A name made, moved or removed (create, link, rename, unlink, mkdir,
//   rmdir) is lost until a directory it is in is flushed (fsync of the
//   directory); lost names are undone newest first.
//
// The cut itself comes before the Nth call that changes anything (cut_at),
// counted from the file system's start: that call and every later one fail
// with EIO (a close still closes), as on a machine whose power is gone.
// Files removed or replaced are kept under keep_directory, so that a cut
// can bring them back; it must be on the same file system as what is used.
#ifndef VORN_TESTS_QUEUE_CRASHING_FILE_SYSTEM_H_
#define VORN_TESTS_QUEUE_CRASHING_FILE_SYSTEM_H_

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "queue/spool/file_system.h"

namespace vorn::queue {

class CrashingFileSystem : public FileSystem {
 public:
  explicit CrashingFileSystem(std::string keep_directory, FileSystem& base = real_file_system())
      : keep_(std::move(keep_directory)), base_(base) {}
  ~CrashingFileSystem() override {
    for (auto& [key, file] : unsynced_files_) ::close(file.fd);
  }

  // The cut comes before the nth changing call (1: the first); 0: never.
  void cut_at(int nth) { cut_at_ = nth; }
  // How many changing calls were made (or refused after the cut).
  int changes() const { return changes_; }
  bool cut() const { return cut_at_ > 0 && changes_ >= cut_at_; }

  // Undoes what the cut loses. The file system refuses every call from now on.
  void crash() {
    const std::lock_guard lock(mutex_);
    for (auto& [key, file] : unsynced_files_) {
      if (ftruncate(file.fd, 0) == 0) static_cast<void>(::pwrite(file.fd, file.synced.data(), file.synced.size(), 0));
      ::close(file.fd);
    }
    unsynced_files_.clear();
    for (auto change = names_.rbegin(); change != names_.rend(); ++change) undo(*change);
    names_.clear();
    cut_at_ = 1;
  }

  int open_at(int at, const std::string& path, int flags, mode_t mode, int* fd) override {
    const bool changes = (flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) != 0;
    const std::lock_guard lock(mutex_);
    if (const int error = enter(changes)) return error;
    const std::string where = absolute(at, path);
    struct stat info{};
    const bool existed = ::lstat(where.c_str(), &info) == 0;
    const int error = base_.open_at(at, path, flags, mode, fd);
    if (error == 0 && !existed && (flags & O_CREAT) != 0) names_.push_back({Kind::kMade, where, "", ""});
    if (error == 0 && (flags & O_TRUNC) != 0) remember_content(*fd);
    return error;
  }
  int close(int fd) override { return base_.close(fd); }
  int write(int fd, const void* data, std::size_t size) override {
    const std::lock_guard lock(mutex_);
    if (const int error = enter(true)) return error;
    remember_content(fd);
    return base_.write(fd, data, size);
  }
  int pwrite(int fd, const void* data, std::size_t size, off_t offset) override {
    const std::lock_guard lock(mutex_);
    if (const int error = enter(true)) return error;
    remember_content(fd);
    return base_.pwrite(fd, data, size, offset);
  }
  int read(int fd, void* buffer, std::size_t size, std::size_t* got) override {
    if (const int error = refused()) return error;
    return base_.read(fd, buffer, size, got);
  }
  int pread(int fd, void* buffer, std::size_t size, off_t offset, std::size_t* got) override {
    if (const int error = refused()) return error;
    return base_.pread(fd, buffer, size, offset, got);
  }
  int fsync(int fd) override {
    const std::lock_guard lock(mutex_);
    if (const int error = enter(true)) return error;
    const int error = base_.fsync(fd);
    struct stat info{};
    if (error != 0 || ::fstat(fd, &info) != 0) return error;
    if (S_ISDIR(info.st_mode)) {
      synced_directory(descriptor_path(fd));
    } else if (auto file = unsynced_files_.find({info.st_dev, info.st_ino}); file != unsynced_files_.end()) {
      ::close(file->second.fd);
      unsynced_files_.erase(file);
    }
    return error;
  }
  int rename_at(int from_at, const std::string& from, int to_at, const std::string& to) override {
    return rename(from_at, from, to_at, to, true);
  }
  int rename_without_replacing_at(int from_at, const std::string& from, int to_at,
                                  const std::string& to) override {
    return rename(from_at, from, to_at, to, false);
  }
  int link_at(int from_at, const std::string& from, int to_at, const std::string& to) override {
    const std::lock_guard lock(mutex_);
    if (const int error = enter(true)) return error;
    const int error = base_.link_at(from_at, from, to_at, to);
    if (error == 0) names_.push_back({Kind::kMade, absolute(to_at, to), "", ""});
    return error;
  }
  int unlink_at(int at, const std::string& path) override {
    const std::lock_guard lock(mutex_);
    if (const int error = enter(true)) return error;
    const std::string where = absolute(at, path);
    const std::string kept = keep(where);
    const int error = base_.unlink_at(at, path);
    if (error == 0) names_.push_back({Kind::kRemoved, where, "", kept});
    return error;
  }
  int mkdir_at(int at, const std::string& path, mode_t mode) override {
    const std::lock_guard lock(mutex_);
    if (const int error = enter(true)) return error;
    const int error = base_.mkdir_at(at, path, mode);
    if (error == 0) names_.push_back({Kind::kMadeDirectory, absolute(at, path), "", ""});
    return error;
  }
  int remove_directory_at(int at, const std::string& path) override {
    const std::lock_guard lock(mutex_);
    if (const int error = enter(true)) return error;
    const int error = base_.remove_directory_at(at, path);
    if (error == 0) names_.push_back({Kind::kRemovedDirectory, absolute(at, path), "", ""});
    return error;
  }
  int stat_at(int at, const std::string& path, bool follow, struct stat* info) override {
    if (const int error = refused()) return error;
    return base_.stat_at(at, path, follow, info);
  }
  int fstat(int fd, struct stat* info) override {
    if (const int error = refused()) return error;
    return base_.fstat(fd, info);
  }
  int read_link_at(int at, const std::string& path, std::string* target) override {
    if (const int error = refused()) return error;
    return base_.read_link_at(at, path, target);
  }
  int read_directory_at(int at, const std::string& directory,
                        const std::function<void(const char* name)>& visit) override {
    if (const int error = refused()) return error;
    return base_.read_directory_at(at, directory, visit);
  }
  int signal_process(pid_t pid, int signal) override {
    if (const int error = refused()) return error;
    return base_.signal_process(pid, signal);
  }
  int open_watch(int* fd) override {
    if (const int error = refused()) return error;
    return base_.open_watch(fd);
  }
  int add_watch(int fd, const std::string& directory, uint32_t events, int* watch) override {
    if (const int error = refused()) return error;
    return base_.add_watch(fd, directory, events, watch);
  }
  int lock_exclusive(int fd) override {
    if (const int error = refused()) return error;
    return base_.lock_exclusive(fd);
  }
  int wait_for_exclusive_lock(int fd) override {
    if (const int error = refused()) return error;
    return base_.wait_for_exclusive_lock(fd);
  }
  int set_record_lock(int fd) override {
    if (const int error = refused()) return error;
    return base_.set_record_lock(fd);
  }
  int probe_record_lock(int fd, bool* locked) override {
    if (const int error = refused()) return error;
    return base_.probe_record_lock(fd, locked);
  }

 private:
  enum class Kind { kMade, kMoved, kRemoved, kMadeDirectory, kRemovedDirectory };
  // A name changed since its directory was last flushed.
  struct NameChange {
    Kind kind;
    std::string path;  // made, removed; moved: the new name
    std::string from;  // moved: the old name
    std::string kept;  // removed or replaced: where the file is kept, or ""
  };
  // A file written since its last fsync: a descriptor of it, and its bytes then.
  struct UnsyncedFile {
    int fd;
    std::string synced;
  };

  static std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

  static std::string descriptor_path(int fd) {
    char target[PATH_MAX];
    const ssize_t size = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return size > 0 ? std::string(target, static_cast<std::size_t>(size)) : "";
  }

  // The path a call on (at, path) reaches, as it stands now.
  static std::string absolute(int at, const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    if (at != AT_FDCWD) return descriptor_path(at) + "/" + path;
    char here[PATH_MAX];
    return std::string(getcwd(here, sizeof here) != nullptr ? here : "") + "/" + path;
  }

  int refused() const {
    const std::lock_guard lock(mutex_);
    return cut() ? EIO : 0;
  }
  // Counts a call; EIO from the cut on.
  int enter(bool changes) {
    if (changes && !cut()) ++changes_;
    return cut() ? EIO : 0;
  }

  // Keeps the file at path (a hard link) should its removal be undone.
  std::string keep(const std::string& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return "";
    const std::string kept = keep_ + "/" + std::to_string(++kept_count_);
    return ::link(path.c_str(), kept.c_str()) == 0 ? kept : "";
  }

  void remember_content(int fd) {
    const int status_flags = ::fcntl(fd, F_GETFL);
    if (status_flags >= 0 && (status_flags & O_DSYNC) == O_DSYNC) return;
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || unsynced_files_.count({info.st_dev, info.st_ino}) != 0) {
      return;
    }
    UnsyncedFile file{::open(descriptor_path(fd).c_str(), O_RDWR | O_CLOEXEC), ""};
    if (file.fd < 0) return;
    char buffer[64 * 1024];
    for (off_t offset = 0;;) {
      const ssize_t got = ::pread(file.fd, buffer, sizeof buffer, offset);
      if (got <= 0) break;
      file.synced.append(buffer, static_cast<std::size_t>(got));
      offset += got;
    }
    unsynced_files_[{info.st_dev, info.st_ino}] = std::move(file);
  }

  int rename(int from_at, const std::string& from, int to_at, const std::string& to, bool replacing) {
    const std::lock_guard lock(mutex_);
    if (const int error = enter(true)) return error;
    const std::string old_name = absolute(from_at, from);
    const std::string new_name = absolute(to_at, to);
    const std::string kept = replacing ? keep(new_name) : "";
    const int error = replacing ? base_.rename_at(from_at, from, to_at, to)
                                : base_.rename_without_replacing_at(from_at, from, to_at, to);
    if (error == 0) names_.push_back({Kind::kMoved, new_name, old_name, kept});
    return error;
  }

  // A flushed directory keeps every change of a name in it.
  void synced_directory(const std::string& directory) {
    std::vector<NameChange> kept;
    for (NameChange& change : names_) {
      const bool in_it = parent_of(change.path) == directory || (!change.from.empty() && parent_of(change.from) == directory);
      if (!in_it) kept.push_back(std::move(change));
    }
    names_ = std::move(kept);
  }

  static void undo(const NameChange& change) {
    switch (change.kind) {
      case Kind::kMade:
        ::unlink(change.path.c_str());
        break;
      case Kind::kMoved:
        ::rename(change.path.c_str(), change.from.c_str());
        if (!change.kept.empty()) ::rename(change.kept.c_str(), change.path.c_str());
        break;
      case Kind::kRemoved:
        if (!change.kept.empty()) ::rename(change.kept.c_str(), change.path.c_str());
        break;
      case Kind::kMadeDirectory:
        ::rmdir(change.path.c_str());
        break;
      case Kind::kRemovedDirectory:
        ::mkdir(change.path.c_str(), 0700);
        break;
    }
  }

  const std::string keep_;
  FileSystem& base_;
  mutable std::mutex mutex_;
  int cut_at_ = 0;
  int changes_ = 0;
  int kept_count_ = 0;
  std::vector<NameChange> names_;
  std::map<std::pair<dev_t, ino_t>, UnsyncedFile> unsynced_files_;
};

}  // namespace vorn::queue

#endif  // VORN_TESTS_QUEUE_CRASHING_FILE_SYSTEM_H_
