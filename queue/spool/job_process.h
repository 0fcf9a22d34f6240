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

// The server's record of the job it runs, jobs/running: the group, the time
// of the record by the boot clock (just after the leader started: a leader
// that started at most two seconds before it is the recorded one), the
// boot's id and the element's name. One fixed-size line rewritten in place
// for each job, so that a server killed at any moment leaves a whole record
// (a single write into one page) and a job costs one system call. A record
// outlives its job harmlessly: it names a leader that has ended, which no
// later server mistakes for a running job. Not flushed: a power cut ends
// the job as well.
class JobRecordWriter {
 public:
  // fs must outlive the writer.
  explicit JobRecordWriter(FileSystem& fs) : fs_(fs) {}
  ~JobRecordWriter() { close(); }
  JobRecordWriter(const JobRecordWriter&) = delete;
  JobRecordWriter& operator=(const JobRecordWriter&) = delete;

  // REQUIRES: the caller holds the queue's lock and has ended leftover jobs.
  void open(const std::string& queue_directory);
  Status record(const std::string& name, int process_group);
  void close();

 private:
  int make_file();

  FileSystem& fs_;
  std::string path_;
  int fd_ = -1;
};

// Ends every job whose server died while it ran (the records of jobs/:
// jobs/running, or jobs/<name> as earlier releases wrote them): when its
// group's leader still runs and started when recorded, the group gets SIGTERM and, should
// the leader outlive the grace period, SIGKILL (a kInterrupted notice says
// which). Each record is removed. Fails when jobs/ cannot be read, as a job
// may then still run. REQUIRES: the caller holds the lock and has not yet
// taken anything.
Status end_leftover_jobs(const std::string& queue_directory, std::vector<QueueNotice>* notices,
                         FileSystem& fs = real_file_system(),
                         std::chrono::milliseconds grace = kJobGracePeriod);

#endif  // VORN_QUEUE_SPOOL_JOB_PROCESS_H_
