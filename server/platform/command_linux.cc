#include "server/platform/command_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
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

#include "lib/file_io.h"
#include "server/platform/priority_linux.h"
#include "server/platform/stop_signals.h"

namespace {

// Signals whose disposition the server changes; a job starts with the defaults.
constexpr int kSignalsToReset[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGTTOU};

struct ChildPlan {
  const char* interpreter;
  const char* text;
  int terminal_fd;  // the job's own terminal, or -1 for output_fd
  int output_fd;    // standard output and error when it has no terminal
  int input_fd;     // standard input when it has no terminal; -1 the server's
  int32_t priority_class;
  const std::string* class_refused_message;
  const sigset_t* signal_mask;  // the mask the server started with
  char* const* environment;  // the job's, ended by a null
  int report_fd;  // the exec failure's errno goes here
};

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool sets_name(const JobEnvironment& entries, std::string_view entry) {
  const std::string_view name = name_of(entry);
  return std::any_of(entries.begin(), entries.end(),
                     [name](const std::string& own) { return name_of(own) == name; });
}

// The server's environment with the job's own entries in place of any of
// the same name, and without those the job's own name alone; made before
// vfork, since the child may not allocate.
std::vector<std::string> job_environment(const JobEnvironment& own) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!sets_name(own, *entry)) entries.emplace_back(*entry);
  }
  for (const std::string& entry : own) {
    if (entry.find('=') != std::string::npos) entries.push_back(entry);
  }
  return entries;
}

void write_message(int fd, const std::string& text) {
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
}

// fd as the descriptor target, open across the exec (the server opens
// every descriptor close-on-exec).
void place_descriptor(int fd, int target) {
  if (fd == target) {
    fcntl(fd, F_SETFD, 0);
  } else {
    dup2(fd, target);
  }
}

