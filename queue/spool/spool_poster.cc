/*
 * Turns a uid into a Poster, judging operator standing against the process's effective user.
 */
#include "queue/spool/spool_poster.h"

#include <pwd.h>
#include <unistd.h>

#include "queue/spool/team_spool.h"

namespace vorn::queue {

Poster spool_poster(uid_t uid) {
  Poster poster;
  poster.uid = uid;
  // Null can also mean a failed lookup, not just an unknown uid.
  if (const passwd* user = getpwuid(uid); user != nullptr) poster.name = user->pw_name;
  poster.is_operator = is_spool_operator(uid, geteuid());
  return poster;
}

}  // namespace vorn::queue
