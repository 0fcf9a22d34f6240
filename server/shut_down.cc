/*
 * Prints the closing text for a stop by key or by signal and hands both to shut_down, which closes
 * the queue, shows its notices and turns the result into the server's end.
 */
#include "server/shut_down.h"

#include "lib/log.h"
#include "server/presentation.h"
#include "server/queue_calls.h"
#include "server/system_calls.h"

namespace vorn::server {

using lib::append_log_line;
using queue::ApiResult;

namespace {

constexpr const char* kClosingText = "Queue closing stopping...\n\r";

}  // namespace

ServerEnd stop_on_key(ServerState& server) {
  server.platform.console.write(kClosingText);
  return shut_down(server);
}

ServerEnd stop_on_signal(ServerState& server) {
  server.platform.console.write(kClosingText);
  append_log_line(server.settings.log_name, "Stop signal received");
  return shut_down(server);
}

ServerEnd shut_down(ServerState& server) {
  const ApiResult result = DosCloseQueue(server.platform.queue);
  // Whatever the queue did with elements still held is said before the end.
  show_queue_notices(server);
  const ServerEnd failed = check_api_result(server, "DosCloseQueue", result);
  // A close that worked leaves kServerGoesOn in failed, which tests false here, so kServerEnds
  // takes its place.
  return failed ? failed : kServerEnds;
}

}  // namespace vorn::server
