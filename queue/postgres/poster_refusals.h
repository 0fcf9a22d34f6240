// What a server run as root tells the database of the roles it will not
// run: each role that may post but whose local user of the same name is
// missing, root, or a system account, with the line that refuses its post
// (vornd.servers.poster_refusals, which post_request reads), so that such
// a post is refused at once instead of accepted and set aside later.
#ifndef VORN_QUEUE_POSTGRES_POSTER_REFUSALS_H_
#define VORN_QUEUE_POSTGRES_POSTER_REFUSALS_H_

#include <sys/types.h>

#include <map>
#include <string>

#include "queue/postgres/connection.h"
#include "queue/status.h"

namespace vorn::queue {

// A role's name, and the line that refuses its posts.
using PosterRefusals = std::map<std::string, std::string>;

// Of the roles that may log in and post (the session's own aside, whose
// requests the server runs as itself), those whose local user a server
// run as root with least_uid would not run as, each with why. A role whose
// account cannot be looked up (the password database failing) is left out:
// its posts are judged when taken, as before.
Status find_poster_refusals(PgConnection& connection, uid_t least_uid, PosterRefusals* refusals);

// Puts refusals in queue's row of vornd.servers, for the posts to come.
Status publish_poster_refusals(PgConnection& connection, int queue, const PosterRefusals& refusals);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_POSTGRES_POSTER_REFUSALS_H_
