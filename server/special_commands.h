// Requests addressed to the server itself: "::" and a name.
#ifndef VORN_SERVER_SPECIAL_COMMANDS_H_
#define VORN_SERVER_SPECIAL_COMMANDS_H_

#include "queue/job_request.h"
#include "server/server_end.h"
#include "server/server_state.h"

namespace vorn::server {

// STOP (logged, then shut_down, whose end is returned: the element is not
// released), BEEP, CLS, NOP; names compare whole and without case. Any other name shows
// "Unknown special command". Each goes to the queue's history, as
// "special" or, for an unknown name, "unknown_command". One whose poster
// (server.poster) is no operator is not carried out: a red line, both logs
// and a "refused" record say so.
// Returns kServerGoesOn for all but STOP.
// REQUIRES: is_special_command(request).
ServerEnd run_special(ServerState& server, const queue::JobRequest& request);

}  // namespace vorn::server

#endif  // VORN_SERVER_SPECIAL_COMMANDS_H_
