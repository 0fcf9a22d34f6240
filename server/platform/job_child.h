// A job's process from its creation to its exec. The child is made sharing
// the server's memory (as vfork would: no page table is copied for a job),
// but the server runs on meanwhile: the child first waits for the server's
// word on a pipe, so that the server can make the job's start durable
// (its record, naming the child) before anything of the job runs. A server
// that dies before its word leaves a child that exits without running
// anything. After the word, the child sets itself up (its session or group,
// its terminal, its descriptors, its class) and execs; each of those steps
// is checked, and one that fails ends the child before the exec with a
// report the server reads, so no job runs in a wrong state.
#ifndef VORN_SERVER_PLATFORM_JOB_CHILD_H_
#define VORN_SERVER_PLATFORM_JOB_CHILD_H_

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/platform/command.h"

namespace vorn::server {

// Everything the child reads, made before it exists: between its creation
// and its exec it only makes system calls and writes no memory.
struct ChildPlan {
  const char* interpreter;
  const char* text;
  int terminal_fd;  // the job's own terminal, or -1 for output_fd
  int output_fd;    // standard output and error when it has no terminal
  int input_fd;     // standard input when it has no terminal; -1 the server's
  int32_t priority_class;
  const std::string* class_refused_message;  // for the job's standard error
  const sigset_t* signal_mask;  // the mask the server started with
  char* const* environment;     // the job's, ended by a null
  const JobUser* user;          // whom it runs as; null: the server's own user
};

// The server's environment with the job's own entries in place of any of
// the same name.
std::vector<std::string> job_environment(const JobEnvironment& own);

// What the child told of its way to the exec, read once it has exec'd or
// exited.
struct ChildReport {
  bool executed = false;  // its command runs (or ran)
  std::string failure;    // why it did not run, when it was told to
};

// What the child is given: the plan and its ends of the two pipes. Written
// before the child exists and never after, as the child reads it.
struct ChildArguments {
  const ChildPlan* plan = nullptr;
  int word_fd = -1;     // one byte means run; the end of the pipe means do not
  int word_end_fd = -1;  // the server's end, which the child closes at once
  int report_fd = -1;    // close-on-exec: it closes as the command starts
};

// A child waiting for the word to run. The destructor (when neither go nor
// cancel was called) cancels.
class StartingChild {
 public:
  StartingChild() = default;
  ~StartingChild();
  StartingChild(const StartingChild&) = delete;
  StartingChild& operator=(const StartingChild&) = delete;

  // Makes the child of plan, which must outlive the child's exec (until go
  // or cancel has returned). False, with errno set, when no child could be
  // made; "what" then says which call failed.
  bool start(const ChildPlan& plan, const char** what);
  pid_t pid() const { return pid_; }

  // Lets the child run its command and waits until it has exec'd or given
  // up; says what it told.
  ChildReport go();
  // Tells the child not to run: it exits without running anything.
  void cancel();

 private:
  ChildReport finish(bool told_to_run);

  ChildArguments child_;
  pid_t pid_ = -1;
  int word_fd_ = -1;    // the server's end of the word's pipe
  int report_fd_ = -1;  // the server's end of the report's pipe
  void* stack_ = nullptr;
  sigset_t server_mask_{};
};

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_JOB_CHILD_H_
