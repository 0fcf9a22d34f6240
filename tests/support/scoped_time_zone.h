// Test helper: puts the process under one time zone for a scope (a test) and
// puts the environment's old setting back afterwards.
#ifndef VORN_TESTS_SUPPORT_SCOPED_TIME_ZONE_H_
#define VORN_TESTS_SUPPORT_SCOPED_TIME_ZONE_H_

#include <optional>
#include <string>

#include "lib/date_format.h"

namespace vorn {

class ScopedTimeZone {
 public:
  // Null removes TZ, as on a machine whose environment names no zone.
  explicit ScopedTimeZone(const char* zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The calendar time of a CET (UTC+1, no summer time) wall-clock time, worked
// out through UTC rather than through the local-time conversion under test.
lib::CalendarTime cet(int year, int month, int day, int hour, int minute, int second);

}  // namespace vorn

#endif  // VORN_TESTS_SUPPORT_SCOPED_TIME_ZONE_H_
