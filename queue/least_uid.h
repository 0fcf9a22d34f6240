// The least uid whose jobs a server run as root runs: the accounts below
// are the system's own. The server's setting, which a team's spool also
// publishes for its posters (spool_permissions.h).
#ifndef VORN_QUEUE_LEAST_UID_H_
#define VORN_QUEUE_LEAST_UID_H_

#include <sys/types.h>

namespace vorn::queue {

inline constexpr uid_t kDefaultLeastUid = 1000;
inline constexpr char kLeastUidVariable[] = "VORND_LEAST_UID";

// The uid in text, whole: a number 0 to 4294967294. False for anything
// else (a cut one would let system accounts run jobs).
bool parse_least_uid(const char* text, uid_t* uid);

// $VORND_LEAST_UID, or kDefaultLeastUid when it is unset or no uid (a
// server refuses to start on such a setting).
uid_t least_uid_setting();

}  // namespace vorn::queue

#endif  // VORN_QUEUE_LEAST_UID_H_
