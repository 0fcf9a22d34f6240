// The clock seam: calendar time and whole-second sleeps.
#ifndef VORN_SERVER_PLATFORM_CLOCK_H_
#define VORN_SERVER_PLATFORM_CLOCK_H_

#include "lib/date_format.h"

namespace vorn::server {

class ClockService {
 public:
  virtual ~ClockService() = default;
  virtual lib::CalendarTime now() = 0;
  virtual void sleep_seconds(unsigned seconds) = 0;
};

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_CLOCK_H_
