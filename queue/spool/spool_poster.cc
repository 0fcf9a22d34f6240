#include "queue/spool/spool_poster.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

namespace {

// Whether the user is in the group, as its primary group or one it is
// listed in: a look at that one group, not at every group of the system
// (as a login's list of groups would take).
bool is_member(const std::string& user, gid_t primary, const char* group_name) {
  const group* entry = getgrnam(group_name);
  if (entry == nullptr) return false;
  if (entry->gr_gid == primary) return true;
  for (char** member = entry->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (user == *member) return true;
  }
  return false;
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
