#include "server/platform/job_child.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "server/platform/priority_linux.h"

namespace vorn::server {

// The child runs on a stack of its own in the server's memory, while the
// server runs on: code the address sanitizer instruments keeps per-thread
// state that the two would share, so the child's own code is left as built.
#define VORN_CHILD_CODE __attribute__((no_sanitize_address))

namespace {

// Signals whose disposition the server changes; a job starts with the defaults.
constexpr int kSignalsToReset[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGTTOU};

// Enough for the system calls the child makes, with room to spare.
constexpr std::size_t kChildStackSize = 256 * 1024;

// What the child writes on the report pipe; the pipe closes at its exec.
struct ChildNote {
  enum Kind : int { kStepFailed, kExecFailed };
  int kind;
  int step;  // a kStepNames index, for kStepFailed
  int error_number;
};

enum Step : int {
  kSetsid, kControllingTerminal, kForeground, kDescriptors, kGroup, kSignals,
  kTerminalOwner, kUserGroups, kUserGid, kUserUid
};
constexpr const char* kStepNames[] = {
    "setsid", "TIOCSCTTY", "tcsetpgrp", "dup2 (the job's standard descriptors)", "setpgid",
    "resetting the signals (sigaction, sigprocmask)", "fchown (the job's terminal)",
    "setgroups (the poster's groups)", "setgid (the poster's group)", "setuid (the poster)"};

// Exit codes of a child that did not run its command: the server reads the
// report, not these, but a reader of the process table sees them.
constexpr int kExitNotToldToRun = 125;
constexpr int kExitStepFailed = 126;
constexpr int kExitExecFailed = 127;

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool sets_name(const JobEnvironment& entries, std::string_view entry) {
  const std::string_view name = name_of(entry);
  return std::any_of(entries.begin(), entries.end(),
                     [name](const std::string& own) { return name_of(own) == name; });
}

VORN_CHILD_CODE void note(int report_fd, int kind, int step, int error_number) {
  const ChildNote told = {kind, step, error_number};
  // Nothing to do about a full pipe: the server then learns less.
  if (::write(report_fd, &told, sizeof told) < 0) return;
}

[[noreturn]] VORN_CHILD_CODE void fail_step(int report_fd, Step step) {
  note(report_fd, ChildNote::kStepFailed, step, errno);
  _exit(kExitStepFailed);
}

// fd as the descriptor target, open across the exec (the server opens
// every descriptor close-on-exec).
VORN_CHILD_CODE bool place_descriptor(int fd, int target) {
  if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
  return dup2(fd, target) == target;
}

// A session of its own, so that the pseudo-terminal can be its controlling
// terminal, with the job's group (its own) in the foreground: Ctrl+C there
// reaches the job alone.
VORN_CHILD_CODE void take_terminal(const ChildPlan& plan, int report_fd) {
  if (setsid() < 0) fail_step(report_fd, kSetsid);
  if (ioctl(plan.terminal_fd, TIOCSCTTY, 0) != 0) fail_step(report_fd, kControllingTerminal);
  if (tcsetpgrp(plan.terminal_fd, getpid()) != 0) fail_step(report_fd, kForeground);
  for (int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (!place_descriptor(plan.terminal_fd, target)) fail_step(report_fd, kDescriptors);
  }
}

// Its own process group, so a signal to the server's group spares it (the
// server makes it too, before the job's record names the group).
VORN_CHILD_CODE void take_pipe(const ChildPlan& plan, int report_fd) {
  if (setpgid(0, 0) != 0) fail_step(report_fd, kGroup);
  const bool placed = (plan.input_fd < 0 || place_descriptor(plan.input_fd, STDIN_FILENO)) &&
                      place_descriptor(plan.output_fd, STDOUT_FILENO) &&
                      place_descriptor(plan.output_fd, STDERR_FILENO);
  if (!placed) fail_step(report_fd, kDescriptors);
}

// The terminal given to the poster, then the poster's groups, gid and uid,
// in that order: once the uid is the poster's, nothing else could be
// changed any more. Straight to the kernel: the library's calls would
// tell every thread of the process, and this child shares the server's
// memory, thread list included. Whether the uid can be taken back is
// looked at too, so a job never runs with root within reach.
VORN_CHILD_CODE void become_user(const ChildPlan& plan, int report_fd) {
  const JobUser& user = *plan.user;
  if (plan.terminal_fd >= 0 && fchown(plan.terminal_fd, user.uid, static_cast<gid_t>(-1)) != 0) {
    fail_step(report_fd, kTerminalOwner);
  }
  if (syscall(SYS_setgroups, user.groups.size(), user.groups.data()) != 0) fail_step(report_fd, kUserGroups);
  if (syscall(SYS_setgid, user.gid) != 0 || getegid() != user.gid) fail_step(report_fd, kUserGid);
  if (syscall(SYS_setuid, user.uid) != 0 || geteuid() != user.uid || getuid() != user.uid) {
    fail_step(report_fd, kUserUid);
  }
  if (user.uid != 0 && syscall(SYS_setuid, 0) == 0) {
    errno = EPERM;
    fail_step(report_fd, kUserUid);
  }
}

// Until its exec: only async-signal-safe calls, and nothing that writes the
// memory it shares with the server. Every signal is blocked in it from its
// start until the dispositions are the defaults again.
[[noreturn]] VORN_CHILD_CODE void run_child(const ChildArguments& child) {
  const ChildPlan& plan = *child.plan;
  // Its copy of the server's end would keep the pipe from ending with the
  // server; the child would then wait for ever, holding the queue's lock.
  close(child.word_end_fd);
  char word = 0;
  if (::read(child.word_fd, &word, 1) != 1) _exit(kExitNotToldToRun);
  if (plan.terminal_fd >= 0) {
    take_terminal(plan, child.report_fd);
  } else {
    take_pipe(plan, child.report_fd);
  }
  if (!apply_priority_class(plan.priority_class)) {
    const std::string& refused = *plan.class_refused_message;
    if (::write(STDERR_FILENO, refused.data(), refused.size()) < 0) {
      // The job runs all the same, at the server's own class.
    }
  }
  struct sigaction defaults = {};
  defaults.sa_handler = SIG_DFL;
  for (int s : kSignalsToReset) {
    if (sigaction(s, &defaults, nullptr) != 0) fail_step(child.report_fd, kSignals);
  }
  if (sigprocmask(SIG_SETMASK, plan.signal_mask, nullptr) != 0) fail_step(child.report_fd, kSignals);
  if (plan.user != nullptr) become_user(plan, child.report_fd);

  execle(plan.interpreter, "sh", "-c", plan.text, static_cast<char*>(nullptr), plan.environment);
  note(child.report_fd, ChildNote::kExecFailed, 0, errno);
  _exit(kExitExecFailed);
}

VORN_CHILD_CODE int child_entry(void* arguments) { run_child(*static_cast<const ChildArguments*>(arguments)); }

std::string failure_text(const ChildNote& told, const char* interpreter) {
  if (told.kind == ChildNote::kExecFailed) {
    return std::string("cannot run ") + interpreter + ": " + strerror(told.error_number);
  }
  const auto step = static_cast<std::size_t>(told.step);
  const char* name = step < std::size(kStepNames) ? kStepNames[step] : "its set-up";
  return std::string(name) + " failed: " + strerror(told.error_number);
}

void close_fd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

std::vector<std::string> job_environment(const JobEnvironment& own) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!sets_name(own, *entry)) entries.emplace_back(*entry);
  }
  // A name alone is one the job does not get at all.
  for (const std::string& entry : own) {
    if (entry.find('=') != std::string::npos) entries.push_back(entry);
  }
  return entries;
}

