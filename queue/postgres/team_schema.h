// The parts of the database layout that let many roles share the queues
// (team_schema.cc describes them): the group roles, their grants, the
// rows each role may see and change, and the functions that act for a
// poster after checking who it is.
#ifndef VORN_QUEUE_POSTGRES_TEAM_SCHEMA_H_
#define VORN_QUEUE_POSTGRES_TEAM_SCHEMA_H_

#include <string>
#include <vector>

#include "queue/postgres/connection.h"
#include "queue/status.h"

namespace vorn::queue {

// The group roles an administrator grants: GRANT vornd_posters TO alice.
inline constexpr const char* kPostersRole = "vornd_posters";
inline constexpr const char* kOperatorsRole = "vornd_operators";
inline constexpr const char* kServersRole = "vornd_servers";

// Makes what is missing of the team's parts, inside create_schema's
// transaction, and grants the group roles their rights when this role owns
// the schema. What it could not do for want of rights (make the roles,
// keep posters from the queues' locks) is a line each in *warnings,
// saying what to run; the queues work for their owner all the same.
Status create_team_parts(PgConnection& connection, std::vector<std::string>* warnings);

// Records that this session serves queue `queue` (its role, its process in
// the database, whether it runs each poster's requests as that poster, and
// the server's bound on each poster's waiting requests, which the database
// holds its posters to), so that a client can tell a server's lock from
// anybody else's.
Status claim_queue(PgConnection& connection, int queue, bool runs_posters);

// The SQL test of whether a queue is served: a session that claimed it
// (vornd.servers) holds its lock. lock_class and queue name the statement's
// parameters that hold them ("$1", say).
std::string served_test(const char* lock_class, const char* queue);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_POSTGRES_TEAM_SCHEMA_H_
