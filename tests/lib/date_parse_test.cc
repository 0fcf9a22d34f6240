/*
 * Checks how date and clock texts turn into calendar times, mostly through tables that pair a text
 * with the time it must give. Most expected times come from cet(), which works through UTC, so an
 * error in the local-time conversion cannot appear on both sides and cancel out. The fixture holds
 * the process at UTC+1 for its tests; the round trip sets a zone for each row instead and feeds
 * what format_date_stamp writes back to the parser. A text that yields no time must give -1.
 */
#include "lib/date_parse.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <string>

#include "lib/date_format.h"
#include "support/scoped_time_zone.h"

namespace vorn::lib {

namespace {

constexpr CalendarTime k14Oct1993 = 750553491;  // Thu 14 Oct 1993 00:04:51 CET

// Each test gets its own fixture object, so zone_ sets TZ before the test body and puts the old
// value back afterwards, even when a check fails.
class DateParse : public testing::Test {
 protected:
  ScopedTimeZone zone_{"CET-1"};
};

TEST_F(DateParse, ReadsTheMonthNameLayout) {
  struct {
    const char* text;
    CalendarTime expected;
  } cases[] = {
      {"14 Oct 93 00:04:51", k14Oct1993},
      {"14 Oct 93  00:04:51", k14Oct1993},  // as format_date_stamp writes it
      {"Thu 14 Oct 93 00:04:51", k14Oct1993},
      {"0 14 Oct 93 00:04:51", k14Oct1993},   // a zero day is passed over
      {"00 14 Oct 93 00:04:51", k14Oct1993},
      {"14 OCT 1993 00:04", k14Oct1993 - 51},  // any case; full year; no seconds
      {"14 Okt 93 00:04:51", cet(1993, 2, 14, 0, 4, 51)},  // no English month: February
      {"14 October 93 00:04:51", cet(1993, 2, 14, 0, 4, 51)},
      {"14 Oct 100 00:04:51", cet(2000, 10, 14, 0, 4, 51)},
      {"14 Oct 101 00:04:51", -1},  // a full year 101
      {"14 Oct 26 00:04:51", cet(2026, 10, 14, 0, 4, 51)},  // two digits 00-37: 2000-2037
      {"14 Oct 2026 00:04:51", cet(2026, 10, 14, 0, 4, 51)},
      {"1 Jan 37 00:00:00", cet(2037, 1, 1, 0, 0, 0)},
      {"1 Jan 38 00:00:00", cet(1938, 1, 1, 0, 0, 0)},  // 38-99: 1938-1999
      {"14 Oct 50 12:00:00", cet(1950, 10, 14, 12, 0, 0)},
      {"14 Oct 68 00:00:00", cet(1968, 10, 14, 0, 0, 0)},
      {"19 Jan 2038 03:14:07", cet(2038, 1, 19, 3, 14, 7)},  // a full year reaches the end
      {"14 Oct 2038 00:00:00", -1},                        // past the 32-bit count
      {"14 Oct 69 12:00:00", cet(1969, 10, 14, 12, 0, 0)},  // before 1970: negative
      {"31 Dec 93 25:75:00", cet(1994, 1, 1, 2, 15, 0)},    // the conversion normalises
  };
  for (const auto& c : cases) EXPECT_EQ(parse_date_text(c.text), c.expected) << c.text;
}

// The order is month, day, year, and the year counts from 1900: 93 gives 1993 and 100 gives 2000,
// while a low two-digit year such as 26 means 2026. A full 1993 would therefore mean 3893, far
// past the 32-bit count.
TEST_F(DateParse, ReadsTheNumericLayoutWhenTheTextHoldsADash) {
  struct {
    const char* text;
    CalendarTime expected;
  } cases[] = {
      {"10-14-93 14:05", cet(1993, 10, 14, 14, 5, 0)},
      {"10-14-93 14:05:30", cet(1993, 10, 14, 14, 5, 0)},  // seconds are ignored
      {"10-14-93  14:05", cet(1993, 10, 14, 14, 5, 0)},
      {"10-14-26 14:05", cet(2026, 10, 14, 14, 5, 0)},
      {"10-14-69 14:05", cet(1969, 10, 14, 14, 5, 0)},
      {"10-14-100 14:05", cet(2000, 10, 14, 14, 5, 0)},
      {"10-14-1993 14:05", -1},  // 1993 years after 1900
      {"14 Oct 93 00:04:51 -", -1},  // a dash anywhere picks this layout
      {"99999999999-14-93 14:05", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_date_text(c.text), c.expected) << c.text;
}

TEST_F(DateParse, ReadsTheMonthFirstLayout) {
  struct {
    const char* text;
    CalendarTime expected;
  } cases[] = {
      {"Oct 14 1993 00:04:51", k14Oct1993},
      {"oct 4 93 12:00", cet(1993, 10, 4, 12, 0, 0)},
      {"Oct 14 26 00:04:51", cet(2026, 10, 14, 0, 4, 51)},
      {"Okt 14 93 00:04:51", cet(1993, 2, 14, 0, 4, 51)},
      {"Oct 14 101 00:04:51", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_date_month_first(c.text), c.expected) << c.text;
}

// Neither reader may make up a missing minute: "14 Oct 93 00:" has its hour and still gives -1.
TEST_F(DateParse, TextsShortOfTheMinuteGiveMinusOne) {
  const char* texts[] = {"", "   ", "14", "14 Oct 93", "14 Oct 93 00", "14 Oct 93 00:",
                         "invalid date", "10-14-93", "10-14-93 14:", "-", "Oct 14 1993"};
  for (const char* text : texts) {
    EXPECT_EQ(parse_date_text(text), -1) << '"' << text << '"';
    EXPECT_EQ(parse_date_month_first(text), -1) << '"' << text << '"';
  }
}

TEST_F(DateParse, LooksAtNoMoreThan79Characters) {
  // The 70 blanks leave 9 of the 79 characters, just enough for "14 Oct 93". The hour and minute
  // fall outside, so no time can be read.
  const std::string late_date = std::string(70, ' ') + "14 Oct 93 00:04:51";
  EXPECT_EQ(parse_date_text(late_date.c_str()), -1);
  const std::string long_tail = "14 Oct 93 00:04:51" + std::string(500, 'x');
  EXPECT_EQ(parse_date_text(long_tail.c_str()), k14Oct1993);  // the seconds read up to their first letter
}

TEST(DateRoundTrip, StampedDatesReadBackToTheSecond) {
  struct {
    const char* zone;
    CalendarTime time;
  } cases[] = {
      {"CET-1", k14Oct1993},
      {"CET-1", cet(1999, 12, 31, 23, 59, 59)},
      {"CET-1", cet(2000, 1, 1, 0, 0, 0)},
      {"CET-1", cet(2026, 12, 20, 2, 20, 34)},
      {"CET-1", cet(2037, 12, 31, 23, 59, 59)},
      {"CET-1", cet(1938, 1, 1, 0, 0, 0)},
      {"CET-1", cet(1950, 10, 14, 12, 0, 0)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1782734400},  // a summer afternoon in 2026
      {"EST5EDT,M3.2.0,M11.1.0", 1782734400},
  };
  for (const auto& c : cases) {
    // The zone must be set before the stamp is written and last until it is read back. In the two
    // summer rows writer and reader must treat summer time alike, or the time comes back an hour
    // off.
    ScopedTimeZone zone(c.zone);
    const char* stamp = format_date_stamp(c.time);
    EXPECT_EQ(parse_date_text(stamp), c.time) << c.zone << ": " << stamp;
  }
}

// The result is hours * 60 + minutes with no range check, so "25:75" gives 1500 + 75 = 1575. A
// missing minute counts as 0, the dash of "-5:30" is passed over, and an hour too large to hold
// ends at the largest int32_t.
TEST(ParseClockMinutes, ReadsHoursAndMinutes) {
  struct {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"12:30", 750}, {"7", 420},     {"7:", 420},    {"9h30", 570},   {"1:2:3", 62},
      {"25:75", 1575}, {"-5:30", 330}, {"at 0:05", 5}, {"no digits", -1}, {"", -1},
      {"99999999999:00", std::numeric_limits<int32_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_clock_minutes(c.text), c.expected) << c.text;
}

}  // namespace

}  // namespace vorn::lib
