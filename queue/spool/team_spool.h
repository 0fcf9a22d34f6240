// A team's spool: one that root keeps for the members of a posting group,
// each posting as itself. Its spool directory belonging to root and to the
// posting group marks it (root makes the system spool so). Its posting
// areas are the group's to write and sticky, so that the kernel keeps each
// member's files that member's own; everything else is root's, readable by
// the group (spool.cc's top describes the layout).
#ifndef VORN_QUEUE_SPOOL_TEAM_SPOOL_H_
#define VORN_QUEUE_SPOOL_TEAM_SPOOL_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "queue/spool/file_system.h"
#include "queue/status.h"

namespace vorn::queue {

// The spool root uses when VORND_SPOOL does not name one.
inline constexpr char kSystemSpool[] = "/var/spool/vornd";

// The group whose members may post: $VORND_POSTING_GROUP, else "vornd";
// nullopt when no such group exists (then only root posts).
std::optional<gid_t> posting_group();

// Whether the user is in the group, as its primary group or a member.
bool user_in_group(uid_t uid, gid_t group);

// The user's name, or its number when the password database has none.
std::string user_name(uid_t uid);

// Who may act on every request of a spool and alone hold it: root, the
// user of its server (server_user), and members of $VORND_OPERATORS_GROUP
// (else "vornd-operators").
bool is_spool_operator(uid_t uid, uid_t server_user);

// Why a user who is neither the request's poster nor an operator may not
// `verb` it: "<id> was posted by <poster>: only its poster or an operator
// may <verb> it".
std::string others_request_refusal(const std::string& id, const std::string& poster, const std::string& verb);

// Whether root may accept a request of this user's: root's own, or a
// member of the posting group's.
bool may_post_to_team(uid_t uid);

// Whether the file or directory with stat's info belongs to a team's
// spool: root's, of the posting group.
bool is_team_owned(const struct stat& info);

// Gives the directory or file open at fd to root and the posting group
// with the mode. Returns 0 or the errno value.
int give_to_team(int fd, mode_t mode);
// The same for the one at path, never through a symbolic link.
Status share_with_team(FileSystem& fs, const std::string& path, mode_t mode);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_TEAM_SPOOL_H_
