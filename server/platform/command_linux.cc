#include "server/platform/command_linux.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/platform/job_channel.h"
#include "server/platform/job_child.h"
#include "server/platform/job_relay.h"
#include "server/platform/job_wait.h"
#include "server/platform/stop_signals.h"

namespace vorn::server {

namespace {

// The console in the mode for a job while it runs: relay mode when the
// job's keys come from it, else its normal mode; key mode again after. The
// console's mode is changed from a background process group, which SIGTTOU
// would otherwise stop.
class ConsoleForJob {
 public:
  ConsoleForJob(LinuxConsole& console, bool relay) : console_(console) {
    if (relay) {
      console_.enter_relay_mode();
    } else {
      console_.enter_normal_mode();
    }
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTTOU, &ignore, &old_ttou_);
  }
  ~ConsoleForJob() {
    sigaction(SIGTTOU, &old_ttou_, nullptr);
    console_.enter_key_mode();
  }
  ConsoleForJob(const ConsoleForJob&) = delete;
  ConsoleForJob& operator=(const ConsoleForJob&) = delete;

 private:
  LinuxConsole& console_;
  struct sigaction old_ttou_ = {};
};

std::string not_started_line(const std::string& why) { return "vornd: the job was not started: " + why + "\n"; }

std::string system_error(const char* call, int error_number) {
  return std::string(call) + " failed: " + strerror(error_number);
}

// The job's environment as execle wants it: pointers into entries, ended
// by a null.
std::vector<char*> environment_pointers(std::vector<std::string>& entries) {
  std::vector<char*> pointers;
  for (std::string& entry : entries) pointers.push_back(entry.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The job's start is told (and made durable by the watch) before its
// command may run: the child waits for that.
JobOutcome start_and_wait(const ChildPlan& plan, JobChannel& channel, JobWait job, const JobWatch& watch,
                          int child_signal_fd) {
  StartingChild child;
  const char* call = "";
  const bool made = child.start(plan, &call);
  const int error_number = errno;
  channel.close_job_end();
  if (!made) {
    job.relay->tell(not_started_line(system_error(call, error_number)));
    return JobOutcome{};
  }
  job.pid = child.pid();
  // A group of its own before its record names the group; the child makes
  // it too. A job on a terminal leads a session of its own instead.
  if (job.terminal < 0 && setpgid(job.pid, job.pid) != 0) {
    job.relay->tell(not_started_line(system_error("setpgid", errno)));
    child.cancel();
  } else if (!watch.started(job.pid)) {
    child.cancel();
  } else if (const ChildReport report = child.go(); !report.executed) {
    if (!report.failure.empty()) job.relay->tell(not_started_line(report.failure));
  } else {
    watch.running();
    bool ended_on_request = false;
    const std::optional<int> status = wait_for_job(job, watch, child_signal_fd, &ended_on_request);
    JobOutcome outcome = status ? job_outcome(*status) : JobOutcome{true, -1, 0};
    outcome.ended_on_request = ended_on_request;
    return outcome;
  }
  // The child ends without running anything; it is reaped here.
  int status = 0;
  while (waitpid(job.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return JobOutcome{};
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
                                            const JobWatch& watch, const JobUser* user) {
  const int terminal = console_.terminal_fd();
  // Only a server in the terminal's foreground reads its keys; one started
  // in the background must not take them from its shell.
  const bool relay_keys = terminal >= 0 && tcgetpgrp(terminal) == getpgrp();
  const int32_t priority_class = priority_.current_class();
  const std::string refused = "vornd: the system refused priority class " + std::to_string(priority_class) +
                              "; the job runs at the server's own class\n";
  std::vector<std::string> entries = job_environment(environment);
  const std::vector<char*> pointers = environment_pointers(entries);

  JobChannel channel;
  const bool on_terminal = terminal >= 0 && channel.open_terminal(terminal, console_.normal_mode());
  const int console_fd = on_terminal ? console_.output_fd() : console_.standard_output_fd();
  if (!on_terminal && !channel.open_pipe(terminal >= 0)) {
    Relay(-1, console_fd, -1, console_, watch.output).tell(not_started_line(system_error("pipe2", errno)));
    return JobOutcome{};
  }
  Relay relay(channel.server_end(), console_fd, on_terminal && relay_keys ? terminal : -1, console_,
              watch.output);
  const ChildSignals child_signals;
  if (child_signals.fd() < 0) {
    relay.tell(not_started_line(system_error("signalfd", errno)));
    return JobOutcome{};
  }
  const ConsoleForJob console_mode(console_, on_terminal && relay_keys);
  // The mask is looked up here: with no StopSignals alive that stores it,
  // and the child must not write the memory it shares with the server.
  const ChildPlan plan = {interpreter_.c_str(),
                          text != nullptr ? text : "",
                          on_terminal ? channel.job_end() : -1,
                          channel.job_end(),
                          channel.input(),
                          priority_class,
                          &refused,
                          &StopSignals::original_mask(),
                          pointers.data(),
                          user};
  return start_and_wait(plan, channel, {-1, on_terminal ? terminal : -1, &channel, &relay}, watch,
                        child_signals.fd());
}

}  // namespace vorn::server
