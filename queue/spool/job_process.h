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

#include "queue/leftover_job.h"
#include "queue/spool/file_system.h"
#include "queue/status.h"
#include "queue/store.h"

namespace vorn::queue {

// The server's record of the job it starts, jobs/running: the group (its
// leader's pid), the time of the record by the boot clock (just after the
// leader was made, before its command runs: a leader made at most two
// seconds before it is the recorded one), the boot's id and the element's
// name. One fixed-size line rewritten in place for each job, with O_DSYNC,
// before the job's command may run: it is the start's durable mark (a
// server that dies after it leaves a request the next server keeps aside
// as interrupted, whichever area its element is in), and a server killed
// at any moment leaves a whole record (a single write into one page) that
// names every job that may be running. The file is made (or kept from the
// last server), blanked and flushed with its directory as the queue opens,
// so that each job's write is one flush of one block. A record outlives its job harmlessly: it names a
// leader that has ended, which no later server mistakes for a running job,
// and an element that has left the started area.
class JobRecordWriter {
 public:
  // fs must outlive the writer.
  explicit JobRecordWriter(FileSystem& fs) : fs_(fs) {}
  ~JobRecordWriter() { close(); }
  JobRecordWriter(const JobRecordWriter&) = delete;
  JobRecordWriter& operator=(const JobRecordWriter&) = delete;

  // REQUIRES: the caller holds the queue's lock and has ended leftover jobs.
  void open(const std::string& queue_directory);
  // On the disk when it returns ok and durable; a failure may have left the
  // old record or this one. Not durable is for a start whose mark is on the
  // disk already (a post journalled as started): the record then only
  // names the group, for a server killed while the job runs, and a power
  // cut ends the job with the machine.
  Status record(const std::string& name, int process_group, bool durable);
  void close();

 private:
  Status make_file();

  FileSystem& fs_;
  std::string path_;
  int fd_ = -1;            // O_DSYNC
  int unflushed_fd_ = -1;  // the same file, written without a flush
};

// The recorded request had started: an element of it named name still in
// the taken area, or back in the waiting area (the take's rename, not
// flushed, lost in a power cut that kept the record), goes to the started
// area, on the disk before its record goes.
Status mark_recorded_started(const std::string& queue_directory, const std::string& name, FileSystem& fs);

// Ends every job whose server died while it ran (the records of jobs/:
// jobs/running, or jobs/<name> as earlier releases wrote them): when its
// group's leader still runs and started when recorded, the group and the
// leader get SIGTERM and, should the leader outlive the grace period,
// SIGKILL (a kInterrupted notice says which). A record names a request
// whose job had started: its element, still in the taken area when its
// server died before the unflushed move into the started area reached the
// disk, is moved there (flushed), to be kept aside as interrupted. Each
// record of an earlier release is removed after that; jobs/running is
// left to be written over. REQUIRES: the caller holds the lock and has
// not yet taken anything.
// Fails (with the records not yet dealt with left in place) when the jobs
// area cannot be read or an element cannot be moved.
Status end_leftover_jobs(const std::string& queue_directory, std::vector<QueueNotice>* notices,
                         FileSystem& fs = real_file_system(),
                         std::chrono::milliseconds grace = kLeftoverJobGracePeriod,
                         JobProcesses& processes = real_job_processes());

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_JOB_PROCESS_H_
