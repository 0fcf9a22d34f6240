// Test helper: a fresh directory for one test's real files, removed with
// everything in it when the test ends.
#ifndef VORN_TESTS_SUPPORT_SCRATCH_DIRECTORY_H_
#define VORN_TESTS_SUPPORT_SCRATCH_DIRECTORY_H_

#include <filesystem>
#include <string>

namespace vorn {

class ScratchDirectory {
 public:
  // Made under the temporary directory, its name beginning with purpose; a
  // failure to make it is a test failure.
  explicit ScratchDirectory(const char* purpose);
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The full name of an entry of the directory.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  // Writes the bytes to the named entry and gives its full name.
  std::string write(const std::string& name, const std::string& content) const;

  // The whole content of a file; empty when it cannot be read.
  static std::string read(const std::string& file);

 private:
  std::filesystem::path path_;
};

}  // namespace vorn

#endif  // VORN_TESTS_SUPPORT_SCRATCH_DIRECTORY_H_
