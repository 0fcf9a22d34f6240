/*
 * Makes the priority call and judges results: a refused class is written out and handed back to
 * the caller, while a failing queue call becomes kServerFails.
 */
#include "server/system_calls.h"

#include "lib/text_format.h"
#include "server/presentation.h"

namespace vorn::server {

using lib::format_text;
using queue::ApiResult;
using queue::kNoError;

ApiResult set_priority_class(ServerState& server, int32_t code) {
  const ApiResult result = server.platform.priority.DosSetPriority(
      kPriorityScopeProcess, static_cast<uint32_t>(code), 0, 0);
  if (result != kNoError) {
    server.platform.console.write_standard_output(
        format_text("DosSetPriority error: return code = %ld\n", static_cast<long>(result)));
  }
  return result;
}

// The name is only put into the message, so it must match the call whose result is passed.
ServerEnd check_api_result(ServerState& server, const char* name, ApiResult result) {
  if (result == kNoError) return kServerGoesOn;
  // The queue says in words what failed; that goes before the number.
  show_queue_notices(server);
  server.platform.console.write(
      format_text("%s error. Error code: %lu\n\t", name, static_cast<unsigned long>(result)));
  return kServerFails;
}

}  // namespace vorn::server
