// All Linux services, owned together, handed to the server as a Platform.
#ifndef VORN_SERVER_PLATFORM_LINUX_PLATFORM_H_
#define VORN_SERVER_PLATFORM_LINUX_PLATFORM_H_

#include <memory>

#include "server/platform/platform.h"

namespace vorn::server {

class LinuxPlatform {
 public:
  // Blocks the stop signals and, when standard input is a terminal, puts it
  // in key mode; the destructor undoes both (every ordinary way out).
  LinuxPlatform();
  ~LinuxPlatform();
  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

  Platform& services();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_LINUX_PLATFORM_H_
