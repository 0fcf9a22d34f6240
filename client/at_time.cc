#include "client/at_time.h"

#include <ctime>
#include <string>

#include "lib/ascii.h"
#include "lib/date_format.h"
#include "lib/date_parse.h"

namespace vorn::client {

using lib::CalendarTime;
using lib::decimal_value;
using lib::is_decimal;
using lib::is_digit;
using lib::local_calendar_time;
using lib::local_time_fields;
using lib::parse_clock_minutes;

namespace {

// Whether text is two-digit fields joined by separator, the first of
// first_digits ("2027-01-05": 4, '-', 3 fields).
bool is_digit_layout(std::string_view text, std::size_t first_digits, char separator, std::size_t fields) {
  if (text.size() != first_digits + (fields - 1) * 3) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool separator_place = i >= first_digits && (i - first_digits) % 3 == 0;
    if (separator_place ? text[i] != separator : !is_digit(text[i])) return false;
  }
  return true;
}

// A wall-clock time of the poster's zone as calendar seconds, -1 for one
// that does not exist (February 30, a time skipped by summer time) or that
// no calendar time holds. The fields are as typed: mktime's normalising
// would move a day that does not exist, so the result must give them back.
int64_t exact_local_time(std::tm fields) {
  const std::tm typed = fields;
  const CalendarTime time = local_calendar_time(fields);
  std::tm back{};
  if (time < 0 || !local_time_fields(time, &back)) return -1;
  const bool same = back.tm_year == typed.tm_year && back.tm_mon == typed.tm_mon &&
                    back.tm_mday == typed.tm_mday && back.tm_hour == typed.tm_hour && back.tm_min == typed.tm_min &&
                    back.tm_sec == typed.tm_sec;
  return same ? time : -1;
}

// minutes after midnight on the local day that holds the time `day`, -1
// when that day has no such time.
int64_t time_on_day(int64_t day, int32_t minutes) {
  std::tm fields{};
  if (!local_time_fields(static_cast<std::time_t>(day), &fields)) return -1;
  fields.tm_hour = minutes / 60;
  fields.tm_min = minutes % 60;
  fields.tm_sec = 0;
  return exact_local_time(fields);
}

// "22:30": the next such time, today's or else tomorrow's, read by the
// library's clock reader once its layout is checked.
int64_t next_clock_time(const std::string& text, int64_t now) {
  constexpr int32_t kNoon = 12 * 60;
  constexpr int64_t kDay = 24 * 60 * 60;
  // The reader adds the minute field whatever it is: "7:75" would be 8:15.
  const int32_t minutes = parse_clock_minutes(text.c_str());
  if (decimal_value(text.c_str() + text.size() - 2) >= 60 || minutes >= 24 * 60) return -1;
  const int64_t today = time_on_day(now, minutes);
  if (today > now) return today;
  // Today's noon and a day on is tomorrow, whatever summer time does.
  const int64_t noon = time_on_day(now, kNoon);
  return noon < 0 ? -1 : time_on_day(noon + kDay, minutes);
}

// "2027-01-05" (its midnight), "2027-01-05 22:30" or "2027-01-05 22:30:15"
// ('T' between date and time too).
int64_t calendar_date_time(const std::string& text) {
  std::tm fields{};
  fields.tm_year = decimal_value(text.c_str()) - 1900;
  fields.tm_mon = decimal_value(text.c_str() + 5) - 1;
  fields.tm_mday = decimal_value(text.c_str() + 8);
  if (text.size() > 10) {
    const int32_t minutes = parse_clock_minutes(text.substr(11, 5).c_str());
    fields.tm_hour = minutes / 60;
    fields.tm_min = minutes % 60;
  }
  if (text.size() > 16) fields.tm_sec = decimal_value(text.c_str() + 17);
  return exact_local_time(fields);
}

// The longest "+minutes": a few years ahead, and no overflow.
constexpr std::size_t kMinuteDigits = 7;


}  // namespace

int64_t read_at_time(std::string_view text, int64_t now) {
  if (text.size() > 1 && text.size() <= kMinuteDigits + 1 && text[0] == '+' && is_decimal(text.substr(1))) {
    return now + int64_t{decimal_value(std::string(text.substr(1)).c_str())} * 60;
  }
  if (is_digit_layout(text, 2, ':', 2) || is_digit_layout(text, 1, ':', 2)) {
    return next_clock_time(std::string(text), now);
  }
  const bool time_follows = text.size() > 11 && (text[10] == ' ' || text[10] == 'T');
  const std::string_view clock = time_follows ? text.substr(11) : "";
  if (is_digit_layout(text.substr(0, 10), 4, '-', 3) &&
      (text.size() == 10 || is_digit_layout(clock, 2, ':', 2) || is_digit_layout(clock, 2, ':', 3))) {
    return calendar_date_time(std::string(text));
  }
  return -1;
}

}  // namespace vorn::client
