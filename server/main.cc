/*
 * Runs the server on the Linux platform's services; its result becomes the exit status.
 */
#include "server/platform/linux_platform.h"
#include "server/server.h"

using vorn::server::LinuxPlatform;
using vorn::server::run_server;

int main(int argc, char** argv) {
  LinuxPlatform platform;
  return run_server(argc, argv, platform.services());
}
