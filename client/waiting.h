// How a request ended, as an exit code: what `vorn FOLLOW` ends with.
#ifndef VORN_CLIENT_WAITING_H_
#define VORN_CLIENT_WAITING_H_

#include <iosfwd>
#include <string>

#include "queue/store.h"

// The exit code of a finished request from its history record: its job's
// exit status, 128 + n for a signal n, or kExitNoStatus with a line on err
// saying how it ended when it ended without either (or is kept aside, or
// has no record); a store that cannot tell, kExitSpoolUnusable.
int wait_for_request(QueueClient& store, const std::string& id, std::ostream& out, std::ostream& err);

#endif  // VORN_CLIENT_WAITING_H_
