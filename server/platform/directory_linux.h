// The current directory, with drive letters mapped through the environment:
// with VORND_DRIVE_D=/srv/d, "D:\DATA", "d:/DATA" and "D:DATA" all mean
// /srv/d/DATA, and "D:" alone means /srv/d. Any other path is a Linux path,
// taken as it is (a backslash in it is an ordinary character).
#ifndef VORN_SERVER_PLATFORM_DIRECTORY_LINUX_H_
#define VORN_SERVER_PLATFORM_DIRECTORY_LINUX_H_

#include <string>

#include "server/platform/directory.h"

namespace vorn::server {

// The Linux path that path names: kErrorPathNotFound for an empty path or a
// drive letter with no VORND_DRIVE_ variable (or an empty one).
queue::ApiResult resolve_directory(const char* path, std::string* resolved);

class LinuxDirectoryService : public DirectoryService {
 public:
  queue::ApiResult current_directory(char* buffer, std::size_t size) override;
  // kErrorPathNotFound as resolve_directory says, else chdir's errno mapped.
  queue::ApiResult change_directory(const char* path) override;
};

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_DIRECTORY_LINUX_H_
