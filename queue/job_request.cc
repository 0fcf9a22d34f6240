#include "queue/job_request.h"

#include <cstring>

namespace {

template <std::size_t N>
void terminate_at_field_end(char (&field)[N]) {
  field[N - 1] = '\0';
}

}  // namespace

ElementFault decode_job_request(const unsigned char* bytes, std::size_t size, JobRequest* request) {
  std::memset(request, 0, sizeof *request);
  if (size < sizeof(JobRequest)) return ElementFault::kShort;
  std::memcpy(request, bytes, sizeof *request);
  // Another version's element is judged by its version, whatever its size.
  if (size > sizeof(JobRequest) && request->version == kJobRequestVersion) {
    std::memset(request, 0, sizeof *request);
    return ElementFault::kLong;
  }
  // A field without a terminator must not run into the next one.
  terminate_at_field_end(request->command);
  terminate_at_field_end(request->directory);
  terminate_at_field_end(request->log_file);
  return ElementFault::kNone;
}

const char* element_fault_text(ElementFault fault) {
  switch (fault) {
    case ElementFault::kNone:
      return "element is whole";
    case ElementFault::kShort:
      return "element shorter than 783 bytes";
    case ElementFault::kLong:
      return "element longer than 783 bytes";
  }
  return "element fault unknown";
}

bool is_special_command(const JobRequest& request) {
  return request.command[0] == ':' && request.command[1] == ':';
}

bool is_drive_form(std::string_view directory) {
  return directory.size() >= 2 && directory[1] == ':' &&
         ((directory[0] >= 'A' && directory[0] <= 'Z') || (directory[0] >= 'a' && directory[0] <= 'z'));
}
