#include "queue/spool/spool_permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "queue/spool/team_spool.h"

namespace {

// The highest class a poster that is no operator may ask for.
constexpr int32_t kRegularClass = 2;

}  // namespace

Status SpoolPermissions::load(FileSystem& fs, const std::string& queue_directory) {
  struct stat info{};
  if (const int error_number = fs.stat(queue_directory, &info); error_number != 0) {
    return status_from_errno("cannot examine", queue_directory, error_number);
  }
  user_ = geteuid();
  owner_ = info.st_uid;
  team_ = is_team_owned(info);
  operator_ = is_spool_operator(user_, owner_);
  return {};
}

Status SpoolPermissions::may_act_on(const std::string& id, const std::string& poster, const char* verb) const {
  if (operator_ || poster.empty() || poster == user_name(user_)) return {};
  return {kErrorNotPermitted, id + " was posted by " + poster + ": only its poster or an operator may " + verb + " it"};
}

Status SpoolPermissions::may_hold(const char* verb) const {
  if (operator_) return {};
  return {kErrorNotPermitted, "only an operator (root, or a member of the operators' group) may " +
                                  std::string(verb) + " this queue"};
}

Status SpoolPermissions::may_post(const JobRequest& request) const {
  int32_t priority_class = 0;
  std::memcpy(&priority_class, reinterpret_cast<const char*>(&request) + offsetof(JobRequest, priority_class),
              sizeof priority_class);
  const bool special = is_special_command(request);
  if (!operator_ && special) return {kErrorNotPermitted, "only an operator may post a special command"};
  if (!operator_ && priority_class > kRegularClass) {
    return {kErrorNotPermitted, "only an operator may post at a class above REGULAR (2)"};
  }
  // Root runs each job of a team as its poster, never as root or a system account.
  if (!team_ || special) return {};
  if (user_ == 0) return {kErrorNotPermitted, "a team's queue runs no job as root: post it as its user"};
  if (user_ < kLeastPosterUid) {
    return {kErrorNotPermitted, "a team's queue runs no job of a system account (uid " + std::to_string(user_) +
                                    ", below " + std::to_string(kLeastPosterUid) + ")"};
  }
  return {};
}
