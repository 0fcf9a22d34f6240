// The process group of a started job, kept beside its element in the jobs
// area, so that a server that opens the queue after its server died ends a
// job still running instead of starting another beside it (one job at a
// time). spool.cc describes the protocol.
#ifndef VORN_QUEUE_SPOOL_JOB_PROCESS_H_
#define VORN_QUEUE_SPOOL_JOB_PROCESS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "queue/spool/file_system.h"
#include "queue/status.h"
#include "queue/store.h"

// How long a job left running has after SIGTERM before it gets SIGKILL.
inline constexpr std::chrono::seconds kJobGracePeriod{5};

// The start time of the process, in clock ticks after boot, from
// /proc/<pid>/stat; false when there is no such process (or it is a zombie).
bool process_start_time(int pid, uint64_t* ticks);

// Writes jobs/<name>: the group, the time of this record by the boot clock
// (just after the leader started: a leader that started at most two seconds
// before it is the recorded one) and the boot's id. Not flushed: a power cut
// ends the job as well.
Status record_job_process(const std::string& queue_directory, const std::string& name,
                          int process_group, FileSystem& fs = real_file_system());

// Removes jobs/<name> once its job has ended. A record that cannot be
// removed is harmless: it names a leader that has ended, which no later
// server mistakes for a running job.
void remove_job_process(const std::string& queue_directory, const std::string& name,
                        FileSystem& fs = real_file_system());

// Ends every job whose server died while it ran: when its group's leader
// still runs and started when recorded, the group gets SIGTERM and, should
// the leader outlive the grace period, SIGKILL (a kInterrupted notice says
// which). Each record is removed. REQUIRES: the caller holds the lock and
// has not yet taken anything.
void end_leftover_jobs(const std::string& queue_directory, std::vector<QueueNotice>* notices,
                       FileSystem& fs = real_file_system(),
                       std::chrono::milliseconds grace = kJobGracePeriod);

#endif  // VORN_QUEUE_SPOOL_JOB_PROCESS_H_
