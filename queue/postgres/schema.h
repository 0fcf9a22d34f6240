// The database's side of the queues: schema `vornd`, made by the first
// server and read by everyone. schema.cc describes the tables.
#ifndef VORN_QUEUE_POSTGRES_SCHEMA_H_
#define VORN_QUEUE_POSTGRES_SCHEMA_H_

#include <cstdint>
#include <string>
#include <vector>

#include "queue/postgres/connection.h"
#include "queue/status.h"

namespace vorn::queue {

// The layout this build reads and writes: 2 is layout 1 with the holds,
// the ends asked for, the requests' whereabouts and the jobs' output; 3
// adds the short ids; 4 the started jobs' processes, the fences, and the
// roles and rights of a queue many roles share; 5 the post as one call of
// a function in plain SQL, and the bound on each poster's waiting requests;
// 6 the roles a server run as root refuses to run, published for the post.
inline constexpr int kSchemaVersion = 6;

// The first key of every queue's advisory lock; the second is the queue
// number. ("vorn" in ASCII, so an operator can tell the locks in pg_locks.)
inline constexpr int32_t kQueueLockClass = 0x766f726e;

// The one notification channel; a post's payload is its queue number.
inline constexpr const char* kPostChannel = "vornd";

// Every change of a queue's rows and every history record added notifies
// this channel, with the queue number as payload (schema.cc).
inline constexpr const char* kChangeChannel = "vornd_changes";

// Every row a job's output gains notifies this channel, with the queue
// number as payload (output_rows.h).
inline constexpr const char* kOutputChannel = "vornd_output";

// Makes the schema where it is missing, or brings one of an earlier layout
// up to this build's, in one transaction that concurrent servers take in
// turn. Refuses (with a message saying so) a schema of a newer layout than
// this build's. What it could not do for want of rights, and how an
// administrator mends it, is a line each in *warnings.
Status create_schema(PgConnection& connection, std::vector<std::string>* warnings);

// Checks that the schema is there and of this build's layout, without
// changing anything: a missing one, or one of an earlier layout, gives
// kErrorPathNotFound and a message that asks for a server of this release
// to be started first.
Status check_schema(PgConnection& connection);

// *held is whether queue `queue` has its row in vornd.held_queues.
Status queue_is_held(PgConnection& connection, int queue, bool* held);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_POSTGRES_SCHEMA_H_
