// The server: start-up, then the request loop until it is told to stop.
#ifndef VORN_SERVER_SERVER_H_
#define VORN_SERVER_SERVER_H_

#include "server/platform/platform.h"
#include "server/platform/stop_signals.h"
#include "server/server_state.h"

namespace vorn::server {

// Runs a whole server over the given services and returns its exit code:
// 0 after help, version, the stop key, a STOP request or a stop signal;
// 2 when a second server already serves the queue or a system call failed.
// stop_requested says whether a stop signal has arrived (tests fake it).
int run_server(int argc, char** argv, Platform& platform,
               StopQuery stop_requested = StopSignals::requested);

}  // namespace vorn::server

#endif  // VORN_SERVER_SERVER_H_
