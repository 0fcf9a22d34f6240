/*
 * Switches the process's TZ for a scope and works out expected CET times without depending on it.
 */
#include "support/scoped_time_zone.h"

#include <cstdlib>
#include <ctime>

namespace vorn {

using lib::CalendarTime;

namespace {

// Null removes the variable.
void put_time_zone(const char* zone) {
  if (zone != nullptr) {
    setenv("TZ", zone, 1);
  } else {
    unsetenv("TZ");
  }
  // Makes the C library take up the changed TZ; localtime_r alone need not reread it.
  tzset();
}

}  // namespace

ScopedTimeZone::ScopedTimeZone(const char* zone) {
  if (const char* old = std::getenv("TZ")) saved_ = old;
  put_time_zone(zone);
}

ScopedTimeZone::~ScopedTimeZone() { put_time_zone(saved_ ? saved_->c_str() : nullptr); }

CalendarTime cet(int year, int month, int day, int hour, int minute, int second) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // 01:00 on 1 January 1970 gives 3600 - 3600 = 0.
  return static_cast<CalendarTime>(timegm(&fields) - 3600);
}

}  // namespace vorn
