#include "lib/date_parse.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "lib/ascii.h"

namespace vorn::lib {

namespace {

// Longest caller text a reader looks at; the option readers never hand over more.
constexpr std::size_t kPrivateLength = 79;

// Cuts the fields of a date out of a private copy of the caller's text, left
// to right. Each field has its own separator set: the separators are skipped,
// the field runs to the next one, and that one separator is consumed. So in
// "93  00:04" the year takes the first blank and the hour field " 00" the
// second, which the number reading then skips as white space.
class FieldCutter {
 public:
  explicit FieldCutter(const char* text) {
    const std::size_t length = strnlen(text, kPrivateLength);
    std::memcpy(copy_, text, length);
    copy_[length] = '\0';
  }
  FieldCutter(const FieldCutter&) = delete;
  FieldCutter& operator=(const FieldCutter&) = delete;

  // The next field, or null once only separators are left; every later call
  // then gives null too, so checking the last field a layout needs is enough.
  const char* next(const char* separators) {
    rest_ += std::strspn(rest_, separators);
    if (*rest_ == '\0') return nullptr;
    char* field = rest_;
    rest_ += std::strcspn(rest_, separators);
    if (*rest_ != '\0') *rest_++ = '\0';
    return field;
  }

  bool holds(char character) const { return std::strchr(copy_, character) != nullptr; }

 private:
  char copy_[kPrivateLength + 1];
  char* rest_ = copy_;
};

// A field that names no English month reads as February, as it always has.
int month_index(const char* field) {
  for (int index = 0; index < 12; ++index) {
    if (names_equal_ignoring_case(field, kEnglishMonthNames[index])) return index;
  }
  return 1;
}

// The formatters write two digits, and a 32-bit calendar time spans late
// 1901 to early 2038: 00-37 are 2000-2037 and 38-99 1938-1999, so every year
// a formatter can write from 1938 on reads back as itself.
constexpr int32_t kLastYearOfThisCentury = 37;
int32_t widen_two_digit_year(int32_t year) {
  return year >= 0 && year <= kLastYearOfThisCentury ? year + 100 : year;
}

// Month-name layouts: up to 100 is years since 1900, larger is a full year.
int32_t years_since_1900(int32_t year) { return year > 100 ? year - 1900 : widen_two_digit_year(year); }

// Year, hour, minute and the optional second: the tail both month-name
// layouts share, after their day and month fields.
CalendarTime read_month_name_tail(FieldCutter& fields, const char* day, const char* month) {
  const char* year = fields.next(" ");
  const char* hour = fields.next(":");
  const char* minute = fields.next(": ");
  const char* second = fields.next(" ");
  if (minute == nullptr) return -1;
  std::tm time{};
  time.tm_mday = decimal_value(day);
  time.tm_mon = month_index(month);
  time.tm_year = years_since_1900(decimal_value(year));
  time.tm_hour = decimal_value(hour);
  time.tm_min = decimal_value(minute);
  if (second != nullptr) time.tm_sec = decimal_value(second);
  return local_calendar_time(time);
}

// "10-14-93 14:05": no seconds; anything after the minute's digits is ignored.
CalendarTime read_numeric_layout(FieldCutter& fields) {
  const char* month = fields.next("-");
  const char* day = fields.next("-");
  const char* year = fields.next(" ");
  const char* hour = fields.next(":");
  const char* minute = fields.next(" ");
  if (minute == nullptr) return -1;
  std::tm time{};
  time.tm_mon = decimal_value(month) - 1;  // never negative: its field holds no '-'
  time.tm_mday = decimal_value(day);
  time.tm_year = widen_two_digit_year(decimal_value(year));  // 1993 stays 1993 years after 1900
  time.tm_hour = decimal_value(hour);
  time.tm_min = decimal_value(minute);
  return local_calendar_time(time);
}

// "14 Oct 93  00:04:51"; a leading word that reads as 0 (a weekday name, or a
// day written as 0) is passed over and the next field is the day.
CalendarTime read_month_name_layout(FieldCutter& fields) {
  const char* day = fields.next(" ");
  if (day != nullptr && decimal_value(day) == 0) day = fields.next(" ");
  const char* month = fields.next(" ");
  return read_month_name_tail(fields, day, month);
}

const char* skip_non_digits(const char* text) {
  while (*text != '\0' && !is_digit(*text)) ++text;
  return text;
}

}  // namespace

CalendarTime local_calendar_time(std::tm& fields) {
  // The fields are wall-clock time: let the zone's rules say whether summer
  // time applies, so a summer date written by the formatters reads back as itself.
  fields.tm_isdst = -1;
  const std::time_t time = std::mktime(&fields);
  if (time < std::numeric_limits<CalendarTime>::min() || time > std::numeric_limits<CalendarTime>::max()) {
    return -1;
  }
  return static_cast<CalendarTime>(time);
}

CalendarTime parse_date_text(const char* text) {
  FieldCutter fields(text);
  return fields.holds('-') ? read_numeric_layout(fields) : read_month_name_layout(fields);
}

CalendarTime parse_date_month_first(const char* text) {
  FieldCutter fields(text);
  const char* month = fields.next(" ");
  const char* day = fields.next(" ");
  return read_month_name_tail(fields, day, month);
}

int32_t parse_clock_minutes(const char* text) {
  const char* hours = skip_non_digits(text);
  if (*hours == '\0') return -1;
  // Hours of many digits saturate rather than overflow.
  int64_t minutes = int64_t{decimal_value(hours)} * 60;
  const char* rest = hours;
  while (is_digit(*rest)) ++rest;
  rest = skip_non_digits(rest);
  if (*rest != '\0') minutes += decimal_value(rest);
  return static_cast<int32_t>(std::min<int64_t>(minutes, std::numeric_limits<int32_t>::max()));
}

}  // namespace vorn::lib
