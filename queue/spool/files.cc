/*
 * Holds the file rules the spool relies on: who may own or write a path, how files are created
 * whole, how a lock is waited for and how names are listed. Every file operation goes through the
 * FileSystem passed in, and its errno value is returned as it is or turned into a Status that
 * names the path. The two write functions share write_created and differ in whether an existing
 * name is emptied or refused. Nothing is kept between calls except in a caller's NameList.
 */
#include "queue/spool/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "queue/spool/team_spool.h"

namespace vorn::queue {

namespace {

// A team's spool lets its posting group write the files posters share and
// the posting areas, which are sticky: a member can add names there but
// not move or remove another's.
bool writable_by_team(const struct stat& info) {
  if ((info.st_mode & S_IWOTH) != 0 || !is_team_owned(info)) return false;
  // Of files the team owns, a regular one of mode 0660 and a directory of 01770 pass; a directory
  // of 0770 does not, for without the sticky bit members could remove each other's names.
  return S_ISREG(info.st_mode) || (S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0);
}

}  // namespace

std::string unsafe_owner_or_mode(const std::string& path, const struct stat& info) {
  // Root could change anything anyway: what it owns is trusted (a team's spool is root's).
  if (info.st_uid != geteuid() && info.st_uid != 0) {
    return path + " belongs to user " + std::to_string(info.st_uid) + ", not to this user (" +
           std::to_string(geteuid()) + "): refused";
  }
  // Mode 0640 passes by itself, 0660 needs writable_by_team, and 0666 is refused whoever owns the
  // file.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !writable_by_team(info)) {
    return path + " can be written by other users (mode " + mode_text(info) + "): refused";
  }
  return "";
}

int lock_within(FileSystem& fs, int fd, std::chrono::milliseconds patience) {
  // Handled first, because adding milliseconds::max() to the clock's time would overflow.
  if (patience == kWaitWithoutLimit) return fs.wait_for_exclusive_lock(fd);
  constexpr std::chrono::milliseconds kRetryPause{5};
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const int error_number = fs.lock_exclusive(fd);
    // The clock is looked at after the try, so a patience of 0 still makes one. With 12 ms the
    // tries come at about 0, 5, 10 and 15 ms, and the last one's answer is returned.
    if (error_number != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return error_number;
    std::this_thread::sleep_for(kRetryPause);
  }
}

std::string mode_text(const struct stat& info) {
  char mode[8];
  // The mask drops the file type: a directory's 041777 becomes "1777", which with its closing zero
  // fits the buffer.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return mode;
}

std::string join_path(const std::string& directory, const std::string& name) {
  return directory + "/" + name;
}

Status sync_directory(FileSystem& fs, const std::string& directory) {
  int fd = -1;
  int error_number = fs.open(directory, O_RDONLY | O_DIRECTORY, 0, &fd);
  if (error_number != 0) return status_from_errno("cannot open", directory, error_number);
  error_number = fs.fsync(fd);
  fs.close(fd);
  if (error_number != 0) return status_from_errno("cannot flush", directory, error_number);
  return {};
}

namespace {

// flags chooses between O_TRUNC and O_EXCL. With a null taken, an existing name that stops the
// open is an ordinary error.
Status write_created(FileSystem& fs, const std::string& path, int flags, const void* data, std::size_t size,
                     bool flush, mode_t mode, bool* taken) {
  int fd = -1;
  int error_number = fs.open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | flags, mode, &fd);
  if (error_number == EEXIST && taken != nullptr) {
    *taken = true;
    return {};
  }
  if (error_number != 0) return status_from_errno("cannot create", path, error_number);
  error_number = fs.write(fd, data, size);
  if (error_number == 0 && flush) error_number = fs.fsync(fd);
  // Closed whatever happened before. Some file systems report a failed write only here, so this
  // error counts too, but an earlier one is kept as the cause.
  const int close_error = fs.close(fd);
  if (error_number == 0) error_number = close_error;
  if (error_number != 0) {
    fs.unlink(path);
    return status_from_errno("cannot write", path, error_number);
  }
  return {};
}

}  // namespace

Status write_file(FileSystem& fs, const std::string& path, const void* data, std::size_t size,
                  bool flush, mode_t mode) {
  return write_created(fs, path, O_TRUNC, data, size, flush, mode, nullptr);
}

Status write_new_file(FileSystem& fs, const std::string& path, const void* data, std::size_t size,
                      bool flush, mode_t mode, bool* taken) {
  *taken = false;
  // O_EXCL makes the check and the creation one step, so of two processes creating the same name
  // just one gets it.
  return write_created(fs, path, O_EXCL, data, size, flush, mode, taken);
}

int rename_without_replacing(FileSystem& fs, const std::string& from, const std::string& to) {
  const int error_number = fs.rename_without_replacing(from, to);
  if (error_number != EINVAL && error_number != ENOSYS) return error_number;
  // A file system without the flag: link() refuses an existing name too.
  if (const int link_error = fs.link(from, to); link_error != 0) return link_error;
  // The new name is there before the old one goes, so a stop in between leaves the file under both
  // names, not under neither.
  fs.unlink(from);
  return 0;
}

Status sorted_names(FileSystem& fs, const std::string& directory, std::vector<std::string>* names) {
  names->clear();
  const int error_number =
      fs.read_directory(directory, [names](const char* name) { names->emplace_back(name); });
  // Sorted before the error is looked at, so a partial list is in order too. The order is by
  // bytes: "10" comes before "9".
  std::sort(names->begin(), names->end());
  if (error_number != 0) return status_from_errno("cannot read", directory, error_number);
  return {};
}

void NameList::add(std::string_view name) {
  // A name longer than a block (no file system allows one) gets a block of its own.
  if (used_ + name.size() > kBlockBytes) {
    // With 65,530 bytes used, a name of 10 does not fit in 65,536 and starts a new block. Full
    // blocks are never moved or grown, so the views in names_ stay valid.
    blocks_.push_back(std::make_unique<char[]>(std::max(kBlockBytes, name.size())));
    used_ = 0;
  }
  char* place = blocks_.back().get() + used_;
  std::copy(name.begin(), name.end(), place);
  used_ += name.size();
  names_.emplace_back(place, name.size());
}

// Only the views change places; the bytes stay where add put them.
void NameList::sort() { std::sort(names_.begin(), names_.end()); }

Status sorted_names(FileSystem& fs, const std::string& directory, NameList* names) {
  *names = NameList{};
  const int error_number = fs.read_directory(directory, [names](const char* name) { names->add(name); });
  names->sort();
  if (error_number != 0) return status_from_errno("cannot read", directory, error_number);
  return {};
}

}  // namespace vorn::queue
