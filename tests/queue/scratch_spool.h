// A spool in a fresh temporary directory, removed with everything in it,
// and what the spool's tests share.
#ifndef VORN_TESTS_QUEUE_SCRATCH_SPOOL_H_
#define VORN_TESTS_QUEUE_SCRATCH_SPOOL_H_

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue/job_request.h"
#include "queue/spool/spool_layout.h"
#include "queue/spool/spool_post.h"

namespace vorn::queue {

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

// A queue directory of a fresh spool.
class ScratchQueueTest : public ::testing::Test {
 protected:
  std::string area(SpoolArea a) const { return area_path(queue_, a); }

  ScratchSpool spool_;
  std::string queue_ = spool_.queue_directory();
};

// The names in a directory, sorted.
inline std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A whole file's bytes; "" when it cannot be read.
inline std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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

}  // namespace vorn::queue

#endif  // VORN_TESTS_QUEUE_SCRATCH_SPOOL_H_
