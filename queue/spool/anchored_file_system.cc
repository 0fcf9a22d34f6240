/*
 * Holds one checked directory open and sends calls on paths below it through that descriptor.
 * anchor() sets the descriptor and the directory's path together, release() clears both, and
 * place() reads them to translate the (at, path) of each call before the base gets it. With
 * nothing held, place() changes nothing.
 */
#include "queue/spool/anchored_file_system.h"

#include "queue/spool/files.h"

namespace vorn::queue {

Status AnchoredFileSystem::anchor(const std::string& directory) {
  // Letting go first means that a failed anchor leaves nothing held, not even the directory held
  // before.
  release();
  int fd = -1;
  if (const int error_number = base_.open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, &fd);
      error_number != 0) {
    return status_from_errno("cannot open", directory, error_number);
  }
  struct stat info{};
  // The check looks at the open descriptor, not the path again, so the directory judged is the
  // very one that will be held, even if its name is replaced meanwhile.
  const std::string fault =
      base_.fstat(fd, &info) != 0 ? directory + " cannot be examined" : unsafe_owner_or_mode(directory, info);
  if (!fault.empty()) {
    base_.close(fd);
    return {kErrorAccessDenied, fault};
  }
  fd_ = fd;
  directory_ = directory;
  return {};
}

void AnchoredFileSystem::release() {
  if (fd_ >= 0) base_.close(fd_);
  fd_ = -1;
  directory_.clear();
}

AnchoredFileSystem::Place AnchoredFileSystem::place(int at, const std::string& path) const {
  // The held directory's path is absolute, and so is every path below it.
  if (fd_ < 0 || !path.starts_with(directory_)) return {at, path};
  // The held directory itself becomes ".", as an empty path would not name it.
  if (path.size() == directory_.size()) return {fd_, "."};
  // A shared prefix is not enough: with /var/q held, /var/q2/x starts the same but lies outside,
  // while /var/q/a/b goes on as a/b.
  if (path[directory_.size()] != '/') return {at, path};
  return {fd_, path.substr(directory_.size() + 1)};
}

int AnchoredFileSystem::open_at(int at, const std::string& path, int flags, mode_t mode, int* fd) {
  const Place p = place(at, path);
  return base_.open_at(p.at, p.path, flags, mode, fd);
}

int AnchoredFileSystem::rename_at(int from_at, const std::string& from, int to_at, const std::string& to) {
  // Each end is placed by itself, so a file can move between the held directory and a path outside
  // it.
  const Place source = place(from_at, from);
  const Place target = place(to_at, to);
  return base_.rename_at(source.at, source.path, target.at, target.path);
}

int AnchoredFileSystem::rename_without_replacing_at(int from_at, const std::string& from, int to_at,
                                                    const std::string& to) {
  const Place source = place(from_at, from);
  const Place target = place(to_at, to);
  return base_.rename_without_replacing_at(source.at, source.path, target.at, target.path);
}

int AnchoredFileSystem::link_at(int from_at, const std::string& from, int to_at, const std::string& to) {
  const Place source = place(from_at, from);
  const Place target = place(to_at, to);
  return base_.link_at(source.at, source.path, target.at, target.path);
}

int AnchoredFileSystem::unlink_at(int at, const std::string& path) {
  const Place p = place(at, path);
  return base_.unlink_at(p.at, p.path);
}

int AnchoredFileSystem::remove_directory_at(int at, const std::string& path) {
  const Place p = place(at, path);
  return base_.remove_directory_at(p.at, p.path);
}

int AnchoredFileSystem::mkdir_at(int at, const std::string& path, mode_t mode) {
  const Place p = place(at, path);
  return base_.mkdir_at(p.at, p.path, mode);
}

int AnchoredFileSystem::stat_at(int at, const std::string& path, bool follow, struct stat* info) {
  const Place p = place(at, path);
  return base_.stat_at(p.at, p.path, follow, info);
}

int AnchoredFileSystem::add_watch(int fd, const std::string& directory, uint32_t events, int* watch) {
  const Place p = place(AT_FDCWD, directory);
  // AT_FDCWD here means the path was left as it stands, since a held descriptor is never negative.
  if (p.at == AT_FDCWD) return base_.add_watch(fd, p.path, events, watch);
  // inotify takes a path and no directory descriptor, so the path leads through the descriptor's
  // entry in /proc: with 7 held, a/b below it is watched as /proc/self/fd/7/a/b. This needs /proc
  // mounted.
  return base_.add_watch(fd, "/proc/self/fd/" + std::to_string(p.at) + "/" + p.path,
                         events, watch);
}

int AnchoredFileSystem::read_link_at(int at, const std::string& path, std::string* target) {
  const Place p = place(at, path);
  return base_.read_link_at(p.at, p.path, target);
}

int AnchoredFileSystem::read_directory_at(int at, const std::string& directory,
                                          const std::function<void(const char* name)>& visit) {
  const Place p = place(at, directory);
  return base_.read_directory_at(p.at, p.path, visit);
}

}  // namespace vorn::queue
