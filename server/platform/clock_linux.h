// The system clock.
#ifndef VORN_SERVER_PLATFORM_CLOCK_LINUX_H_
#define VORN_SERVER_PLATFORM_CLOCK_LINUX_H_

#include <cstdint>

#include "server/platform/clock.h"

namespace vorn::server {

class LinuxClock : public ClockService {
 public:
  // Calendar time; after January 2038 it no longer fits and is -1.
  lib::CalendarTime now() override;
  void sleep_seconds(unsigned seconds) override;
};

// Sleeps the whole time, also when a signal handler interrupts the sleep.
void sleep_milliseconds(uint32_t milliseconds);

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_CLOCK_LINUX_H_
