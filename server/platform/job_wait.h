// The server's wait for a running job: woken by the job's changes of state,
// its output, keys typed and the watch's descriptor, never by a timer, but
// for the grace period of an end asked for.
#ifndef VORN_SERVER_PLATFORM_JOB_WAIT_H_
#define VORN_SERVER_PLATFORM_JOB_WAIT_H_

#include <signal.h>

#include <optional>

#include "server/platform/command.h"
#include "server/platform/job_channel.h"
#include "server/platform/job_relay.h"

namespace vorn::server {

// SIGCHLD (and SIGWINCH, the console's new size) blocked and readable on a
// descriptor while a job runs, so the wait for the job can also watch other
// descriptors. Made before the job starts: a SIGCHLD delivered before it is
// blocked would be lost.
class ChildSignals {
 public:
  ChildSignals();
  ~ChildSignals();
  ChildSignals(const ChildSignals&) = delete;
  ChildSignals& operator=(const ChildSignals&) = delete;

  // -1 when no descriptor could be had (errno says why): no job can be
  // waited for then.
  int fd() const { return fd_; }

 private:
  sigset_t old_mask_;
  int fd_ = -1;
};

// A running job as its wait sees it.
struct JobWait {
  int pid;
  int terminal;  // the console's, when the job has a pseudo-terminal; else -1
  const JobChannel* channel;
  Relay* relay;
};

// Waits for the job's end and returns waitpid's status, or nothing when the
// job could not be waited for (reaped elsewhere). A stop from the job's
// terminal (Ctrl+Z) is continued: nothing here could resume it later. Once
// watch asks for the end, the job's group gets SIGTERM, then SIGKILL after
// the grace period; *ended_on_request says whether it was asked.
std::optional<int> wait_for_job(const JobWait& job, const JobWatch& watch, int child_signal_fd,
                                bool* ended_on_request);

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_JOB_WAIT_H_
