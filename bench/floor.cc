// bench_floor N [COMMAND]: the least a queue server can cost for N jobs.
// Forks, execs /bin/sh -c COMMAND (default "true") and waits, N times, one
// after another, and prints the elapsed wall time in nanoseconds. Anything a
// server spends beyond this is its own cost.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

// False when the interpreter could not be started or did not exit with 0.
bool run_once(const char* command) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  const char* command = argc > 2 ? argv[2] : "true";
  if (count <= 0) {
    std::fprintf(stderr, "usage: bench_floor N [COMMAND]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  for (long run = 0; run < count; ++run) {
    if (!run_once(command)) {
      std::fprintf(stderr, "bench_floor: job %ld failed\n", run + 1);
      return 1;
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%lld\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
  return 0;
}
