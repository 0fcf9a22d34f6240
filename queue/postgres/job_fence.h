// One job at a time across hosts that lose the database. A server marks a
// start durable together with its job's process group and the queue's
// fence (vornd.fences, schema.cc): the time by which that job has surely
// ended should its server lose the database from then on, for such a
// server ends its job itself once VORND_FENCE_SECONDS have passed without
// the database. While the job runs the server renews the fence. A server
// that takes the queue over ends a job left on its own boot at once, and
// starts nothing before the fence of a job left on another host has passed.
#ifndef VORN_QUEUE_POSTGRES_JOB_FENCE_H_
#define VORN_QUEUE_POSTGRES_JOB_FENCE_H_

#include <chrono>
#include <string>
#include <vector>

#include "queue/postgres/connection.h"
#include "queue/status.h"
#include "queue/store.h"

namespace vorn::queue {

// How often a server renews its queue's fence while a job runs.
inline constexpr std::chrono::seconds kFenceRenewal{5};

// How long after a renewal the job of a server that lost the database has
// surely ended: until the next renewal, the time the connection takes to
// find a dead peer (keepalives after 5 s idle, 3 probes 2 s apart; 10 s for
// unanswered data), a try to connect again in progress (connect_timeout,
// 10 s), the server's own bound, the job's grace after SIGTERM, and a
// margin for its last moments and the clocks.
std::chrono::seconds fence_horizon(std::chrono::seconds fence_bound);

// The statement that makes request $2 of queue $1 started with its job,
// process group $3, and renews the fence to now + $4 seconds, in one commit
// that waits for the disk: the start's durable mark. Returns the row's id
// when the row was still taken or started.
const char* record_job_statement();
std::vector<PgParam> record_job_params(int queue, const std::string& id, int process_group,
                                       std::chrono::seconds horizon);

// Renews the fence to now + horizon: flushed on the database's own disk,
// without waiting for a synchronous standby (a running job's output is
// relayed meanwhile).
Status renew_fence(PgConnection& connection, int queue, std::chrono::seconds horizon);

// The fence lowered to now: this server's job has ended, and it lets go of
// the queue.
Status lower_fence(PgConnection& connection, int queue);

// Of the started or interrupted rows with a job that this server does not
// hold (held_ids, an array value): the group of one left on this boot is
// ended if it still runs (a notice says so); for one left on another host,
// *wait is how long its fence has yet to run (zero when none does), and a
// notice says why nothing starts meanwhile.
Status end_or_fence_left_jobs(PgConnection& connection, int queue, const std::string& held_ids,
                              std::vector<QueueNotice>* notices, std::chrono::milliseconds* wait);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_POSTGRES_JOB_FENCE_H_
