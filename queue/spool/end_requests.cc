#include "queue/spool/end_requests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <vector>

#include "queue/spool/files.h"
#include "queue/spool/spool.h"
#include "queue/spool/spool_layout.h"
#include "queue/spool/team_spool.h"

namespace vorn::queue {

namespace {

// A member's ask on a team's spool has a name of its own,
// "<id>.<uid>.<random>", which no other member can guess and make first,
// as one could make cancel/<id> first and stand in the poster's way. The
// server goes by the ask's owner, never by the uid in its name.
std::string team_ask_name(const std::string& id) {
  std::random_device random;
  const uint64_t draw = (static_cast<uint64_t>(random()) << 32) | random();
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "%016" PRIx64, draw);
  return id + "." + std::to_string(geteuid()) + "." + suffix;
}

// Draws of a team's ask name at most: one taken is a lucky guess, several
// in a row are no chance.
constexpr int kMostAskNames = 4;

// The request an ask's name is for: the id alone (a private spool's, and
// earlier releases'), or the id before a team ask's ".<uid>.<random>".
std::string asked_id(const std::string& name) { return name.substr(0, name.find('.')); }

// The names of the asks for request id's end.
std::vector<std::string> asks_of(const std::string& queue_directory, const std::string& id, FileSystem& fs) {
  std::vector<std::string> names;
  // An area that cannot be read holds no ask that can be acted on.
  static_cast<void>(area_names(queue_directory, SpoolArea::kEndRequests, &names, fs));
  std::erase_if(names, [&id](const std::string& name) { return asked_id(name) != id; });
  return names;
}

}  // namespace

Status ask_for_end(const std::string& queue_directory, const std::string& id, FileSystem& fs) {
  const std::string area = area_path(queue_directory, SpoolArea::kEndRequests);
  struct stat info{};
  if (fs.stat(queue_directory, &info) != 0 || !is_team_owned(info)) {
    const std::string path = join_path(area, id);
    int fd = -1;
    const int error_number = fs.open(path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600, &fd);
    if (error_number != 0) return status_from_errno("cannot create", path, error_number);
    fs.close(fd);
    return {};
  }
  for (int draw = 0; draw < kMostAskNames; ++draw) {
    bool taken = false;
    const Status status = write_new_file(fs, join_path(area, team_ask_name(id)), "", 0, false, 0600, &taken);
    if (!taken) return status;
  }
  return {kErrorWriteFault, "cannot ask for the end of " + id + " in " + area + ": every name drawn was taken"};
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
  bool asked = false;
  const std::string area = area_path(queue_directory, SpoolArea::kEndRequests);
  for (const std::string& name : asks_of(queue_directory, id, fs)) {
    struct stat info{};
    if (fs.lstat(join_path(area, name), &info) != 0) continue;
    if (may_end(fs, queue_directory, id, info.st_uid)) {
      asked = true;
      continue;
    }
    // Another member's ask (a team's cancel/ is theirs to write) is none:
    // it goes.
    static_cast<void>(remove_element(queue_directory, name, SpoolArea::kEndRequests, fs));
  }
  return asked;
}

// An ask left behind names a request that is gone: nothing acts on it, and
// the next server's start removes it.
void forget_end_request(const std::string& queue_directory, const std::string& id, FileSystem& fs) {
  for (const std::string& name : asks_of(queue_directory, id, fs)) {
    static_cast<void>(remove_element(queue_directory, name, SpoolArea::kEndRequests, fs));
  }
}

void remove_stale_end_requests(const std::string& queue_directory, FileSystem& fs) {
  std::vector<std::string> names;
  // Those not read stay: an ask of a request that is gone is never acted on.
  static_cast<void>(area_names(queue_directory, SpoolArea::kEndRequests, &names, fs));
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  const std::string started = area_path(queue_directory, SpoolArea::kStarted);
  std::map<std::string, bool> stays;  // by request id, each looked for once
  for (const std::string& name : names) {
    const std::string id = asked_id(name);
    if (!stays.contains(id)) {
      const std::vector<std::string> elements = names_for_request(id);
      struct stat info{};
      stays[id] = std::any_of(elements.begin(), elements.end(), [&](const std::string& element) {
        return fs.lstat(join_path(waiting, element), &info) == 0 || fs.lstat(join_path(started, element), &info) == 0;
      });
    }
    if (!stays[id]) static_cast<void>(remove_element(queue_directory, name, SpoolArea::kEndRequests, fs));
  }
}

}  // namespace vorn::queue
