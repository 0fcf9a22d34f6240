// Test helper: a fresh directory for one test's real files, removed with
// everything in it when the test ends.
#ifndef VORN_TESTS_LIB_SCRATCH_DIRECTORY_H_
#define VORN_TESTS_LIB_SCRATCH_DIRECTORY_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class ScratchDirectory {
 public:
  explicit ScratchDirectory(const char* purpose) {
    std::string pattern = (std::filesystem::temp_directory_path() / purpose).string() + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no scratch directory " << pattern;
    path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The full name of an entry of the directory.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  // Writes the bytes to the named entry and gives its full name.
  std::string write(const std::string& name, const std::string& content) const {
    const std::string file = *this / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path path_;
};

#endif  // VORN_TESTS_LIB_SCRATCH_DIRECTORY_H_
