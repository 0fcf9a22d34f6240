#include "queue/spool/team_spool.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vorn::queue {

namespace {

constexpr std::size_t kEntryBuffer = 16384;

std::optional<gid_t> look_up_group(const char* name) {
  std::vector<char> buffer(kEntryBuffer);
  struct group entry{};
  struct group* found = nullptr;
  if (getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->gr_gid;
}

// A post checks a team's spool area by area, and each check asks for the
// group: a name is looked up once a second at most, so that a running
// server still sees a group made or changed within that second.
std::optional<gid_t> group_named(const char* variable, const char* fallback) {
  const char* name = std::getenv(variable);
  if (name == nullptr) name = fallback;
  if (*name == '\0') return std::nullopt;
  struct Known {
    std::optional<gid_t> group;
    std::chrono::steady_clock::time_point when;
  };
  static std::mutex lock;
  static std::map<std::string, Known> known;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> guard(lock);
  const auto found = known.find(name);
  if (found != known.end() && now - found->second.when < std::chrono::seconds(1)) return found->second.group;
  return (known[name] = {look_up_group(name), now}).group;
}

std::optional<gid_t> operators_group() { return group_named("VORND_OPERATORS_GROUP", "vornd-operators"); }

}  // namespace

std::optional<gid_t> posting_group() { return group_named("VORND_POSTING_GROUP", "vornd"); }

bool user_in_group(uid_t uid, gid_t group) {
  std::vector<char> user_buffer(kEntryBuffer);
  passwd user{};
  passwd* found_user = nullptr;
  if (getpwuid_r(uid, &user, user_buffer.data(), user_buffer.size(), &found_user) != 0 || found_user == nullptr) {
    return false;
  }
  if (found_user->pw_gid == group) return true;
  // The group's own member list, not getgrouplist: that asks every source
  // of groups in turn, and one loaded into a static program can crash it.
  std::vector<char> group_buffer(kEntryBuffer);
  struct group entry{};
  struct group* found = nullptr;
  if (getgrgid_r(group, &entry, group_buffer.data(), group_buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  for (char** member = found->gr_mem; *member != nullptr; ++member) {
    if (std::strcmp(*member, found_user->pw_name) == 0) return true;
  }
  return false;
}

std::string user_name(uid_t uid) {
  // A listing asks for every element's poster, from several threads: the
  // few names of a queue are looked up once each.
  static std::mutex lock;
  static std::map<uid_t, std::string> known;
  std::lock_guard<std::mutex> guard(lock);
  if (const auto found = known.find(uid); found != known.end()) return found->second;
  std::vector<char> buffer(kEntryBuffer);
  passwd entry{};
  passwd* found = nullptr;
  const bool named = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
  return known[uid] = named ? found->pw_name : std::to_string(uid);
}

bool is_spool_operator(uid_t uid, uid_t server_user) {
  if (uid == 0 || uid == server_user) return true;
  const std::optional<gid_t> operators = operators_group();
  return operators && user_in_group(uid, *operators);
}

std::string others_request_refusal(const std::string& id, const std::string& poster, const std::string& verb) {
  return id + " was posted by " + poster + ": only its poster or an operator may " + verb + " it";
}

bool may_post_to_team(uid_t uid) {
  if (uid == 0) return true;
  const std::optional<gid_t> posting = posting_group();
  return posting && user_in_group(uid, *posting);
}

bool is_team_owned(const struct stat& info) {
  if (info.st_uid != 0) return false;
  const std::optional<gid_t> posting = posting_group();
  return posting && info.st_gid == *posting;
}

int give_to_team(int fd, mode_t mode) {
  const std::optional<gid_t> posting = posting_group();
  // Without the group only root posts: the file stays root's alone.
  if (fchown(fd, 0, posting.value_or(0)) != 0) return errno;
  if (fchmod(fd, posting ? mode : (mode & 07700)) != 0) return errno;
  return 0;
}

Status share_with_team(FileSystem& fs, const std::string& path, mode_t mode) {
  int fd = -1;
  int error_number = fs.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &fd);
  if (error_number == 0) {
    error_number = give_to_team(fd, mode);
    fs.close(fd);
  }
  if (error_number != 0) return status_from_errno("cannot share", path, error_number);
  return {};
}

}  // namespace vorn::queue
