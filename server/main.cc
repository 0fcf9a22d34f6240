#include "server/platform/linux_platform.h"
#include "server/server.h"

int main(int argc, char** argv) {
  LinuxPlatform platform;
  return run_server(argc, argv, platform.services());
}
