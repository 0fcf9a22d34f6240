#include "server/platform/command_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>
#include <optional>
#include <utility>

#include "server/platform/priority_linux.h"
#include "server/platform/stop_signals.h"

namespace {

// Signals whose disposition the server changes; a job starts with the defaults.
constexpr int kSignalsToReset[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGTTOU};

struct ChildPlan {
  const char* interpreter;
  const char* text;
  int terminal_fd;  // -1: leave the terminal's foreground alone
  int32_t priority_class;
  const std::string* class_refused_message;
  const sigset_t* signal_mask;  // the mask the server started with
  char* const* environment;  // the job's, ended by a null
  int report_fd;  // the exec failure's errno goes here
};

bool sets_name(const JobEnvironment& entries, std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('=') + 1);
  return std::any_of(entries.begin(), entries.end(),
                     [name](const std::string& own) { return std::string_view(own).starts_with(name); });
}

// The server's environment with the job's own entries in place of any of
// the same name; made before vfork, since the child may not allocate.
std::vector<std::string> job_environment(const JobEnvironment& own) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!sets_name(own, *entry)) entries.emplace_back(*entry);
  }
  entries.insert(entries.end(), own.begin(), own.end());
  return entries;
}

void write_message(int fd, const std::string& text) {
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
}

// Between vfork and exec: only async-signal-safe calls, and nothing that
// writes the memory it shares with the server.
[[noreturn]] void run_child(const ChildPlan& plan) {
  // Its own process group, so Ctrl+C on the terminal reaches the job alone.
  setpgid(0, 0);
  if (plan.terminal_fd >= 0) tcsetpgrp(plan.terminal_fd, getpid());  // SIGTTOU is ignored
  if (!apply_priority_class(plan.priority_class)) {
    write_message(STDERR_FILENO, *plan.class_refused_message);
  }
  struct sigaction defaults = {};
  defaults.sa_handler = SIG_DFL;
  for (int s : kSignalsToReset) sigaction(s, &defaults, nullptr);
  sigprocmask(SIG_SETMASK, plan.signal_mask, nullptr);

  execle(plan.interpreter, "sh", "-c", plan.text, static_cast<char*>(nullptr), plan.environment);
  int exec_errno = errno;
  ssize_t ignored = ::write(plan.report_fd, &exec_errno, sizeof exec_errno);
  (void)ignored;
  _exit(127);
}

// vfork: the child borrows the server's memory until its exec, so the
// server's page tables are not copied for every job, and none of its pages
// is copied on write afterwards. The server resumes once the child has
// exec'd or exited; until then the child makes only system calls.
pid_t start_child(const ChildPlan& plan) {
  const pid_t pid = vfork();
  if (pid == 0) run_child(plan);
  return pid;
}

bool is_terminal_stop(int signal_number) {
  return signal_number == SIGTSTP || signal_number == SIGTTIN || signal_number == SIGTTOU;
}

