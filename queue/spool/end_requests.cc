#include "queue/spool/end_requests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "queue/spool/files.h"
#include "queue/spool/spool.h"
#include "queue/spool/spool_layout.h"
#include "queue/spool/team_spool.h"

namespace vorn::queue {

Status ask_for_end(const std::string& queue_directory, const std::string& id, FileSystem& fs) {
  const std::string path = join_path(area_path(queue_directory, SpoolArea::kEndRequests), id);
  int fd = -1;
  const int error_number = fs.open(path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600, &fd);
  if (error_number != 0) return status_from_errno("cannot create", path, error_number);
  fs.close(fd);
  return {};
}

namespace {

// Whether the user may ask for the end of request id: an operator, or its
// poster (the owner of its element in an area a server holds it in or
// takes it from).
bool may_end(FileSystem& fs, const std::string& queue_directory, const std::string& id, uid_t asker) {
  if (is_spool_operator(asker, geteuid())) return true;
  for (SpoolArea area : {SpoolArea::kTaken, SpoolArea::kStarted, SpoolArea::kWaiting}) {
    for (const std::string& name : names_for_request(id)) {
      struct stat info{};
      if (fs.lstat(join_path(area_path(queue_directory, area), name), &info) == 0) return info.st_uid == asker;
    }
  }
  return false;
}

}  // namespace

bool end_is_asked(const std::string& queue_directory, const std::string& id, FileSystem& fs) {
  struct stat info{};
  if (fs.lstat(join_path(area_path(queue_directory, SpoolArea::kEndRequests), id), &info) != 0) return false;
  if (may_end(fs, queue_directory, id, info.st_uid)) return true;
  // Another member's ask (a team's cancel/ is theirs to write) is none, and
  // would stand in the way of the poster's own: it goes.
  forget_end_request(queue_directory, id, fs);
  return false;
}

// An ask left behind names a request that is gone: nothing acts on it, and
// the next server's start removes it.
void forget_end_request(const std::string& queue_directory, const std::string& id, FileSystem& fs) {
  static_cast<void>(remove_element(queue_directory, id, SpoolArea::kEndRequests, fs));
}

void remove_stale_end_requests(const std::string& queue_directory, FileSystem& fs) {
  std::vector<std::string> ids;
  // Those not read stay: an ask of a request that is gone is never acted on.
  static_cast<void>(area_names(queue_directory, SpoolArea::kEndRequests, &ids, fs));
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  const std::string started = area_path(queue_directory, SpoolArea::kStarted);
  for (const std::string& id : ids) {
    const std::vector<std::string> names = names_for_request(id);
    struct stat info{};
    const bool stays = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return fs.lstat(join_path(waiting, name), &info) == 0 || fs.lstat(join_path(started, name), &info) == 0;
    });
    if (!stays) forget_end_request(queue_directory, id, fs);
  }
}

}  // namespace vorn::queue
