// vorn WAIT=id and WAIT: waiting for a request's end, or for the queue to
// have nothing left to do, woken by the store's own events
// (QueueClient::wait_for_change), with a long safety timeout.
#ifndef VORN_CLIENT_WAITING_H_
#define VORN_CLIENT_WAITING_H_

#include <iosfwd>
#include <string>

#include "client/arguments.h"
#include "queue/history.h"
#include "queue/queue_client.h"

namespace vorn::client {

// The exit status WAIT=id gives for a request that ended as record says:
// exited n gives n, signal n and cancelled by signal n give 128 + n, a
// special command carried out gives 0; every other end gives kExitNoStatus
// with *how saying what it was ("cancelled before it started"). *how is
// empty when the job's status is given.
int exit_status_of(const queue::HistoryRecord& record, std::string* how);

// Blocks until the request `id` has ended and returns exit_status_of its
// record (a line on err when it is kExitNoStatus); one found kept aside
// (interrupted, set aside) gives kExitNoStatus too, with its reason. An id
// the store does not know at the first look is refused (kExitRefused); a
// store that cannot be read or watched gives kExitSpoolUnusable. Nothing is
// written to out.
int wait_for_request(queue::QueueClient& store, const std::string& id, std::ostream& out, std::ostream& err);

// What a line of WAIT=id or FOLLOW=id adds when vorn itself ends it with
// exit_code (1, 2), which a job may exit with too: "(exit status 1 is
// vorn's own, not the job's)". STATUS=id JSON tells a script for sure.
std::string not_the_jobs_status(int exit_code);

// A line on err when the queue is held: a wait for what is in line would
// otherwise look hung.
void warn_if_held(queue::QueueClient& store, std::ostream& err);

// WAIT=id, and WAIT: blocks until nothing waits, is taken or runs in the
// queue (kExitDone).
int wait_for_one_request(queue::QueueClient& store, const ClientRequest& request, std::ostream& out,
                         std::ostream& err);
int wait_until_drained(queue::QueueClient& store, const ClientRequest& request, std::ostream& out,
                       std::ostream& err);

}  // namespace vorn::client

#endif  // VORN_CLIENT_WAITING_H_