// Empty when exec succeeded: the pipe closed on exec with nothing in it.
bool exec_failed(int report_fd) {
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_fd, &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// SIGCHLD blocked and readable on a descriptor while a job runs, so the
// wait for the job can also watch other descriptors. Made before the job
// starts: a SIGCHLD delivered before it is blocked would be lost.
class ChildSignals {
 public:
  ChildSignals() {
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &child, &old_mask_);
    fd_ = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~ChildSignals() {
    if (fd_ >= 0) close(fd_);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  ChildSignals(const ChildSignals&) = delete;
  ChildSignals& operator=(const ChildSignals&) = delete;

  int fd() const { return fd_; }

 private:
  sigset_t old_mask_;
  int fd_ = -1;
};

void drain_signals(int signal_fd) {
  signalfd_siginfo info;
  while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
}

// Ends a job on request: SIGTERM to its group (and SIGCONT, as a stopped job
// could not act on it), SIGKILL once the grace period has passed.
class JobEnding {
 public:
  bool asked() const { return asked_; }
  void begin(int process_group) {
    asked_ = true;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(kJobEndGraceSeconds);
    kill(-process_group, SIGTERM);
    kill(-process_group, SIGCONT);
  }
  // The poll timeout until the next step: -1 when there is none.
  int milliseconds_left() const {
    if (!asked_ || killed_) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
  }
  void kill_when_due(int process_group) {
    if (!asked_ || killed_ || milliseconds_left() > 0) return;
    killed_ = true;
    kill(-process_group, SIGKILL);
  }

 private:
  bool asked_ = false;
  bool killed_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

JobOutcome job_outcome(int wait_status) {
  JobOutcome outcome;
  outcome.started = true;
  if (WIFEXITED(wait_status)) outcome.exit_status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) outcome.signal = WTERMSIG(wait_status);
  return outcome;
}

LinuxCommandService::LinuxCommandService(const PriorityService& priority, LinuxConsole& console,
                                         std::string interpreter)
    : priority_(priority), console_(console), interpreter_(std::move(interpreter)) {}

JobOutcome LinuxCommandService::run_command(const char* text, const JobEnvironment& environment,
                                            const JobWatch& watch) {
  int terminal = console_.terminal_fd();
  // Only a server in the terminal's foreground may hand it on; one started
  // in the background must not take the terminal from its shell.
  bool hand_terminal = terminal >= 0 && tcgetpgrp(terminal) == getpgrp();
  int32_t priority_class = priority_.current_class();
  std::string refused = "vornd: the system refused priority class " +
                        std::to_string(priority_class) +
                        "; the job runs at the server's own class\n";

  std::vector<std::string> entries = job_environment(environment);
  std::vector<char*> pointers;
  for (std::string& entry : entries) pointers.push_back(entry.data());
  pointers.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return JobOutcome{};
  const ChildSignals child_signals;

  console_.enter_normal_mode();
  // Giving the terminal away and taking it back are done from a background
  // process group, which SIGTTOU would otherwise stop.
  struct sigaction ignore = {};
  struct sigaction old_ttou = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTTOU, &ignore, &old_ttou);

  const char* command = text != nullptr ? text : "";
  // The mask is looked up here: with no StopSignals alive that stores it,
  // and the child must not write the memory it shares with the server.
  ChildPlan plan = {interpreter_.c_str(), command, hand_terminal ? terminal : -1, priority_class,
                    &refused, &StopSignals::original_mask(), pointers.data(), report[1]};
  pid_t pid = start_child(plan);
  close(report[1]);

  JobOutcome outcome;
  if (pid > 0) {
    // The child does the same; whichever runs first, neither has to wait.
    setpgid(pid, pid);
    if (hand_terminal) tcsetpgrp(terminal, pid);
    bool not_started = exec_failed(report[0]);
    if (!not_started) watch.started(pid);
    bool ended_on_request = false;
    std::optional<int> status = wait_for_job(pid, hand_terminal, watch, child_signals.fd(), &ended_on_request);
    if (!not_started) outcome = status ? job_outcome(*status) : JobOutcome{true, -1, 0};
    outcome.ended_on_request = ended_on_request;
    if (hand_terminal) tcsetpgrp(terminal, getpgrp());
  }
  close(report[0]);

  sigaction(SIGTTOU, &old_ttou, nullptr);
  console_.enter_key_mode();
  return outcome;
}

// Woken by the job's changes of state and by the watch's descriptor, never
// by a timer, but for the grace period of an end asked for.
std::optional<int> LinuxCommandService::wait_for_job(int pid, bool holds_terminal, const JobWatch& watch,
                                                     int child_signal_fd, bool* ended_on_request) {
  JobEnding ending;
  int end_fd = watch.end_fd;
  // An end asked for while the job was being started may have left nothing
  // to read on the descriptor: it is asked once before the first wait.
  if (end_fd >= 0 && watch.end_requested()) ending.begin(pid);
  for (;;) {
    int status = 0;
    const pid_t reaped = waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (reaped < 0 && errno != EINTR) return std::nullopt;
    if (reaped == pid && !WIFSTOPPED(status)) {
      *ended_on_request = ending.asked();
      return status;
    }
    if (reaped == pid && holds_terminal && is_terminal_stop(WSTOPSIG(status))) kill(-pid, SIGCONT);
    if (reaped != 0) continue;

    pollfd fds[] = {{child_signal_fd, POLLIN, 0}, {ending.asked() ? -1 : end_fd, POLLIN, 0}};
    if (poll(fds, 2, ending.milliseconds_left()) < 0 && errno != EINTR) return std::nullopt;
    if (fds[0].revents != 0) drain_signals(child_signal_fd);
    // A descriptor that broke would wake every poll: it is watched no more.
    if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) end_fd = -1;
    if ((fds[1].revents & POLLIN) != 0 && watch.end_requested()) ending.begin(pid);
    ending.kill_when_due(pid);
  }
}
