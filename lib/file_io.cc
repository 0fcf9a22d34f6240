/*
 * Loops over partial writes until a buffer is out, and makes paths absolute by joining text, so
 * "a/../b" keeps its "..".
 */
#include "lib/file_io.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace vorn::lib {

bool write_all(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    // Zero also ends the loop, since retrying might never finish; it sets no errno, so a stale one
    // would remain.
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

std::string current_directory() {
  std::error_code error;
  // The error_code overload reports failure without throwing.
  const std::filesystem::path path = std::filesystem::current_path(error);
  return error ? "" : path.string();
}

std::string absolute_path(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  const std::string base = current_directory();
  return base.empty() ? "" : base + "/" + path;
}

}  // namespace vorn::lib
