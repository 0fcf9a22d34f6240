#include "lib/date_format.h"

#include <cstdio>
#include <ctime>

namespace vorn::lib {

const char* const kEnglishMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kNorwegianMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "Mai", "Jun",
                                              "Jul", "Aug", "Sep", "Okt", "Nov", "Des"};
const char* const kEnglishWeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kNorwegianWeekdayShortNames[7] = {"S\x9Bn", "Man", "Tir", "Ons",
                                                    "Tor",    "Fre", "L\x9Br"};
const char* const kNorwegianWeekdayLongNames[7] = {"S\x9Bndag",  "Mandag", "Tirsdag", "Onsdag",
                                                   "Torsdag", "Fredag", "L\x9Brdag"};

namespace {

constexpr const char* kInvalidDate = "invalid date";

// Years since 1900 that a signed 32-bit calendar time can reach in any time
// zone: late 1901 up to early 2038.
constexpr int kLastYear = 138;

// Room for the longest fixed layout with every field in range.
constexpr int kResultSize = 32;

// The largest strftime result: 78 characters and the terminator.
constexpr int kCustomSize = 79;

bool in_range(int value, int low, int high) { return value >= low && value <= high; }

// The layouts index the name tables with these fields, so they are checked
// before use. A leap second (tm_sec 60, in zones that count them) is refused
// like any other out-of-range field.
bool fields_in_range(const std::tm& tm) {
  return in_range(tm.tm_wday, 0, 6) && in_range(tm.tm_mon, 0, 11) && in_range(tm.tm_mday, 0, 31) &&
         in_range(tm.tm_year, 0, kLastYear) && in_range(tm.tm_hour, 0, 23) &&
         in_range(tm.tm_min, 0, 59) && in_range(tm.tm_sec, 0, 59);
}

// False for a time the local-time conversion cannot break down into a date
// the layouts can show.
bool break_down(CalendarTime time, std::tm& tm) {
  const std::time_t seconds = time;
  return local_time_fields(seconds, &tm) && fields_in_range(tm);
}

int year_of_century(const std::tm& tm) { return tm.tm_year % 100; }

}  // namespace

const char* format_date_full(CalendarTime time) {
  static char result[kResultSize];
  std::tm tm{};
  if (!break_down(time, tm)) return kInvalidDate;
  std::snprintf(result, sizeof result, "%s %s %02d %04d  %02d:%02d:%02d",
                kEnglishWeekdayNames[tm.tm_wday], kEnglishMonthNames[tm.tm_mon], tm.tm_mday,
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return result;
}

const char* format_date_stamp(CalendarTime time) {
  static char result[kResultSize];
  std::tm tm{};
  if (!break_down(time, tm)) return kInvalidDate;
  std::snprintf(result, sizeof result, "%02d %s %02d  %02d:%02d:%02d", tm.tm_mday,
                kEnglishMonthNames[tm.tm_mon], year_of_century(tm), tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return result;
}

const char* format_date_brief(CalendarTime time) {
  static char result[kResultSize];
  std::tm tm{};
  if (!break_down(time, tm)) return kInvalidDate;
  std::snprintf(result, sizeof result, "%s %02d %02d:%02d", kEnglishMonthNames[tm.tm_mon],
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  return result;
}

const char* format_date_local(CalendarTime time) {
  static char result[kResultSize];
  std::tm tm{};
  if (!break_down(time, tm)) return kInvalidDate;
  std::snprintf(result, sizeof result, "%d %s %02d %02d:%02d", tm.tm_mday,
                kNorwegianMonthNames[tm.tm_mon], year_of_century(tm), tm.tm_hour, tm.tm_min);
  return result;
}

const char* format_log_time(CalendarTime time) {
  static char result[kResultSize];
  std::tm tm{};
  if (!break_down(time, tm)) return kInvalidDate;
  std::snprintf(result, sizeof result, "%02d/%02d/%02d %02d:%02d", year_of_century(tm),
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  return result;
}

const char* format_date_custom(CalendarTime time, const char* layout) {
  static char result[kCustomSize];
  if (time == 0) return "***";
  if (time == -1) return "err";
  std::tm tm{};
  if (!break_down(time, tm)) return kInvalidDate;
  // strftime leaves the buffer undefined when the result does not fit; an
  // empty text is safer than a half-written one.
  // The layout is the caller's by design; strftime reads no arguments
  // from it, so there is nothing a literal check would protect.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (std::strftime(result, sizeof result, layout, &tm) == 0) result[0] = '\0';
#pragma GCC diagnostic pop
  return result;
}

bool local_time_fields(std::time_t time, std::tm* fields) {
  tzset();
  return localtime_r(&time, fields) != nullptr;
}

namespace {

// REQUIRES: the zone looked up since TZ last changed (tzset).
std::string local_seconds_text(int64_t seconds) {
  const time_t when = static_cast<time_t>(seconds);
  tm parts{};
  char text[kResultSize] = "";
  if (localtime_r(&when, &parts) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

}  // namespace

std::string format_local_seconds(int64_t seconds) {
  tzset();
  return local_seconds_text(seconds);
}

LocalSecondsFormat::LocalSecondsFormat() { tzset(); }

const std::string& LocalSecondsFormat::text(int64_t seconds) {
  if (!known_ || seconds != seconds_) {
    text_ = local_seconds_text(seconds);
    seconds_ = seconds;
    known_ = true;
  }
  return text_;
}

}  // namespace vorn::lib
