// The command seam: hand one command line to the command interpreter, wait.
#ifndef VORN_SERVER_PLATFORM_COMMAND_H_
#define VORN_SERVER_PLATFORM_COMMAND_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "queue/queue_client.h"  // kJobEndGraceSeconds
#include "server/platform/accounts.h"

namespace vorn::server {

// How a job's process ended.
struct JobOutcome {
  bool started = false;  // false when the interpreter could not be started
  int exit_status = 0;   // when it exited
  int signal = 0;        // non-zero when a signal ended it
  bool ended_on_request = false;  // the watch asked for its end
};

// Told the job's process group (its leader's pid) once the job's process
// exists, before its command runs: the command runs only once this has
// returned true (the queue has made the start durable); on false the
// process ends without running anything.
using JobStarted = std::function<bool(int process_group)>;

// Told each piece of a job's output as the server relays it, in order.
using JobOutput = std::function<void(std::string_view bytes)>;

// What the server watches while a job runs, besides the job itself. Once
// the job runs, and whenever end_fd is readable, end_requested is asked;
// once it says yes, the job's process group gets SIGTERM, and SIGKILL
// kJobEndGraceSeconds later if it still runs. end_requested must read what
// made end_fd readable, so that it does not stay readable, and must not
// wait when there is nothing to read. Without an end_fd no end is ever
// asked for.
struct JobWatch {
  JobStarted started = [](int) { return true; };
  // Told once the job's command runs, before the wait for its end.
  std::function<void()> running = [] {};
  int end_fd = -1;
  std::function<bool()> end_requested = [] { return false; };
  // end_requested is also asked once this many milliseconds have passed
  // (asked again before each wait; -1: never).
  std::function<int()> end_check_ms = [] { return -1; };
  JobOutput output = [](std::string_view) {};
};

// "NAME=value" entries a job gets in place of the server's own of that name,
// and "NAME" alone for one it does not get at all; the rest of its
// environment is the server's.
using JobEnvironment = std::vector<std::string>;

class CommandService {
 public:
  virtual ~CommandService() = default;
  // Runs the whole text as one command line in the current directory, at the
  // priority class in force, on a terminal of the server's (or with its
  // output to the server), with the server's environment and the entries of
  // environment, and waits for it; tells watch.started once the job's process
  // exists, before its command runs (and runs it only on true), watch.output
  // what the job writes, and ends the job when the watch asks for it. With
  // a user, the job runs as that user (its groups, gid and uid, each
  // checked before anything of the job runs), its terminal the user's; null
  // runs it as the server.
  virtual JobOutcome run_command(const char* text, const JobEnvironment& environment,
                                 const JobWatch& watch, const JobUser* user) = 0;
};

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_COMMAND_H_
