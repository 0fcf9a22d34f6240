// Jobs: each command line goes whole to the command interpreter, in a
// process of its own, on a pseudo-terminal of the server's whose output and
// keys the server relays (or with its output to a pipe the server relays,
// when the server has no terminal).
#ifndef VORN_SERVER_PLATFORM_COMMAND_LINUX_H_
#define VORN_SERVER_PLATFORM_COMMAND_LINUX_H_

#include <string>

#include "server/platform/command.h"
#include "server/platform/console_linux.h"
#include "server/platform/priority.h"

namespace vorn::server {

inline constexpr const char* kCommandInterpreter = "/bin/sh";

// How a child ended, from waitpid's status.
JobOutcome job_outcome(int wait_status);

class LinuxCommandService : public CommandService {
 public:
  // Jobs run at priority's class in force. Both must outlive the service.
  LinuxCommandService(const PriorityService& priority, LinuxConsole& console,
                      std::string interpreter = kCommandInterpreter);

  // Runs `interpreter -c text` in its own process group and waits. When the
  // console is a terminal, the job gets a pseudo-terminal of its own in the
  // console's normal mode and size (SIGWINCH passes a new size on), its group
  // the foreground there, and the server relays: the job's output to the
  // console, keys typed on the console (in relay mode, when the server holds
  // the console's foreground) to the job's terminal, whose own line
  // discipline makes Ctrl+C the job's alone. Otherwise the job's standard
  // output and error are a pipe the server relays to its standard output,
  // and its standard input is the server's. Either way watch.output gets
  // every byte relayed; what is still buffered when the job's leader ends is
  // read before the wait returns (for a moment at most, should a process the
  // job left behind hold the channel open). Without a pseudo-terminal to be
  // had, a server on a terminal runs the job on a pipe with /dev/null for
  // input. A job stopped from its terminal (Ctrl+Z) is continued: nothing
  // here could resume it later. watch.started learns the job's group once
  // its process exists, before anything of the job runs (job_child.h); the
  // command runs only once it has returned true. started is false when the
  // command did not run: watch.started said no, or a call of the job's
  // set-up or its exec failed (a line "vornd: the job was not started: ..."
  // among its output says which). When the class in force cannot be applied
  // after all, the job says so on its standard error and runs at the
  // server's own class. exit_status is -1 when how the job ended could not
  // be learned (its process was reaped elsewhere). A job run as a user
  // whose groups, gid or uid cannot be taken does not run ("setuid failed:
  // ..."); its class is applied before, with the server's rights.
  JobOutcome run_command(const char* text, const JobEnvironment& environment,
                         const JobWatch& watch, const JobUser* user) override;

 private:
  const PriorityService& priority_;
  LinuxConsole& console_;
  std::string interpreter_;
};

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_COMMAND_LINUX_H_