StartingChild::~StartingChild() {
  if (pid_ > 0 && word_fd_ >= 0) cancel();
  close_fd(&word_fd_);
  close_fd(&report_fd_);
  if (stack_ != nullptr) munmap(stack_, kChildStackSize);
}

bool StartingChild::start(const ChildPlan& plan, const char** what) {
  int word[2];
  int report[2];
  *what = "pipe2";
  if (pipe2(word, O_CLOEXEC) != 0) return false;
  if (pipe2(report, O_CLOEXEC) != 0) {
    const int error_number = errno;
    close(word[0]);
    close(word[1]);
    errno = error_number;
    return false;
  }
  word_fd_ = word[1];
  report_fd_ = report[0];
  *what = "mmap";
  stack_ = mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack_ == MAP_FAILED) stack_ = nullptr;
  if (stack_ != nullptr) {
    child_ = {&plan, word[0], word[1], report[1]};
    // The child starts with every signal blocked: a handler of the
    // server's must never run in it.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &server_mask_);
    *what = "clone";
    pid_ = clone(child_entry, static_cast<char*>(stack_) + kChildStackSize, CLONE_VM | SIGCHLD, &child_);
    const int error_number = errno;
    pthread_sigmask(SIG_SETMASK, &server_mask_, nullptr);
    errno = error_number;
  }
  const int error_number = errno;
  close(word[0]);
  close(report[1]);
  errno = error_number;
  return pid_ > 0;
}

ChildReport StartingChild::go() { return finish(true); }

void StartingChild::cancel() { finish(false); }

// Until the report's pipe closes, the child may use the memory it shares
// with the server: its stack, its plan, errno. The server makes no call
// that could be interrupted meanwhile, as vfork would hold it, and sets
// no errno the child might read.
ChildReport StartingChild::finish(bool told_to_run) {
  ChildReport report;
  if (pid_ <= 0) return report;
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &server_mask_);
  const char word = 'g';
  bool told = told_to_run && ::write(word_fd_, &word, 1) == 1;
  close_fd(&word_fd_);
  ChildNote told_back{};
  bool failed = false;
  while (::read(report_fd_, &told_back, sizeof told_back) == static_cast<ssize_t>(sizeof told_back)) {
    failed = true;
    report.failure = failure_text(told_back, child_.plan->interpreter);
  }
  close_fd(&report_fd_);
  pthread_sigmask(SIG_SETMASK, &server_mask_, nullptr);
  report.executed = told && !failed;
  return report;
}

}  // namespace vorn::server
