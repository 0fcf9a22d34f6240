/*
 * Reads calendar time and sleeps, both sleep calls sharing one loop that outlasts signals.
 */
#include "server/platform/clock_linux.h"

#include <cerrno>
#include <ctime>
#include <limits>

namespace vorn::server {

using lib::CalendarTime;

namespace {

void sleep_for(timespec remaining) {
  // On EINTR nanosleep leaves the unslept time in remaining, so a retry waits only the rest.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace

CalendarTime LinuxClock::now() {
  std::time_t t = std::time(nullptr);
  if (t < 0 || t > std::numeric_limits<CalendarTime>::max()) return -1;
  return static_cast<CalendarTime>(t);
}

void LinuxClock::sleep_seconds(unsigned seconds) {
  sleep_for({static_cast<std::time_t>(seconds), 0});
}

void sleep_milliseconds(uint32_t milliseconds) {
  // 1500 becomes 1 s and 500000000 ns, as nanosleep rejects a nanosecond part of a full second.
  sleep_for({static_cast<std::time_t>(milliseconds / 1000),
             static_cast<long>(milliseconds % 1000) * 1000000L});
}

}  // namespace vorn::server
