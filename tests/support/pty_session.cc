/*
 * Runs programs for the tests, either on a terminal of their own (PtySession) or with their output
 * in two pipes (run_program). Both build the environment and arguments first, fork, and let the
 * child turn itself into the program. A session gathers all output in one text with a cursor: the
 * waits search from the cursor and read more until the text appears, the time is up or the
 * terminal closes. The exit status is collected once and kept.
 */
#include "support/pty_session.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/posted_line.h"
#include "support/processes.h"

extern char** environ;

namespace vorn {


namespace {

using Clock = std::chrono::steady_clock;

// The environment and argument vectors, built before fork so the child
// only calls what is safe there.
struct ExecVectors {
  // Owns the characters that environment points to; it must not change once those pointers are
  // taken.
  std::vector<std::string> environment_texts;
  std::vector<char*> environment;
  // Points into the launch's own strings, so the launch must outlive the exec.
  std::vector<char*> arguments;
};

// Inherited variables come first, except those the launch names; then the launch's own. A name
// without a value is thus removed from the child's environment.
void build_vectors(const ChildLaunch& launch, ExecVectors& vectors) {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (launch.environment.count(name) == 0) vectors.environment_texts.push_back(text);
  }
  for (const auto& [name, value] : launch.environment) {
    if (value) vectors.environment_texts.push_back(name + "=" + *value);
  }
  // Only now that all texts are in place: adding another could move them and leave earlier
  // pointers dangling.
  for (std::string& text : vectors.environment_texts) vectors.environment.push_back(text.data());
  vectors.environment.push_back(nullptr);
  for (const std::string& argument : launch.arguments) {
    vectors.arguments.push_back(const_cast<char*>(argument.c_str()));
  }
  vectors.arguments.push_back(nullptr);
}

// In the child: directory, user, then the program. Never returns.
[[noreturn]] void become(const ChildLaunch& launch, const ExecVectors& vectors) {
  // A blocked signal stays blocked across fork and exec, so the program would inherit the test's
  // mask.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!launch.directory.empty() && chdir(launch.directory.c_str()) != 0) _exit(126);
  if (launch.user) {
    const gid_t group = launch.group.value_or(*launch.user);
    // The user goes last: once root is given up, the groups can no longer be changed.
    if (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(*launch.user) != 0) _exit(126);
  }
  // Searches no PATH, so the first argument must be a path. It returns only on failure, told as
  // 127; a failed step before it gives 126.
  execve(vectors.arguments[0], vectors.arguments.data(), vectors.environment.data());
  _exit(127);
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Never below 0, as poll takes a negative time to mean waiting without end.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

PtySession::PtySession(const ChildLaunch& launch) {
  ExecVectors vectors;
  build_vectors(launch, vectors);
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ == 0) become(launch, vectors);
  if (master_ >= 0) fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtySession::~PtySession() {
  // Once the status is collected the pid may belong to another process, so only an uncollected
  // child is killed.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    reap(true);
  }
  if (master_ >= 0) close(master_);
}

// False means that no more can come; a round without output is still true, so the callers watch
// the deadline themselves.
bool PtySession::read_some(Clock::time_point deadline) {
  pollfd ready = {master_, POLLIN, 0};
  // Short rounds, so a program that ended is noticed even while something
  // it left behind keeps the terminal open.
  const int wait = std::min(milliseconds_until(deadline), 100);
  const int count = poll(&ready, 1, wait);
  if (count <= 0) return true;
  char buffer[4096];
  const ssize_t got = read(master_, buffer, sizeof buffer);
  if (got > 0) {
    output_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
  // EIO: every slave side is closed.
  return got < 0 && errno == EINTR;
}

// Searches before it reads, so text already gathered is found even with no patience left. With
// move, a ten-character match at 2 puts the cursor at 12, and the next search cannot find it
// again.
bool PtySession::find(std::string_view text, std::chrono::seconds patience, bool move) {
  const Clock::time_point deadline = Clock::now() + patience;
  for (;;) {
    const std::size_t at = output_.find(text, cursor_);
    if (at != std::string::npos) {
      if (move) cursor_ = at + text.size();
      return true;
    }
    // Closed: what was read is all there will be.
    if (Clock::now() >= deadline || !read_some(deadline)) return false;
  }
}

bool PtySession::wait_for(std::string_view text, std::chrono::seconds patience) {
  return find(text, patience, true);
}

bool PtySession::wait_for_output(std::string_view text, std::chrono::seconds patience) {
  return find(text, patience, false);
}

// The terminal may take only part of the bytes; the rest is offered again until all are gone or a
// write fails.
void PtySession::type(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(master_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool PtySession::reap(bool wait) {
  // A child can be waited for only once, so the first status is kept for later calls.
  if (!status_) status_ = reap_child(pid_, wait);
  return status_.has_value();
}

int PtySession::wait_exit(std::chrono::seconds patience) {
  const Clock::time_point deadline = Clock::now() + patience;
  while (!reap(false)) {
    if (Clock::now() >= deadline) return -1;
    // Keeps reading while it waits, since a program that fills the terminal's buffer would block
    // and never end.
    read_some(deadline);
  }
  // Whatever it wrote before it ended is still to be read.
  pollfd ready = {master_, POLLIN, 0};
  char buffer[4096];
  while (poll(&ready, 1, 0) > 0) {
    const ssize_t got = read(master_, buffer, sizeof buffer);
    if (got <= 0) break;
    output_.append(buffer, static_cast<std::size_t>(got));
  }
  return exit_code_of_status(*status_);
}

termios PtySession::terminal_mode() const {
  termios mode{};
  tcgetattr(master_, &mode);
  return mode;
}

std::optional<int> reap_child(pid_t pid, bool wait) {
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid, &status, wait ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  // With WNOHANG a child still running gives 0, which ends here just as a failed wait does.
  if (done != pid) return std::nullopt;
  return status;
}

bool wait_until_polling(pid_t pid, std::chrono::seconds patience) {
  const Clock::time_point deadline = Clock::now() + patience;
  // Names the kernel function the process sleeps in, so any that has "poll" in its name will do.
  const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
  while (Clock::now() < deadline) {
    std::ifstream in(wchan);
    std::string where;
    std::getline(in, where);
    if (where.find("poll") != std::string::npos) return true;
    // The kernel has no event for "went to sleep"; look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Reads both pipes in one loop: emptying one first could leave the program blocked on the other,
// once that is full.
ProgramResult run_program(const ChildLaunch& launch, std::chrono::seconds patience) {
  ExecVectors vectors;
  build_vectors(launch, vectors);
  int out[2];
  int err[2];
  ProgramResult result;
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return result;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    // The copies made by dup2 stay open across exec, while the close-on-exec originals go.
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    become(launch, vectors);
  }
  // The streams end only when every write end is closed, this process's own included.
  close(out[1]);
  close(err[1]);
  const Clock::time_point deadline = Clock::now() + patience;
  pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&result.out, &result.err};
  int open_streams = 2;
  while (open_streams > 0 && Clock::now() < deadline) {
    if (poll(streams, 2, milliseconds_until(deadline)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(streams[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(streams[i].fd);
        // poll skips negative descriptors, so the other stream can go on alone.
        streams[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (pollfd& stream : streams) {
    if (stream.fd >= 0) close(stream.fd);
  }
  // A stream still open here means that time ran out, and the result is -1 even if the program
  // itself had ended and something it started held the pipe.
  if (open_streams > 0) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = open_streams > 0 ? -1 : exit_code_of_status(status);
  return result;
}

ChildLaunch vorn_launch(const std::string& spool, const std::vector<std::string>& arguments,
                        const std::string& directory) {
  ChildLaunch launch;
  launch.arguments = {VORN_PATH};
  launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
  // Only the spool is set; every other variable comes from the test's environment.
  launch.environment = {{"VORND_SPOOL", spool}};
  launch.directory = directory;
  return launch;
}

std::string posted_id(const ProgramResult& posted) {
  // A failed check does not stop here; the id is then whatever the output gives, "" when it is no
  // post's line.
  EXPECT_EQ(posted.exit_code, 0) << posted.err;
  return parse_posted_line(posted.out).id;
}

}  // namespace vorn
