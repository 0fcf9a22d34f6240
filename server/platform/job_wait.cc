#include "server/platform/job_wait.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace vorn::server {

using queue::kJobEndGraceSeconds;

namespace {

bool is_terminal_stop(int signal_number) {
  return signal_number == SIGTSTP || signal_number == SIGTTIN || signal_number == SIGTTOU;
}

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

// What one poll woke for: the signals, the watch, the job's output, keys.
void handle_wakeup(const JobWait& job, const JobWatch& watch, int child_signal_fd, const pollfd (&fds)[4],
                   int* end_fd, JobEnding* ending) {
  if (fds[0].revents != 0 && drain_signals(child_signal_fd)) job.channel->pass_window_size(job.terminal);
  // A descriptor that broke would wake every poll: it is watched no more,
  // once its owner has looked at it (and so learnt that it broke).
  if (fds[1].revents != 0 && watch.end_requested()) ending->begin(job.pid);
  if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) *end_fd = -1;
  if (fds[2].revents != 0) job.relay->relay_output();
  if (fds[3].revents != 0) job.relay->relay_keys();
}

}  // namespace

ChildSignals::ChildSignals() {
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigaddset(&child, SIGWINCH);
  if (pthread_sigmask(SIG_BLOCK, &child, &old_mask_) != 0) {
    pthread_sigmask(SIG_SETMASK, nullptr, &old_mask_);
    return;
  }
  fd_ = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
}

ChildSignals::~ChildSignals() {
  if (fd_ >= 0) close(fd_);
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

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
    if (reaped == pid && job.terminal >= 0 && is_terminal_stop(WSTOPSIG(status))) kill(-pid, SIGCONT);
    if (reaped != 0) continue;

    pollfd fds[] = {{child_signal_fd, POLLIN, 0},
                    {ending.asked() ? -1 : end_fd, POLLIN, 0},
                    {job.relay->job_fd(), POLLIN, 0},
                    {job.relay->keys_fd(), POLLIN, 0}};
    // The watch may want a look of its own while no descriptor wakes (a
    // store away from its database, say).
    const int check_ms = ending.asked() ? -1 : watch.end_check_ms();
    const int left_ms = ending.milliseconds_left();
    const int wait_ms = check_ms < 0 ? left_ms : left_ms < 0 ? check_ms : std::min(check_ms, left_ms);
    if (poll(fds, 4, wait_ms) < 0 && errno != EINTR) return std::nullopt;
    if (check_ms >= 0 && fds[1].revents == 0 && watch.end_requested()) ending.begin(pid);
    handle_wakeup(job, watch, child_signal_fd, fds, &end_fd, &ending);
    ending.kill_when_due(pid);
  }
}

}  // namespace vorn::server