// Between vfork and exec: only async-signal-safe calls, and nothing that
// writes the memory it shares with the server.
[[noreturn]] void run_child(const ChildPlan& plan) {
  if (plan.terminal_fd >= 0) {
    // A session of its own, so that the pseudo-terminal can be its
    // controlling terminal, with the job's group (its own) in the foreground:
    // Ctrl+C there reaches the job alone.
    setsid();
    ioctl(plan.terminal_fd, TIOCSCTTY, 0);
    tcsetpgrp(plan.terminal_fd, getpid());
    for (int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) place_descriptor(plan.terminal_fd, target);
  } else {
    // Its own process group, so a signal to the server's group spares it.
    setpgid(0, 0);
    if (plan.input_fd >= 0) place_descriptor(plan.input_fd, STDIN_FILENO);
    place_descriptor(plan.output_fd, STDOUT_FILENO);
    place_descriptor(plan.output_fd, STDERR_FILENO);
  }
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

// SIGCHLD (and SIGWINCH, the console's new size) blocked and readable on a
// descriptor while a job runs, so the wait for the job can also watch other
// descriptors. Made before the job
// starts: a SIGCHLD delivered before it is blocked would be lost.
class ChildSignals {
 public:
  ChildSignals() {
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigaddset(&child, SIGWINCH);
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

// Reads every signal waiting; true when a SIGWINCH was among them.
bool drain_signals(int signal_fd) {
  bool resized = false;
  signalfd_siginfo info;
  while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGWINCH) resized = true;
  }
  return resized;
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

void close_descriptor(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Where a job's terminal or output leads, made before the job starts: a
// pseudo-terminal of the server's when the server has a terminal (in the
// terminal's normal mode and size), else a pipe for the job's standard
// output and error. The server keeps the reading end (non-blocking); it
// closes the job's end once the job has it, so that the reading end tells
// when every writer has gone.
class JobChannel {
 public:
  JobChannel() = default;
  ~JobChannel() {
    close_descriptor(&server_end_);
    close_descriptor(&job_end_);
    close_descriptor(&input_);
  }
  JobChannel(const JobChannel&) = delete;
  JobChannel& operator=(const JobChannel&) = delete;

  // False when no pseudo-terminal could be had.
  bool open_terminal(int console_terminal, const termios& mode) {
    server_end_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (server_end_ < 0 || grantpt(server_end_) != 0 || unlockpt(server_end_) != 0 ||
        ptsname_r(server_end_, name, sizeof name) != 0) {
      close_descriptor(&server_end_);
      return false;
    }
    job_end_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (job_end_ < 0) {
      close_descriptor(&server_end_);
      return false;
    }
    // The console turns "\n" into "\r\n" on its way out; so the output is
    // kept as the job wrote it, the job's terminal does not do it again.
    termios job_mode = mode;
    job_mode.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    tcsetattr(job_end_, TCSANOW, &job_mode);
    fcntl(server_end_, F_SETFL, O_NONBLOCK);
    terminal_ = true;
    pass_window_size(console_terminal);
    return true;
  }

  // With detach_input the job reads /dev/null: a terminal it does not own
  // would stop it at its first read.
  bool open_pipe(bool detach_input) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    server_end_ = ends[0];
    job_end_ = ends[1];
    // Only the server's end is non-blocking: the job writes as to any pipe.
    fcntl(job_end_, F_SETFL, 0);
    if (detach_input) input_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return true;
  }

  void pass_window_size(int console_terminal) const {
    winsize size{};
    if (terminal_ && ioctl(console_terminal, TIOCGWINSZ, &size) == 0) ioctl(server_end_, TIOCSWINSZ, &size);
  }

  bool is_terminal() const { return terminal_; }
  int server_end() const { return server_end_; }
  int job_end() const { return job_end_; }
  int input() const { return input_; }
  void close_job_end() {
    close_descriptor(&job_end_);
    close_descriptor(&input_);
  }

 private:
  int server_end_ = -1;
  int job_end_ = -1;
  int input_ = -1;
  bool terminal_ = false;
};

// How long the relay goes on after the job's leader has ended, while a
// process it left behind still holds the terminal or pipe: until the output
// has been quiet this long, and no longer than the limit in all.
constexpr int kQuietAfterExitMs = 20;
constexpr std::chrono::milliseconds kRelayAfterExitLimit{1000};

// Moves the bytes while a job runs: its output to the console (or standard
// output) and to the watch; keys typed on the console to its terminal.
// One read of what *fd has: empty when nothing was there. At the end (0
// from a pipe whose writers are gone, EIO from a terminal's) *fd becomes -1.
std::string_view read_available(int* fd, char* buffer, std::size_t size) {
  const ssize_t n = ::read(*fd, buffer, size);
  if (n > 0) return {buffer, static_cast<std::size_t>(n)};
  if (n == 0 || (errno != EAGAIN && errno != EINTR)) *fd = -1;
  return {};
}

class Relay {
 public:
  Relay(int job_fd, int console_fd, int keys_fd, LinuxConsole& console, const JobOutput& output)
      : job_fd_(job_fd), console_fd_(console_fd), keys_fd_(keys_fd), console_(console), output_(output) {}

  // -1 once the job's side is closed (or, for keys, never relayed).
  int job_fd() const { return job_fd_; }
  int keys_fd() const { return keys_fd_; }

  void relay_output() {
    char buffer[65536];
    const std::string_view bytes = read_available(&job_fd_, buffer, sizeof buffer);
    if (bytes.empty()) return;
    // A console that is gone costs the console's copy alone.
    write_all(console_fd_, bytes.data(), bytes.size());
    output_(bytes);
  }

  // A key the job's terminal has no room for is dropped, never waited for.
  // The server's stop key stays the server's.
  void relay_keys() {
    char buffer[256];
    const std::string_view typed = read_available(&keys_fd_, buffer, sizeof buffer);
    if (typed.empty()) return;
    const std::string keys = console_.keep_stop_keys(typed);
    ssize_t ignored = ::write(job_fd_, keys.data(), keys.size());
    (void)ignored;
  }

  // What the job wrote before it ended is read before the wait returns; a
  // process it left behind holding the channel does not hold the server.
  void relay_after_exit() {
    const auto limit = std::chrono::steady_clock::now() + kRelayAfterExitLimit;
    while (job_fd_ >= 0 && std::chrono::steady_clock::now() < limit) {
      pollfd p = {job_fd_, POLLIN, 0};
      const int ready = poll(&p, 1, kQuietAfterExitMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      relay_output();
    }
  }

 private:
  int job_fd_;
  int console_fd_;
  int keys_fd_;
  LinuxConsole& console_;
  const JobOutput& output_;
};

// A running job as its wait sees it.
struct JobWait {
  int pid;
  int terminal;  // the console's, when the job has a pseudo-terminal; else -1
  const JobChannel* channel;
  Relay* relay;
};

// Woken by the job's changes of state, its output, keys typed and the
// watch's descriptor, never by a timer, but for the grace period of an end
// asked for.
std::optional<int> wait_for_job(const JobWait& job, const JobWatch& watch, int child_signal_fd,
                                bool* ended_on_request) {
  JobEnding ending;
  int end_fd = watch.end_fd;
  const int pid = job.pid;
  // An end asked for while the job was being started may have left nothing
  // to read on the descriptor: it is asked once before the first wait.
  if (end_fd >= 0 && watch.end_requested()) ending.begin(pid);
  for (;;) {
    int status = 0;
    const pid_t reaped = waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (reaped < 0 && errno != EINTR) return std::nullopt;
    if (reaped == pid && !WIFSTOPPED(status)) {
      job.relay->relay_after_exit();
      *ended_on_request = ending.asked();
      return status;
    }
    // Stopped from its terminal (Ctrl+Z): nothing here could resume it later.
    if (reaped == pid && job.terminal >= 0 && is_terminal_stop(WSTOPSIG(status))) kill(-pid, SIGCONT);
    if (reaped != 0) continue;

    pollfd fds[] = {{child_signal_fd, POLLIN, 0},
                    {ending.asked() ? -1 : end_fd, POLLIN, 0},
                    {job.relay->job_fd(), POLLIN, 0},
                    {job.relay->keys_fd(), POLLIN, 0}};
    const int check_ms = ending.asked() ? -1 : watch.end_check_ms();
    const int left_ms = ending.milliseconds_left();
    const int wait_ms = check_ms < 0 ? left_ms : left_ms < 0 ? check_ms : std::min(check_ms, left_ms);
    if (poll(fds, 4, wait_ms) < 0 && errno != EINTR) return std::nullopt;
    if (check_ms >= 0 && fds[1].revents == 0 && watch.end_requested()) ending.begin(pid);
    if (fds[0].revents != 0 && drain_signals(child_signal_fd)) job.channel->pass_window_size(job.terminal);
    // A descriptor that broke would wake every poll: it is watched no more,
    // once its owner has looked at it (and so learnt that it broke).
    if (fds[1].revents != 0 && watch.end_requested()) ending.begin(pid);
    if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) end_fd = -1;
    if (fds[2].revents != 0) job.relay->relay_output();
    if (fds[3].revents != 0) job.relay->relay_keys();
    ending.kill_when_due(pid);
  }
}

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
  const int terminal = console_.terminal_fd();
  // Only a server in the terminal's foreground reads its keys; one started
  // in the background must not take them from its shell.
  const bool relay_keys = terminal >= 0 && tcgetpgrp(terminal) == getpgrp();
  int32_t priority_class = priority_.current_class();
  std::string refused = "vornd: the system refused priority class " +
                        std::to_string(priority_class) +
                        "; the job runs at the server's own class\n";

  std::vector<std::string> entries = job_environment(environment);
  std::vector<char*> pointers;
  for (std::string& entry : entries) pointers.push_back(entry.data());
  pointers.push_back(nullptr);

  JobChannel channel;
  const bool on_terminal = terminal >= 0 && channel.open_terminal(terminal, console_.normal_mode());
  if (!on_terminal && !channel.open_pipe(terminal >= 0)) return JobOutcome{};
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return JobOutcome{};
  const ChildSignals child_signals;

  if (on_terminal && relay_keys) {
    console_.enter_relay_mode();
  } else {
    console_.enter_normal_mode();
  }
  // The console's mode is changed from a background process group, which
  // SIGTTOU would otherwise stop.
  struct sigaction ignore = {};
  struct sigaction old_ttou = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTTOU, &ignore, &old_ttou);

  const char* command = text != nullptr ? text : "";
  // The mask is looked up here: with no StopSignals alive that stores it,
  // and the child must not write the memory it shares with the server.
  ChildPlan plan = {interpreter_.c_str(),
                    command,
                    on_terminal ? channel.job_end() : -1,
                    channel.job_end(),
                    channel.input(),
                    priority_class,
                    &refused,
                    &StopSignals::original_mask(),
                    pointers.data(),
                    report[1]};
  pid_t pid = start_child(plan);
  close(report[1]);
  channel.close_job_end();

  JobOutcome outcome;
  if (pid > 0) {
    // The child does the same; whichever runs first, neither has to wait. A
    // job of its own session already leads its own group.
    if (!on_terminal) setpgid(pid, pid);
    bool not_started = exec_failed(report[0]);
    if (!not_started) watch.started(pid);
    Relay relay(channel.server_end(), on_terminal ? console_.output_fd() : console_.standard_output_fd(),
                on_terminal && relay_keys ? terminal : -1, console_, watch.output);
    JobWait wait{pid, on_terminal ? terminal : -1, &channel, &relay};
    bool ended_on_request = false;
    std::optional<int> status = wait_for_job(wait, watch, child_signals.fd(), &ended_on_request);
    if (!not_started) outcome = status ? job_outcome(*status) : JobOutcome{true, -1, 0};
    outcome.ended_on_request = ended_on_request;
  }
  close(report[0]);

  sigaction(SIGTTOU, &old_ttou, nullptr);
  console_.enter_key_mode();
  return outcome;
}

