// The queue element that clients post: 783 bytes, no gaps, little-endian.
#ifndef VORN_QUEUE_JOB_REQUEST_H_
#define VORN_QUEUE_JOB_REQUEST_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::queue {

inline constexpr uint32_t kJobRequestVersion = 3;

#pragma pack(push, 1)
struct JobRequest {
  uint32_t version;         // must be kJobRequestVersion
  char command[255];        // command line, or "::NAME" for a special command
  char directory[260];      // where the command runs
  char log_file[260];       // the job log; "NUL" discards it
  int32_t priority_class;   // 0..4; at an odd offset, read as four unaligned bytes
};
#pragma pack(pop)

static_assert(std::endian::native == std::endian::little,
              "elements are stored in the machine's byte order, which must be little-endian");
static_assert(sizeof(JobRequest) == 783);
static_assert(offsetof(JobRequest, version) == 0);
static_assert(offsetof(JobRequest, command) == 4);
static_assert(offsetof(JobRequest, directory) == 259);
static_assert(offsetof(JobRequest, log_file) == 519);
static_assert(offsetof(JobRequest, priority_class) == 779);

// Why an element's bytes could not be taken as a request.
enum class ElementFault {
  kNone,
  kShort,  // fewer than sizeof(JobRequest) bytes
  kLong,   // more than sizeof(JobRequest) bytes, of this layout's version
};

// Copies an element's bytes into *request. Text fields are cut at their
// field's end, so every field of the result is terminated. On a fault the
// request is left zeroed. The version is not judged here: the server does;
// so an element of at least sizeof(JobRequest) bytes but of another
// version is decoded from its first bytes, for the server to refuse.
ElementFault decode_job_request(const unsigned char* bytes, std::size_t size, JobRequest* request);

// Decodes an element as the server may run it: whole, and with every text
// field of this layout version terminated within its field. False with
// *reason set ("element shorter than 783 bytes", "its command does not end
// within its field") and *request zeroed otherwise.
bool accept_job_request(const unsigned char* bytes, std::size_t size, JobRequest* request,
                        std::string* reason);

// A short human text for a fault ("element shorter than 783 bytes").
const char* element_fault_text(ElementFault fault);

// True when the command is a special command ("::" then its name).
bool is_special_command(const JobRequest& request);

// True for a directory of the drive form "X:rest", which the server maps to
// a directory of its own (VORND_DRIVE_X) and a poster must leave as it is.
bool is_drive_form(std::string_view directory);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_JOB_REQUEST_H_
