// How long `vorn WAIT=ID` takes to return after its request's end.
//
//   bench_wait VORN ID END_FILE    the job writes the calendar time in
//       microseconds to END_FILE as its last act (bash's EPOCHREALTIME, no
//       process started); the delay is from then to WAIT's return, which
//       counts the server's end of the job too
//   bench_wait VORN ID --record QUEUE_DIRECTORY    for a request that waits
//       on a queue no server serves: records its end in the history, then
//       removes it from the waiting area, as a server does; the delay is
//       from the record to WAIT's return, the client's own share
//
// Prints the delay in microseconds and WAIT's exit status.
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "queue/spool/history_file.h"
#include "queue/spool/spool_layout.h"

using vorn::queue::HistoryOutcome;
using vorn::queue::HistoryRecord;
using vorn::queue::SpoolArea;
using vorn::queue::append_history;
using vorn::queue::area_path;

extern char** environ;

namespace {

int64_t now_us() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Records the end of the request, then releases it; the time of the record.
int64_t end_request(const std::string& queue_directory, const std::string& id) {
  HistoryRecord record;
  record.id = id;
  record.outcome = HistoryOutcome::kExited;
  record.value = 0;
  const int64_t recorded = now_us();
  if (!append_history(queue_directory, record).ok()) return 0;
  unlink((area_path(queue_directory, SpoolArea::kWaiting) + "/" + id).c_str());
  return recorded;
}

}  // namespace

int main(int argc, char** argv) {
  const bool record = argc == 5 && std::strcmp(argv[3], "--record") == 0;
  if (argc != 4 && !record) {
    std::fprintf(stderr, "usage: bench_wait VORN ID END_FILE | bench_wait VORN ID --record QUEUE_DIRECTORY\n");
    return 2;
  }
  std::string wait = std::string("WAIT=") + argv[2];
  char* arguments[] = {argv[1], wait.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, argv[1], nullptr, nullptr, arguments, environ) != 0) return 1;
  int64_t ended = 0;
  if (record) {
    usleep(200 * 1000);  // until the wait watches
    ended = end_request(argv[4], argv[2]);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return 1;
  const int64_t returned = now_us();
  if (!record) std::ifstream(argv[3]) >> ended;
  if (ended == 0) return 1;
  std::printf("%lld %d\n", static_cast<long long>(returned - ended), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
