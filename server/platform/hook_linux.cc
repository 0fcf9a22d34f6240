#include "server/platform/hook_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "server/platform/stop_signals.h"

namespace vorn::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kInterpreter = "/bin/sh";
constexpr int kExecFailed = 127;

// The child between fork and exec (the server has one thread, so it may
// allocate): a session of its own, so it has no terminal and its group can
// be ended; the signal state the server was started with; /dev/null for its
// three streams; then its own entries.
[[noreturn]] void become_hook(const std::string& text, const JobEnvironment& environment,
                              const sigset_t& mask) {
  setsid();
  signal(SIGPIPE, SIG_DFL);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) _exit(kExecFailed);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) dup2(null, fd);
  if (null > STDERR_FILENO) close(null);
  for (const std::string& entry : environment) {
    const std::size_t equals = entry.find('=');
    setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
  }
  execl(kInterpreter, "sh", "-c", text.c_str(), static_cast<char*>(nullptr));
  _exit(kExecFailed);
}

// Whether the process behind pidfd ends within seconds; woken by its end,
// never by a timer of its own.
bool ends_within(int pidfd, int seconds) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p = {pidfd, POLLIN, 0};
    const int ready = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Past its limit the hook's session is asked to end, then made to.
void bound(pid_t pid, int limit_seconds, HookOutcome* outcome) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // A kernel without process descriptors waits for the hook unbounded.
  if (pidfd < 0) return;
  if (!ends_within(pidfd, limit_seconds)) {
    outcome->timed_out = true;
    kill(-pid, SIGTERM);
    if (!ends_within(pidfd, kHookGraceSeconds)) kill(-pid, SIGKILL);
  }
  close(pidfd);
}

}  // namespace

HookOutcome LinuxHookService::run_hook(const std::string& text, const JobEnvironment& environment,
                                       int limit_seconds) {
  HookOutcome outcome;
  const sigset_t& mask = StopSignals::original_mask();
  const pid_t pid = fork();
  if (pid < 0) {
    outcome.error = errno;
    return outcome;
  }
  if (pid == 0) become_hook(text, environment, mask);
  outcome.started = true;
  bound(pid, limit_seconds, &outcome);
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done != pid) {
    outcome.exit_status = -1;
  } else if (WIFEXITED(status)) {
    outcome.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

}  // namespace vorn::server
