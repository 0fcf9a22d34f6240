// OUTPUT=id and FOLLOW=id: a request's kept output, as its job wrote it.
#ifndef VORN_CLIENT_OUTPUT_H_
#define VORN_CLIENT_OUTPUT_H_

#include <iosfwd>

#include "client/arguments.h"
#include "queue/queue_client.h"

namespace vorn::client {

// OUTPUT: the output so far, running or finished (nothing for a request
// whose job has not written yet). Refused (kExitRefused) for a request still
// waiting and for an id the queue keeps no output of.
int show_output(queue::QueueClient& store, const ClientRequest& request, std::ostream& out, std::ostream& err);

// FOLLOW: the output as it comes, waiting first while the request waits;
// once the job has ended, exits as wait_for_request does (waiting.h).
// Refused as OUTPUT is for an id the queue keeps no output of.
int follow_output(queue::QueueClient& store, const ClientRequest& request, std::ostream& out, std::ostream& err);

}  // namespace vorn::client

#endif  // VORN_CLIENT_OUTPUT_H_
