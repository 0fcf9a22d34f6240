// What vorn does once its command line is read: each action over the
// store's client face, results to out, problems to err. Each returns one of
// the exit codes of exit_codes.h.
#ifndef VORN_CLIENT_ACTIONS_H_
#define VORN_CLIENT_ACTIONS_H_

#include <iosfwd>
#include <string>

#include "client/arguments.h"
#include "queue/queue_client.h"

namespace vorn::client {

// Prints the new request's id; a request that is in the queue counts as
// posted even when a warning follows. Warns when the directory is none now
// and when no server serves the queue.
// REQUIRES: request.action is kPost.
int post_command(queue::QueueClient& store, const ClientRequest& request, std::ostream& out, std::ostream& err);

// A store's failure to do `what` ("cancel <id>"), as vorn says it on err,
// and its exit code (failure_exit_code).
int report_failure(const std::string& what, const queue::Status& status, std::ostream& err);

// "no request <id> waits, runs or is kept aside, and the history holds no
// record of it": why an id the queue does not know is refused.
std::string unknown_request_text(const std::string& id);

// How a post ended, as vorn says it: "posted <id> to queue N" and
// kExitDone, or the failure on err and its exit code.
int report_post_outcome(const queue::PostOutcome& outcome, int32_t queue, std::ostream& out, std::ostream& err);

// The word on err when no server serves the queue: a post waits for one.
// What the post learned of its server is used where it learned it.
void warn_if_no_server(queue::QueueClient& store, const queue::PostOutcome& posted, int32_t queue, std::ostream& err);

// LIST: as a table or, with JSON, as one object per request.
int list_queue(queue::QueueClient& store, const ClientRequest& request, std::ostream& out, std::ostream& err);

// HISTORY: the latest request.history_count records; damaged lines skipped
// are counted on err.
int show_queue_history(queue::QueueClient& store, const ClientRequest& request, std::ostream& out,
                       std::ostream& err);

// COUNT: the number of waiting requests, alone on its line.
int count_queue(queue::QueueClient& store, const ClientRequest& request, std::ostream& out, std::ostream& err);

// CANCEL=id: refused (kExitRefused) for a request that does not wait.
int cancel_request(queue::QueueClient& store, const ClientRequest& request, std::ostream& out,
                   std::ostream& err);

// HOLD and RELEASE (request.action): says what changed; holding a held
// queue, or releasing one not held, is no failure.
int hold_queue(queue::QueueClient& store, const ClientRequest& request, std::ostream& out, std::ostream& err);

// PRTY=n MOVE=id: refused (kExitRefused), saying where it is, for a
// request that does not wait.
int move_request(queue::QueueClient& store, const ClientRequest& request, std::ostream& out, std::ostream& err);

}  // namespace vorn::client

#endif  // VORN_CLIENT_ACTIONS_H_
