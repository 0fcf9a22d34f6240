#include "server/platform/job_channel.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vorn::server {

void close_descriptor(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

JobChannel::~JobChannel() {
  close_descriptor(&server_end_);
  close_descriptor(&job_end_);
  close_descriptor(&input_);
}

bool JobChannel::open_terminal(int console_terminal, const termios& mode) {
  server_end_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (server_end_ < 0 || grantpt(server_end_) != 0 || unlockpt(server_end_) != 0 ||
      ptsname_r(server_end_, name, sizeof name) != 0) {
    close_descriptor(&server_end_);
    return false;
  }
  job_end_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The console turns "\n" into "\r\n" on its way out; so the output is
  // kept as the job wrote it, the job's terminal does not do it again.
  termios job_mode = mode;
  job_mode.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
  if (job_end_ < 0 || tcsetattr(job_end_, TCSANOW, &job_mode) != 0 ||
      fcntl(server_end_, F_SETFL, O_NONBLOCK) != 0) {
    close_descriptor(&server_end_);
    close_descriptor(&job_end_);
    return false;
  }
  terminal_ = true;
  pass_window_size(console_terminal);
  return true;
}

bool JobChannel::open_pipe(bool detach_input) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  server_end_ = ends[0];
  job_end_ = ends[1];
  // Only the server's end is non-blocking: the job writes as to any pipe.
  bool ready = fcntl(job_end_, F_SETFL, 0) == 0;
  if (ready && detach_input) {
    input_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ready = input_ >= 0;
  }
  if (!ready) {
    close_descriptor(&server_end_);
    close_descriptor(&job_end_);
  }
  return ready;
}

// A size that cannot be passed on leaves the job's terminal at its last one.
void JobChannel::pass_window_size(int console_terminal) const {
  winsize size{};
  if (terminal_ && ioctl(console_terminal, TIOCGWINSZ, &size) == 0) ioctl(server_end_, TIOCSWINSZ, &size);
}

void JobChannel::close_job_end() {
  close_descriptor(&job_end_);
  close_descriptor(&input_);
}

}  // namespace vorn::server
