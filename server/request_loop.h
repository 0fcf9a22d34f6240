// The request loop: one queue element per pass, handled in full before the
// next is read.
#ifndef VORN_SERVER_REQUEST_LOOP_H_
#define VORN_SERVER_REQUEST_LOOP_H_

#include "server/server_end.h"
#include "server/server_state.h"

namespace vorn::server {

// Serves requests until the stop key (Alt+F4, one key looked at before each
// read, and the wait woken by a key), a STOP request or a stop signal; each
// of those closes the queue and returns kServerEnds (kServerFails should the
// close fail). A failing queue call returns kServerFails (check_api_result).
// The end returned is always set.
// REQUIRES: the queue is created and the home directory saved.
ServerEnd serve_requests(ServerState& server);

}  // namespace vorn::server

#endif  // VORN_SERVER_REQUEST_LOOP_H_
