// Any bytes as a queue element, decoded in memory and read from a file in a
// real waiting area as the server reads it: neither may read past the
// bytes, and a request accepted from the file is whole, with every text field
// terminated within its field: of exactly 783 bytes, or longer and of another
// layout version (which the server then refuses by its version).
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "queue/job_request.h"
#include "queue/spool/element_file.h"

using vorn::queue::ElementFault;
using vorn::queue::JobRequest;
using vorn::queue::SpoolArea;
using vorn::queue::area_path;
using vorn::queue::decode_job_request;
using vorn::queue::is_special_command;
using vorn::queue::kJobRequestVersion;
using vorn::queue::prepare_queue_directory;
using vorn::queue::read_element;

namespace {

bool fields_terminated(const JobRequest& request) {
  return strnlen(request.command, sizeof request.command) < sizeof request.command &&
         strnlen(request.directory, sizeof request.directory) < sizeof request.directory &&
         strnlen(request.log_file, sizeof request.log_file) < sizeof request.log_file;
}

// The text of a field of the posted bytes, up to its first NUL.
std::string field_text(const uint8_t* data, std::size_t offset, std::size_t size) {
  const char* field = reinterpret_cast<const char*>(data + offset);
  return std::string(field, strnlen(field, size));
}

const std::string& spool() {
  static const std::string path = "/tmp/vorn-fuzz-element-" + std::to_string(getpid());
  return path;
}

void remove_spool() {
  std::error_code ignored;
  std::filesystem::remove_all(spool(), ignored);
}

const std::string& queue_directory() {
  static const std::string directory = [] {
    std::string made;
    if (!prepare_queue_directory(spool(), "queues/job001.que", &made).ok()) std::abort();
    std::atexit(remove_spool);
    return made;
  }();
  return directory;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  JobRequest request;
  if (decode_job_request(data, size, &request) == ElementFault::kNone) {
    if (!fields_terminated(request)) __builtin_trap();
    is_special_command(request);
  }

  const std::string path = area_path(queue_directory(), SpoolArea::kWaiting) + "/element";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  std::string reason;
  JobRequest read{};
  if (read_element(queue_directory(), SpoolArea::kWaiting, "element", &read, &reason)) {
    const bool whole = size == sizeof(JobRequest) ||
                       (size > sizeof(JobRequest) && read.version != kJobRequestVersion);
    if (!whole || !fields_terminated(read)) __builtin_trap();
    // Of this layout, nothing was cut: each text is the field's as posted.
    if (read.version == kJobRequestVersion &&
        (read.command != field_text(data, offsetof(JobRequest, command), sizeof read.command) ||
         read.directory != field_text(data, offsetof(JobRequest, directory), sizeof read.directory) ||
         read.log_file != field_text(data, offsetof(JobRequest, log_file), sizeof read.log_file))) {
      __builtin_trap();
    }
  } else if (reason.empty()) {
    __builtin_trap();
  }
  return 0;
}
