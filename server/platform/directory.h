// The current-directory seam. Linux has no drive letters: a path "X:rest"
// means rest (backslashes read as slashes) under the directory named by the
// environment variable VORND_DRIVE_X; with no such variable it cannot be entered.
#ifndef VORN_SERVER_PLATFORM_DIRECTORY_H_
#define VORN_SERVER_PLATFORM_DIRECTORY_H_

#include <cstddef>

#include "queue/status.h"

namespace vorn::server {

class DirectoryService {
 public:
  virtual ~DirectoryService() = default;
  // Copies the current directory into buffer; kErrorInvalidParameter (and an
  // empty buffer) when it does not fit.
  virtual queue::ApiResult current_directory(char* buffer, std::size_t size) = 0;
  // Makes path the current directory, or returns non-zero and changes nothing.
  virtual queue::ApiResult change_directory(const char* path) = 0;
};

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_DIRECTORY_H_
