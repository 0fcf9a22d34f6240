#include "queue/leftover_job.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace vorn::queue {

namespace {

constexpr std::chrono::milliseconds kEndPoll{20};
// How long a group that got SIGKILL may take to go.
constexpr std::chrono::seconds kKillPatience{2};

// A job is recorded just after it starts, by the boot clock: reading its
// start from /proc instead would cost every job a slow read. A leader that
// started up to this long before its record is the recorded process; the
// kernel gives a pid to another process only after the old one has gone.
constexpr uint64_t kRecordSlackTicks = 200;

// The fields of /proc/<pid>/stat after the command's closing parenthesis,
// which may itself hold blanks and parentheses.
bool process_stat_fields(int pid, std::vector<std::string>* fields) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return false;
  std::istringstream rest(text.substr(end + 1));
  fields->assign(std::istream_iterator<std::string>(rest), {});
  return true;
}

class LinuxJobProcesses : public JobProcesses {
 public:
  bool start_time(int pid, uint64_t* ticks) override {
    // After the command: state, then starttime as the 20th field from there.
    constexpr std::size_t kState = 0;
    constexpr std::size_t kStartTime = 19;
    std::vector<std::string> fields;
    if (!process_stat_fields(pid, &fields) || fields.size() <= kStartTime || fields[kState] == "Z") {
      return false;
    }
    return std::sscanf(fields[kStartTime].c_str(), "%" SCNu64, ticks) == 1;
  }

  void signal_group(int group, int signal_number) override {
    if (kill(-group, signal_number) != 0) kill(group, signal_number);
  }
};

// True once the leader is gone, a zombie, or another process under its pid.
bool leader_has_ended(JobProcesses& processes, int pid, uint64_t recorded) {
  uint64_t started = 0;
  return !processes.start_time(pid, &started) || started > recorded || recorded - started > kRecordSlackTicks;
}

bool wait_for_end(JobProcesses& processes, int pid, uint64_t start_time, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!leader_has_ended(processes, pid, start_time)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kEndPoll);
  }
  return true;
}

}  // namespace

JobProcesses& real_job_processes() {
  static LinuxJobProcesses processes;
  return processes;
}

bool process_start_time(int pid, uint64_t* ticks) { return real_job_processes().start_time(pid, ticks); }

uint64_t boot_clock_ticks() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const auto ticks_per_second = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  return static_cast<uint64_t>(now.tv_sec) * ticks_per_second +
         static_cast<uint64_t>(now.tv_nsec) * ticks_per_second / 1000000000u;
}

const std::string& boot_id() {
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string text;
    in >> text;
    return text;
  }();
  return id;
}

std::string end_leftover_job(const std::string& id, int group, uint64_t start_time,
                             std::chrono::milliseconds grace, JobProcesses& processes) {
  if (leader_has_ended(processes, group, start_time)) return "";
  const std::string what = "Ended the job of " + id + " (process group " + std::to_string(group) +
                           "), left running when its server stopped";
  processes.signal_group(group, SIGTERM);
  if (wait_for_end(processes, group, start_time, grace)) return what + ": SIGTERM";
  processes.signal_group(group, SIGKILL);
  wait_for_end(processes, group, start_time, kKillPatience);
  return what + ": SIGKILL after " + std::to_string(grace.count() / 1000) + " s";
}

}  // namespace vorn::queue
