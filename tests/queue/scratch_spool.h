// A spool in a fresh temporary directory, removed with everything in it.
#ifndef VORN_TESTS_QUEUE_SCRATCH_SPOOL_H_
#define VORN_TESTS_QUEUE_SCRATCH_SPOOL_H_

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "queue/job_request.h"
#include "queue/spool/spool.h"

class ScratchSpool {
 public:
  ScratchSpool() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vorn-spool-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchSpool() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchSpool(const ScratchSpool&) = delete;
  ScratchSpool& operator=(const ScratchSpool&) = delete;

  const std::string& path() const { return path_; }

  // The queue's directory, made as the server or the client would make it.
  std::string queue_directory(unsigned number = 1) const {
    std::string directory;
    Status status =
        prepare_queue_directory(path_, queue_relative_path(queue_name_for_number(number)), &directory);
    EXPECT_TRUE(status.ok()) << status.message;
    return directory;
  }

 private:
  std::string path_;
};

inline JobRequest make_request(const std::string& command, const std::string& directory = "/tmp",
                               int32_t priority_class = 0) {
  JobRequest request{};
  request.version = kJobRequestVersion;
  std::strncpy(request.command, command.c_str(), sizeof request.command - 1);
  std::strncpy(request.directory, directory.c_str(), sizeof request.directory - 1);
  std::strncpy(request.log_file, "NUL", sizeof request.log_file - 1);
  request.priority_class = priority_class;
  return request;
}

// Posts and insists that it worked; returns the id.
inline std::string post(const std::string& queue_directory, const std::string& command,
                        uint8_t priority = 0) {
  PostOutcome outcome = post_request(queue_directory, make_request(command), priority);
  EXPECT_TRUE(outcome.status.ok()) << outcome.status.message;
  return outcome.id;
}

#endif  // VORN_TESTS_QUEUE_SCRATCH_SPOOL_H_
