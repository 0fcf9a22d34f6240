// The queue store: the one seam between the programs and where requests are
// kept. The server reaches its queue through QueueService, the client through
// QueueClient; backend.h chooses the backend behind both from one setting.
//
// The contract every backend keeps:
//
// - One server per queue. While a live server holds a queue, a second one's
//   open comes to kServedElsewhere and the first is undisturbed.
//   A holder that dies lets go of the queue with its process (on a database,
//   once the database has ended its session: a moment later).
// - Delivery order: the highest element priority first (15 before 0), then
//   the oldest post first. Posts of one poster keep their order. A request
//   whose conditions (PostConditions) are not met is passed over for the
//   next one in that order; one whose AFTEROK failed is recorded as
//   dependency_failed and removed unrun (a notice tells).
// - Short ids: each post is given a number, per queue from 1, never twice.
// - A post reported done is kept: through a stopped, killed or restarted
//   server, and through a machine's restart.
// - At least once until the start, at most once after it. A request taken
//   but not started when its server died or closed goes back in line in its
//   old place; one whose job had started (start and
//   record_job_process, below) is kept aside as
//   interrupted, listed, recorded in the history once, and never run again
//   unless posted again; one whose record the history already holds as
//   finished is removed. A notice tells of each, again by the next server
//   should this one die before its record is made.
// - One job at a time, also across a server's death: a job its dead server
//   left running is ended before the next server takes anything
//   (record_job_process). On a database whose servers run on other machines
//   than their predecessors' jobs, the next server waits instead until a
//   server cut off from the database has surely ended its job itself; a job
//   whose server was killed on another machine is not ended by anyone.
// - A bad element (unreadable, of the wrong size, another user's, a name no
//   poster writes) is set aside with its reason and told, never run.
// - At close, a held special command (the STOP) is discarded, so no later
//   server stops on it again.
// - Cancel and take race safely: exactly one of them wins; a cancel that
//   loses asks the server for the request's end instead.
//
// A failure crosses the seam as a Status (status.h): kErrorInvalidHandle no
// queue is open; kErrorInvalidParameter a request this service does not
// hold (a stale handle), or a name that is no queue's; any other code a
// failure of the store, which its message and a notice explain. What is no
// failure comes as a small outcome beside an ok status: OpenOutcome (served
// by another server, the store waited for, a stop signal) and TakeOutcome
// (nothing waits, woken, notices to tell, a stop signal). No exception
// crosses this seam.
#ifndef VORN_QUEUE_STORE_H_
#define VORN_QUEUE_STORE_H_

#include "queue/queue_client.h"
#include "queue/queue_service.h"

#endif  // VORN_QUEUE_STORE_H_
