// Hooks on Linux: `/bin/sh -c text` in a session of its own (no
// controlling terminal), its standard input, output and error /dev/null.
#ifndef VORN_SERVER_PLATFORM_HOOK_LINUX_H_
#define VORN_SERVER_PLATFORM_HOOK_LINUX_H_

#include "server/platform/hook.h"

namespace vorn::server {

class LinuxHookService : public HookService {
 public:
  // The stop signals stay blocked while the hook runs, so the server acts
  // on one once the hook has ended. Past its limit the hook's session gets
  // SIGTERM, and SIGKILL kHookGraceSeconds later.
  HookOutcome run_hook(const std::string& text, const JobEnvironment& environment,
                       int limit_seconds) override;
};

inline constexpr int kHookGraceSeconds = 5;

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_HOOK_LINUX_H_
