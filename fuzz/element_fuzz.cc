// Any bytes as a queue element: decoding must never read past them, and every
// text field of a decoded request must be terminated within its field.
#include <cstring>

#include "server/platform/job_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  JobRequest request;
  if (decode_job_request(data, size, &request) == ElementFault::kNone) {
    if (strnlen(request.command, sizeof request.command) == sizeof request.command ||
        strnlen(request.directory, sizeof request.directory) == sizeof request.directory ||
        strnlen(request.log_file, sizeof request.log_file) == sizeof request.log_file) {
      __builtin_trap();
    }
    is_special_command(request);
  }
  return 0;
}
