// A job whose server died while it ran, as the next server to open the
// queue finds it (on a spool by its record in jobs/, on a database by its
// row) and ends it before it starts another: one job at a time holds
// across a server's death. The processes are reached through JobProcesses,
// so that a test can watch which it would end without ending any.
#ifndef VORN_QUEUE_LEFTOVER_JOB_H_
#define VORN_QUEUE_LEFTOVER_JOB_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace vorn::queue {

// How long a job that its dead server left running has after SIGTERM
// before it gets SIGKILL. Shorter than the grace of an end a poster asks
// for (kJobEndGraceSeconds): the whole queue waits on it, and the job has
// already lost its server and its terminal.
inline constexpr std::chrono::seconds kLeftoverJobGracePeriod{5};

class JobProcesses {
 public:
  virtual ~JobProcesses() = default;
  // The start time of process pid, in clock ticks after boot; false when
  // there is no such process (or it is a zombie).
  virtual bool start_time(int pid, uint64_t* ticks) = 0;
  // Sends signal_number to the group; to its leader alone while it has
  // none yet (a job on a terminal makes its session just before its exec).
  virtual void signal_group(int group, int signal_number) = 0;
};

// The machine's own: /proc/<pid>/stat and kill.
JobProcesses& real_job_processes();

// real_job_processes().start_time.
bool process_start_time(int pid, uint64_t* ticks);

// The boot clock now, in the ticks of process_start_time.
uint64_t boot_clock_ticks();

// This boot's id: start times count from the boot, so a record of an
// earlier boot names no process of this one.
const std::string& boot_id();

// Ends the group of a job recorded at start_time (boot clock ticks) whose
// server died while it ran, when its leader still runs and is that process:
// SIGTERM to the group and the leader, SIGKILL once grace has passed. The
// notice's text (which names id), or "" when it had ended.
std::string end_leftover_job(const std::string& id, int group, uint64_t start_time,
                             std::chrono::milliseconds grace, JobProcesses& processes = real_job_processes());

}  // namespace vorn::queue

#endif  // VORN_QUEUE_LEFTOVER_JOB_H_
