#include "server/platform/linux_platform.h"

#include <signal.h>

#include "queue/backend.h"
#include "server/platform/accounts_linux.h"
#include "server/platform/clock_linux.h"
#include "server/platform/command_linux.h"
#include "server/platform/console_linux.h"
#include "server/platform/directory_linux.h"
#include "server/platform/hook_linux.h"
#include "server/platform/priority_linux.h"
#include "server/platform/stop_signals.h"
#include "server/platform/tones_linux.h"

namespace vorn::server {

using queue::QueueService;
using queue::make_queue_service;

namespace {

// A console or log reader that goes away must not kill the server with
// SIGPIPE; the write fails instead. Jobs start with the default again.
class IgnoredSigpipe {
 public:
  IgnoredSigpipe() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_);
  }
  ~IgnoredSigpipe() { sigaction(SIGPIPE, &old_, nullptr); }
  IgnoredSigpipe(const IgnoredSigpipe&) = delete;
  IgnoredSigpipe& operator=(const IgnoredSigpipe&) = delete;

 private:
  struct sigaction old_ = {};
};

}  // namespace

// Members are destroyed in reverse: the queue is closed (its lock released)
// and the terminal put back before the stop signals are let through again.
struct LinuxPlatform::Parts {
  StopSignals stop_signals;
  IgnoredSigpipe ignored_sigpipe;
  LinuxConsole console;
  std::unique_ptr<QueueService> queue =
      make_queue_service({&StopSignals::wait_mask(), &StopSignals::requested});
  LinuxPriorityService priority;
  LinuxToneService tones{console, console.output_is_terminal(), sleep_milliseconds};
  LinuxClock clock;
  LinuxDirectoryService directory;
  LinuxCommandService command{priority, console};
  LinuxHookService hook;
  LinuxAccountService accounts;
  Platform services{*queue, console, priority, tones, clock, directory, command, hook, accounts};
};

LinuxPlatform::LinuxPlatform() : parts_(std::make_unique<Parts>()) {
  parts_->console.enter_key_mode();
}

LinuxPlatform::~LinuxPlatform() = default;

Platform& LinuxPlatform::services() { return parts_->services; }

}  // namespace vorn::server
