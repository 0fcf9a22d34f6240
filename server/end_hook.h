// The operator's end hook (vornd ONEND=command): a command line the server
// runs after each job it has finished with, told in its environment what
// became of the job. Mail, a chat message or a status page hang there.
#ifndef VORN_SERVER_END_HOOK_H_
#define VORN_SERVER_END_HOOK_H_

#include "queue/history.h"
#include "server/platform/command.h"
#include "server/server_state.h"

namespace vorn::server {

// A hook that hangs is ended after this long, so the queue goes on.
inline constexpr int kEndHookLimitSeconds = 60;

// What a hook is told of a job, as "NAME=value" entries: VORN_QUEUE,
// VORN_JOB_ID, VORN_JOB_OUTCOME (the history's outcome name),
// VORN_JOB_STATUS (the history's value: the exit status, the signal, ...),
// VORN_JOB_SECONDS, VORN_JOB_COMMAND, VORN_JOB_DIRECTORY and VORN_JOB_LOG.
JobEnvironment end_hook_environment(int32_t queue_number, const queue::HistoryRecord& record);

// Runs the end hook, when one is set, for the job record tells of, once the
// job is done with (its record kept, its output complete, its element
// released) and the console is the server's again. A hook that fails, runs
// past kEndHookLimitSeconds or cannot start is shown and logged; the queue
// goes on either way.
void run_end_hook(ServerState& server, const queue::HistoryRecord& record);

}  // namespace vorn::server

#endif  // VORN_SERVER_END_HOOK_H_
