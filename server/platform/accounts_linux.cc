#include "server/platform/accounts_linux.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vorn::server {

// Why the thread's filesystem ids: a job log must be opened, and a job's
// directory entered, exactly as its poster could, and the server runs on
// one thread. The kernel checks file calls by the filesystem ids and the
// groups, and drops the capabilities that pass over permissions while the
// filesystem uid is not root's, so the checks are the user's own. A helper
// process per line would cost a process per log line; the job's own child
// (made with CLONE_VM) may make no library call that allocates, so it could
// neither look up the user nor open the log with the appender. setgroups
// goes to the kernel directly: the library's own call would change every
// thread's, and these rights are this thread's alone; the server takes its
// own back before it makes a job's child, which copies the thread's.

namespace {

constexpr std::size_t kFirstBufferSize = 4096;
constexpr std::size_t kLargestBufferSize = 1 << 20;
constexpr int kFirstGroupCount = 16;

std::vector<gid_t> groups_of(const char* name, gid_t primary) {
  int count = kFirstGroupCount;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  while (getgrouplist(name, primary, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count) * 2);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

JobUser user_from(const passwd& entry) {
  JobUser user;
  user.name = entry.pw_name;
  user.uid = entry.pw_uid;
  user.gid = entry.pw_gid;
  user.groups = groups_of(entry.pw_name, entry.pw_gid);
  user.home = entry.pw_dir != nullptr ? entry.pw_dir : "";
  user.shell = entry.pw_shell != nullptr && entry.pw_shell[0] != '\0' ? entry.pw_shell : "/bin/sh";
  return user;
}

// look_up is getpwuid_r or getpwnam_r bound to its key.
template <typename LookUp>
std::optional<JobUser> find_entry(LookUp look_up) {
  std::vector<char> buffer(kFirstBufferSize);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = look_up(&entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < kLargestBufferSize) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    return user_from(entry);
  }
}

bool set_thread_groups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

// setfsuid and setfsgid say nothing of a failure but give the id in force
// when asked for an impossible one.
bool set_filesystem_ids(uid_t uid, gid_t gid) {
  setfsgid(gid);
  setfsuid(uid);
  const bool taken = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == gid &&
                     static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid;
  if (!taken) errno = EPERM;
  return taken;
}

std::vector<gid_t> own_groups() {
  std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
  const int count = getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  return groups;
}

}  // namespace

uid_t LinuxAccountService::server_uid() const { return geteuid(); }

std::optional<JobUser> LinuxAccountService::find_user(uid_t uid) {
  return find_entry([uid](passwd* entry, char* buffer, std::size_t size, passwd** found) {
    return getpwuid_r(uid, entry, buffer, size, found);
  });
}

std::optional<JobUser> LinuxAccountService::find_user(const std::string& name) {
  return find_entry([&name](passwd* entry, char* buffer, std::size_t size, passwd** found) {
    return getpwnam_r(name.c_str(), entry, buffer, size, found);
  });
}

LinuxAccountService::LinuxAccountService() : server_groups_(own_groups()) {}

bool LinuxAccountService::act_as(const JobUser* user) {
  if (user == nullptr) {
    const bool back = set_filesystem_ids(geteuid(), getegid());
    return set_thread_groups(server_groups_) && back;
  }
  if (!set_thread_groups(user->groups) || !set_filesystem_ids(user->uid, user->gid)) {
    const int error_number = errno;
    act_as(nullptr);
    errno = error_number;
    return false;
  }
  return true;
}

}  // namespace vorn::server
