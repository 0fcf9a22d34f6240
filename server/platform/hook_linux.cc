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
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server/platform/stop_signals.h"

namespace vorn::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kInterpreter = "/bin/sh";
constexpr int kExecFailed = 127;

// The hook's environment: the server's own with its entries over it, made
// before the fork, as the server has other threads (its socket's listener)
// and a child may not allocate what one of them may hold locked.
std::vector<std::string> hook_environment(const JobEnvironment& entries) {
  std::map<std::string, std::string> by_name;
  const auto add = [&by_name](const std::string& entry) { by_name[entry.substr(0, entry.find('='))] = entry; };
  for (char** entry = environ; *entry != nullptr; ++entry) add(*entry);
  for (const std::string& entry : entries) add(entry);
  std::vector<std::string> merged;
  for (auto& [name, entry] : by_name) merged.push_back(std::move(entry));
  return merged;
}

// The child between fork and exec, which only makes system calls: a
// session of its own, so it has no terminal and its group can be ended;
// the signal state the server was started with; /dev/null for its three
// streams.
[[noreturn]] void become_hook(const char* const* argv, const char* const* envp, const sigset_t& mask) {
  setsid();
  signal(SIGPIPE, SIG_DFL);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) _exit(kExecFailed);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) dup2(null, fd);
  if (null > STDERR_FILENO) close(null);
  execve(kInterpreter, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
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
  const std::vector<std::string> merged = hook_environment(environment);
  std::vector<const char*> envp;
  for (const std::string& entry : merged) envp.push_back(entry.c_str());
  envp.push_back(nullptr);
  const char* const argv[] = {"sh", "-c", text.c_str(), nullptr};
  const pid_t pid = fork();
  if (pid < 0) {
    outcome.error = errno;
    return outcome;
  }
  if (pid == 0) become_hook(argv, envp.data(), mask);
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
