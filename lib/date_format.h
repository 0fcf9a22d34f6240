// Date and time formatting: each routine has a fixed layout and a result
// buffer of its own, overwritten by that routine's next call.
#ifndef VORN_LIB_DATE_FORMAT_H_
#define VORN_LIB_DATE_FORMAT_H_

#include <cstdint>
#include <ctime>
#include <string>

namespace vorn::lib {

// Seconds since 1970-01-01 00:00:00 UTC, signed 32 bits; -1 is "no time".
using CalendarTime = int32_t;

extern const char* const kEnglishMonthNames[12];
extern const char* const kNorwegianMonthNames[12];
extern const char* const kEnglishWeekdayNames[7];  // Sunday first
// Code page 865 texts (o-slash is the byte 0x9B), Sunday first.
extern const char* const kNorwegianWeekdayShortNames[7];
extern const char* const kNorwegianWeekdayLongNames[7];

// Each returns "invalid date" for a time that local-time conversion cannot
// break down (a leap second included). Years carry two digits, except
// format_date_full's four.
const char* format_date_full(CalendarTime time);   // Thu Oct 14 1993  00:04:51
const char* format_date_stamp(CalendarTime time);  // 14 Oct 93  00:04:51
const char* format_date_brief(CalendarTime time);  // Oct 14 00:04
const char* format_date_local(CalendarTime time);  // 5 Okt 93 00:04
const char* format_log_time(CalendarTime time);    // 93/10/14 00:04
// strftime layout, at most 78 characters (a longer result gives the empty
// text); "***" for 0 and "err" for -1.
const char* format_date_custom(CalendarTime time, const char* layout);

// Breaks a time down in the zone that TZ names now. localtime_r alone may
// keep a zone it read earlier, so a program that changes TZ would see the
// formatters and the readers (mktime) disagree. False when it cannot.
bool local_time_fields(std::time_t time, std::tm* fields);

// Calendar seconds of any width as "2026-12-20 07:43:33" in local time, as
// listings show them; "" for a time that cannot be broken down. Its own
// result each call.
std::string format_local_seconds(int64_t seconds);

// format_local_seconds for the many times of one listing. The zone is
// looked up once, when it is made, not again for each time (a change of
// TZ or of the system's zone after that is not seen); the text of the last
// time is kept, for the many requests posted within one second.
class LocalSecondsFormat {
 public:
  LocalSecondsFormat();
  // As format_local_seconds gives it; valid until the next call.
  const std::string& text(int64_t seconds);

 private:
  bool known_ = false;
  int64_t seconds_ = 0;
  std::string text_;
};

}  // namespace vorn::lib

#endif  // VORN_LIB_DATE_FORMAT_H_
