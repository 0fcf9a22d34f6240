/*
 * Makes a uniquely named directory, writes and reads its files as raw bytes, and deletes the whole
 * tree on destruction.
 */
#include "support/scratch_directory.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <gtest/gtest.h>

namespace vorn {

ScratchDirectory::ScratchDirectory(const char* purpose) {
  std::string pattern = (std::filesystem::temp_directory_path() / purpose).string() + ".XXXXXX";
  // mkdtemp replaces the six X's in place, so pattern then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no scratch directory " << pattern;
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  // With an error_code, a failed removal does not throw, which would terminate the process here.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDirectory::write(const std::string& name, const std::string& content) const {
  const std::string file = *this / name;
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

std::string ScratchDirectory::read(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vorn
