// Small file helpers of the spool and its history, over the file-system seam.
#ifndef VORN_QUEUE_SPOOL_FILES_H_
#define VORN_QUEUE_SPOOL_FILES_H_

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "queue/spool/file_system.h"
#include "queue/status.h"

namespace vorn::queue {

// Why a file or directory that this user must control alone does not
// (a user other than this one and root owns it, or others can write it), or
// "". Of a team's spool, root's files of the posting group may be written
// by that group, and its sticky directories too (team_spool.h). The text
// names the path and ends "refused".
std::string unsafe_owner_or_mode(const std::string& path, const struct stat& info);

// "0755": the permission bits, for messages.
std::string mode_text(const struct stat& info);

// directory + "/" + name
std::string join_path(const std::string& directory, const std::string& name);

// Writes a whole small file (mode, 0600 unless given; never through a
// symbolic link), flushed to disk when flush; on failure the file is
// removed again and the status says "cannot write <path>".
Status write_file(FileSystem& fs, const std::string& path, const void* data, std::size_t size,
                  bool flush, mode_t mode = 0600);
// The same for a file that must be new: where the name is taken already
// (on a team's spool, by another member's file, say), *taken is set and
// nothing is written or removed.
Status write_new_file(FileSystem& fs, const std::string& path, const void* data, std::size_t size,
                      bool flush, mode_t mode, bool* taken);

// Takes flock(LOCK_EX) on fd, trying again for at most patience while
// another holds it; kWaitWithoutLimit waits as long as it takes. Returns 0,
// EWOULDBLOCK when the lock stayed busy, or another errno value. So a
// process stopped while it holds a lock stalls no one for ever.
inline constexpr std::chrono::milliseconds kWaitWithoutLimit = std::chrono::milliseconds::max();
int lock_within(FileSystem& fs, int fd, std::chrono::milliseconds patience);

// Flushes a directory, so that names made or moved in it survive a crash.
Status sync_directory(FileSystem& fs, const std::string& directory);

// Renames from to `to`, refusing (EEXIST) to replace a name already there:
// two posts must never become one. Returns 0 or the errno value.
int rename_without_replacing(FileSystem& fs, const std::string& from, const std::string& to);

// The names in directory but "." and "..", sorted. On failure *names holds
// those read before it.
Status sorted_names(FileSystem& fs, const std::string& directory, std::vector<std::string>* names);

// Names held compactly, for a listing of any depth: their bytes one after
// another in blocks, so that 100,000 element names take some 4 MB, not 7.
class NameList {
 public:
  void add(std::string_view name);
  void sort();
  std::size_t size() const { return names_.size(); }
  std::string_view operator[](std::size_t index) const { return names_[index]; }
  auto begin() const { return names_.begin(); }
  auto end() const { return names_.end(); }

 private:
  static constexpr std::size_t kBlockBytes = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = kBlockBytes;  // of the last block
  std::vector<std::string_view> names_;
};

// The same into a NameList.
Status sorted_names(FileSystem& fs, const std::string& directory, NameList* names);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_FILES_H_
