// bench_follow VORN ID: how long a job's line takes to reach `vorn FOLLOW`.
// Runs VORN FOLLOW=ID and reads what it prints; each line the job writes is
// its own write time (`date +%s%N`, the calendar clock in nanoseconds), so
// the delay of a line is the time it is read here less that. Prints the
// count, the median and the 90th percentile of the delays in microseconds.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_follow VORN ID\n");
    return 2;
  }
  const std::string command = std::string(argv[1]) + " FOLLOW=" + argv[2];
  FILE* follower = popen(command.c_str(), "r");
  if (follower == nullptr) return 1;
  std::vector<double> delays_us;
  char line[128];
  while (std::fgets(line, sizeof line, follower) != nullptr) {
    const int64_t read_at = now_ns();
    char* end = nullptr;
    const long long written_at = std::strtoll(line, &end, 10);
    if (end != line) delays_us.push_back(static_cast<double>(read_at - written_at) / 1000.0);
  }
  pclose(follower);
  if (delays_us.empty()) return 1;
  std::sort(delays_us.begin(), delays_us.end());
  std::printf("lines %zu  median %.0f us  p90 %.0f us\n", delays_us.size(), delays_us[delays_us.size() / 2],
              delays_us[delays_us.size() * 9 / 10]);
  return 0;
}
