// Where a job's terminal or output leads, made before the job starts: a
// pseudo-terminal of the server's when the server has a terminal (in the
// terminal's normal mode and size), else a pipe for the job's standard
// output and error. The server keeps the reading end (non-blocking); it
// closes the job's end once the job has it, so that the reading end tells
// when every writer has gone.
#ifndef VORN_SERVER_PLATFORM_JOB_CHANNEL_H_
#define VORN_SERVER_PLATFORM_JOB_CHANNEL_H_

#include <termios.h>

namespace vorn::server {

// Closes *fd when it is open and sets it to -1.
void close_descriptor(int* fd);

class JobChannel {
 public:
  JobChannel() = default;
  ~JobChannel();
  JobChannel(const JobChannel&) = delete;
  JobChannel& operator=(const JobChannel&) = delete;

  // False when no pseudo-terminal could be had.
  bool open_terminal(int console_terminal, const termios& mode);
  // With detach_input the job reads /dev/null: a terminal it does not own
  // would stop it at its first read. False when no pipe could be had.
  bool open_pipe(bool detach_input);

  void pass_window_size(int console_terminal) const;

  bool is_terminal() const { return terminal_; }
  int server_end() const { return server_end_; }
  int job_end() const { return job_end_; }
  int input() const { return input_; }
  void close_job_end();

 private:
  int server_end_ = -1;
  int job_end_ = -1;
  int input_ = -1;
  bool terminal_ = false;
};

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_JOB_CHANNEL_H_
