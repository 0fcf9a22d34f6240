#include "queue/spool/spool_poster.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Whether the user is in the group, as its primary group or one it is
// listed in: the groups it would get at a login.
// Both names are copies: each look-up may reuse the last one's buffer.
bool is_member(const std::string& user, gid_t primary, const char* group_name) {
  const group* entry = getgrnam(group_name);
  if (entry == nullptr) return false;
  const gid_t wanted = entry->gr_gid;
  int count = 16;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  while (getgrouplist(user.c_str(), primary, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count) * 2);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<std::size_t>(count));
  return std::find(groups.begin(), groups.end(), wanted) != groups.end();
}

}  // namespace

Poster spool_poster(uid_t uid) {
  Poster poster;
  poster.uid = uid;
  poster.is_operator = uid == 0 || uid == geteuid();
  if (const passwd* user = getpwuid(uid); user != nullptr) {
    poster.name = user->pw_name;
    const gid_t primary = user->pw_gid;
    poster.is_operator = poster.is_operator || is_member(poster.name, primary, kSpoolOperatorsGroup);
  }
  return poster;
}
