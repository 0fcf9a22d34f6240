// The hook seam: a command line of the operator's, run by the server itself
// between jobs, bounded in time.
#ifndef VORN_SERVER_PLATFORM_HOOK_H_
#define VORN_SERVER_PLATFORM_HOOK_H_

#include <string>

#include "server/platform/command.h"  // JobEnvironment

namespace vorn::server {

// How a hook's run ended.
struct HookOutcome {
  bool started = false;    // false: it could not be started (error says why)
  int exit_status = 0;     // when it exited
  int signal = 0;          // non-zero when a signal ended it
  bool timed_out = false;  // it ran past its limit and was ended
  int error = 0;           // errno when it could not be started
};

class HookService {
 public:
  virtual ~HookService() = default;
  // Runs the whole text as one command line of the command interpreter, as
  // the server's user, with the server's environment and the entries of
  // environment, with no terminal and nothing to read; waits for it at most
  // limit_seconds, then ends it (and what it started in its group).
  virtual HookOutcome run_hook(const std::string& text, const JobEnvironment& environment,
                               int limit_seconds) = 0;
};

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_HOOK_H_
