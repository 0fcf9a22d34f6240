// Moves the bytes while a job runs: its output to the console (or standard
// output) and to the watch; keys typed on the console to its terminal.
#ifndef VORN_SERVER_PLATFORM_JOB_RELAY_H_
#define VORN_SERVER_PLATFORM_JOB_RELAY_H_

#include "server/platform/command.h"
#include "server/platform/console_linux.h"

namespace vorn::server {

class Relay {
 public:
  // keys_fd -1: no keys are relayed. All must outlive the relay.
  Relay(int job_fd, int console_fd, int keys_fd, LinuxConsole& console, const JobOutput& output)
      : job_fd_(job_fd), console_fd_(console_fd), keys_fd_(keys_fd), console_(console), output_(output) {}

  // -1 once the job's side is closed (or, for keys, never relayed).
  int job_fd() const { return job_fd_; }
  int keys_fd() const { return keys_fd_; }

  // What the job has written, as far as it is there now.
  void relay_output();
  // A key the job's terminal has no room for is dropped, never waited for.
  // The server's stop key stays the server's.
  void relay_keys();
  // What the job wrote before it ended is read before the wait returns; a
  // process it left behind holding the channel does not hold the server.
  void relay_after_exit();
  // A line of the server's own among the job's output (why it did not run).
  void tell(std::string_view line);

 private:
  int job_fd_;
  int console_fd_;
  int keys_fd_;
  LinuxConsole& console_;
  const JobOutput& output_;
};

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_JOB_RELAY_H_
