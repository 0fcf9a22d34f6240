// The two system calls whose results the server reports itself: a failing
// queue or memory call ends the server, a refused priority class is told and
// borne.
#ifndef VORN_SERVER_SYSTEM_CALLS_H_
#define VORN_SERVER_SYSTEM_CALLS_H_

#include <cstdint>

#include "queue/status.h"
#include "server/server_end.h"
#include "server/server_state.h"

namespace vorn::server {

// Sets the class the server and its next jobs run at; a refusal is written to
// standard output ("DosSetPriority error: return code = N") and the server
// goes on at the class it had.
queue::ApiResult set_priority_class(ServerState& server, int32_t code);

// Returns kServerGoesOn for 0; otherwise shows the queue's pending notices
// (what failed, in words), writes "<name> error. Error code: N" and returns
// kServerFails.
ServerEnd check_api_result(ServerState& server, const char* name, queue::ApiResult result);

}  // namespace vorn::server

#endif  // VORN_SERVER_SYSTEM_CALLS_H_
