#include "queue/job_request.h"

#include <cstddef>
#include <cstring>

namespace vorn::queue {

namespace {

// The name of a text field of a version-3 element that holds no
// terminator, or null. Such a field was not written by a client of this
// layout, and running it cut short could run another command than the one
// meant. Other versions are left to the server's version check.
const char* unterminated_field(const unsigned char* bytes, const JobRequest& request) {
  if (request.version != kJobRequestVersion) return nullptr;
  const struct {
    const char* name;
    std::size_t offset;
    std::size_t size;
  } fields[] = {
      {"command", offsetof(JobRequest, command), sizeof request.command},
      {"directory", offsetof(JobRequest, directory), sizeof request.directory},
      {"job log name", offsetof(JobRequest, log_file), sizeof request.log_file},
  };
  for (const auto& field : fields) {
    if (std::memchr(bytes + field.offset, '\0', field.size) == nullptr) return field.name;
  }
  return nullptr;
}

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

bool accept_job_request(const unsigned char* bytes, std::size_t size, JobRequest* request,
                        std::string* reason) {
  ElementFault fault = decode_job_request(bytes, size, request);
  if (fault != ElementFault::kNone) {
    *reason = element_fault_text(fault);
    return false;
  }
  const char* unterminated = unterminated_field(bytes, *request);
  if (unterminated != nullptr) {
    *reason = std::string("its ") + unterminated + " does not end within its field";
    *request = JobRequest{};
    return false;
  }
  return true;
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

}  // namespace vorn::queue
