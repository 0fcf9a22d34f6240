#include "server/platform/directory_linux.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "lib/ascii.h"
#include "queue/job_request.h"

namespace vorn::server {

using lib::to_upper;
using queue::ApiResult;
using queue::api_result_from_errno;
using queue::is_drive_form;
using queue::kErrorInvalidParameter;
using queue::kErrorPathNotFound;
using queue::kNoError;

namespace {


}  // namespace

ApiResult resolve_directory(const char* path, std::string* resolved) {
  if (path == nullptr || path[0] == '\0') return kErrorPathNotFound;
  if (!is_drive_form(path)) {
    *resolved = path;
    return kNoError;
  }

  std::string variable = std::string("VORND_DRIVE_") + to_upper(path[0]);
  const char* root = std::getenv(variable.c_str());
  if (root == nullptr || root[0] == '\0') return kErrorPathNotFound;

  // A drive has no current directory of its own here: "D:DATA" and
  // "D:\DATA" both start at the drive's root.
  std::string rest(path + 2);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  rest.erase(0, rest.find_first_not_of('/'));

  std::string result(root);
  if (!rest.empty()) {
    if (result.back() != '/') result += '/';
    result += rest;
  }
  *resolved = std::move(result);
  return kNoError;
}

ApiResult LinuxDirectoryService::current_directory(char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return kErrorInvalidParameter;
  if (getcwd(buffer, size) != nullptr) return kNoError;
  buffer[0] = '\0';
  return errno == ERANGE ? kErrorInvalidParameter : api_result_from_errno(errno);
}

ApiResult LinuxDirectoryService::change_directory(const char* path) {
  std::string resolved;
  ApiResult result = resolve_directory(path, &resolved);
  if (result != kNoError) return result;
  if (chdir(resolved.c_str()) != 0) {
    // A directory that is not there is a path not found, not a file.
    return errno == ENOENT ? kErrorPathNotFound : api_result_from_errno(errno);
  }
  return kNoError;
}

}  // namespace vorn::server
