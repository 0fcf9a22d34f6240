// The two ways the server ends in order: it closes the queue, so waiting
// requests stay for the next server, and ends with kExitSuccess. Whatever
// the queue still holds then (a job a stop cut short) it keeps aside as
// interrupted.
#ifndef VORN_SERVER_SHUT_DOWN_H_
#define VORN_SERVER_SHUT_DOWN_H_

#include "server/server_end.h"
#include "server/server_state.h"

namespace vorn::server {

// Closes the queue and returns kServerEnds; a failing close returns
// kServerFails (check_api_result). Either way the server ends.
ServerEnd shut_down(ServerState& server);

// Says that the stop key ends the server, then shut_down.
ServerEnd stop_on_key(ServerState& server);

// Says and logs that a stop signal ends the server, then shut_down.
ServerEnd stop_on_signal(ServerState& server);

}  // namespace vorn::server

#endif  // VORN_SERVER_SHUT_DOWN_H_
