// Test helper: puts the process under one time zone for a scope (a test) and
// puts the environment's old setting back afterwards.
#ifndef VORN_TESTS_LIB_SCOPED_TIME_ZONE_H_
#define VORN_TESTS_LIB_SCOPED_TIME_ZONE_H_

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "lib/date_format.h"

class ScopedTimeZone {
 public:
  // Null removes TZ, as on a machine whose environment names no zone.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    if (zone != nullptr) {
      setenv("TZ", zone, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The calendar time of a CET (UTC+1, no summer time) wall-clock time, worked
// out through UTC rather than through the local-time conversion under test.
inline CalendarTime cet(int year, int month, int day, int hour, int minute, int second) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return static_cast<CalendarTime>(timegm(&fields) - 3600);
}

#endif  // VORN_TESTS_LIB_SCOPED_TIME_ZONE_H_
