// Jobs: each command line goes whole to the command interpreter, in a
// process of its own that gets the server's terminal while it runs.
#ifndef VORN_SERVER_PLATFORM_COMMAND_LINUX_H_
#define VORN_SERVER_PLATFORM_COMMAND_LINUX_H_

#include <optional>
#include <string>

#include "server/platform/command.h"
#include "server/platform/console_linux.h"
#include "server/platform/priority.h"

inline constexpr const char* kCommandInterpreter = "/bin/sh";

// How a child ended, from waitpid's status.
JobOutcome job_outcome(int wait_status);

class LinuxCommandService : public CommandService {
 public:
  // Jobs run at priority's class in force. Both must outlive the service.
  LinuxCommandService(const PriorityService& priority, LinuxConsole& console,
                      std::string interpreter = kCommandInterpreter);

  // Runs `interpreter -c text` in its own process group, as the terminal's
  // foreground group when the server holds the foreground (so Ctrl+C reaches
  // the job and not the server), with the terminal in normal mode, and waits.
  // A job stopped from the terminal (Ctrl+Z) is continued: nothing here
  // could resume it later. started is false when the interpreter could not
  // be started; the job then ran nothing. When the class in force cannot be
  // applied after all, the job says so on its standard error and runs at
  // the server's own class. exit_status is -1 when how the job ended could
  // not be learned (its process was reaped elsewhere). watch.started learns
  // the job's group once its interpreter runs (not when it could not start).
  JobOutcome run_command(const char* text, const JobEnvironment& environment,
                         const JobWatch& watch) override;

 private:
  std::optional<int> wait_for_job(int pid, bool holds_terminal, const JobWatch& watch,
                                  int child_signal_fd, bool* ended_on_request);

  const PriorityService& priority_;
  LinuxConsole& console_;
  std::string interpreter_;
};

#endif  // VORN_SERVER_PLATFORM_COMMAND_LINUX_H_
