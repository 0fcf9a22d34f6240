// The services the server core is handed, all by reference.
#ifndef VORN_SERVER_PLATFORM_PLATFORM_H_
#define VORN_SERVER_PLATFORM_PLATFORM_H_

#include "queue/queue_service.h"
#include "server/platform/accounts.h"
#include "server/platform/clock.h"
#include "server/platform/command.h"
#include "server/platform/console.h"
#include "server/platform/directory.h"
#include "server/platform/hook.h"
#include "server/platform/priority.h"
#include "server/platform/tones.h"

namespace vorn::server {

// Holds references and owns nothing, so each service must outlive it. LinuxPlatform fills it by
// position from Parts, where it is declared last so that the services exist first; a new field
// needs its place in that list.
struct Platform {
  queue::QueueService& queue;
  ConsoleService& console;
  PriorityService& priority;
  ToneService& tones;
  ClockService& clock;
  DirectoryService& directory;
  CommandService& command;
  HookService& hook;
  AccountService& accounts;
};

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_PLATFORM_H_
