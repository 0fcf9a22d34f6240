// The history beside the logs: what became of each request the server
// handled, kept by the queue for `vorn HISTORY`.
#ifndef VORN_SERVER_JOB_HISTORY_H_
#define VORN_SERVER_JOB_HISTORY_H_

#include "queue/history.h"
#include "server/platform/command.h"
#include "server/server_state.h"

namespace vorn::server {

// Whole seconds since the current request was taken up; 0 when the clock
// was set back meanwhile.
unsigned long seconds_since_start(ServerState& server);

// The current request as the history keeps it: id, element priority, texts
// and class, start time and the seconds since. An element of another layout
// version keeps only its id and priority: its other bytes mean nothing here.
// The outcome is left for the caller. REQUIRES: server.current_request.
queue::HistoryRecord current_history_record(ServerState& server);

// Sets the outcome and value from how a job's process ended; one ended on
// request is cancelled, with the signal that ended it (0 when it exited).
void set_job_outcome(const JobOutcome& ended, queue::HistoryRecord* record);

// Hands the record to the queue. One that cannot be kept is shown and
// logged with the queue's reason, and the server goes on.
void record_in_history(ServerState& server, const queue::HistoryRecord& record);

}  // namespace vorn::server

#endif  // VORN_SERVER_JOB_HISTORY_H_
