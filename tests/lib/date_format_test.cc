#include "lib/date_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/scoped_time_zone.h"

namespace vorn::lib {

namespace {

class DateFormat : public testing::Test {
 protected:
  ScopedTimeZone zone_{"CET-1"};
};

constexpr CalendarTime k14Oct1993 = 750553491;  // Thu 14 Oct 1993 00:04:51 local

TEST_F(DateFormat, FixedLayouts) {
  struct {
    CalendarTime input;
    const char* full;
    const char* stamp;
    const char* brief;
    const char* local;
    const char* log;
  } cases[] = {
      {k14Oct1993, "Thu Oct 14 1993  00:04:51", "14 Oct 93  00:04:51", "Oct 14 00:04",
       "14 Okt 93 00:04", "93/10/14 00:04"},
      {736556640, "Wed May 05 1993  00:04:00", "05 May 93  00:04:00", "May 05 00:04",
       "5 Mai 93 00:04", "93/05/05 00:04"},
      {946681199, "Fri Dec 31 1999  23:59:59", "31 Dec 99  23:59:59", "Dec 31 23:59",
       "31 Des 99 23:59", "99/12/31 23:59"},
      // From 2000 on: two-digit years of the century, four digits in the full layout.
      {946681201, "Sat Jan 01 2000  00:00:01", "01 Jan 00  00:00:01", "Jan 01 00:00",
       "1 Jan 00 00:00", "00/01/01 00:00"},
      {1797726225, "Sun Dec 20 2026  01:23:45", "20 Dec 26  01:23:45", "Dec 20 01:23",
       "20 Des 26 01:23", "26/12/20 01:23"},
      // The ends of the 32-bit calendar time.
      {INT32_MAX, "Tue Jan 19 2038  04:14:07", "19 Jan 38  04:14:07", "Jan 19 04:14",
       "19 Jan 38 04:14", "38/01/19 04:14"},
      {INT32_MIN, "Fri Dec 13 1901  21:45:52", "13 Dec 01  21:45:52", "Dec 13 21:45",
       "13 Des 01 21:45", "01/12/13 21:45"},
      // -1 is only special to the custom layout.
      {-1, "Thu Jan 01 1970  00:59:59", "01 Jan 70  00:59:59", "Jan 01 00:59", "1 Jan 70 00:59",
       "70/01/01 00:59"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(format_date_full(c.input), c.full) << c.input;
    EXPECT_STREQ(format_date_stamp(c.input), c.stamp) << c.input;
    EXPECT_STREQ(format_date_brief(c.input), c.brief) << c.input;
    EXPECT_STREQ(format_date_local(c.input), c.local) << c.input;
    EXPECT_STREQ(format_log_time(c.input), c.log) << c.input;
  }
}

TEST_F(DateFormat, CustomLayout) {
  const std::string longest(78, 'x');
  struct {
    CalendarTime input;
    std::string layout;
    std::string expected;
  } cases[] = {
      {k14Oct1993, "%Y-%m-%d %H:%M:%S", "1993-10-14 00:04:51"},
      {1797726225, "%A %d %B %Y", "Sunday 20 December 2026"},
      {k14Oct1993, longest, longest},
      {k14Oct1993, longest + "x", ""},  // would not fit: empty, not half-written
      {k14Oct1993, "%c%c%c%c", ""},
      {0, "%Y", "***"},
      {0, "", "***"},
      {-1, "%Y", "err"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_date_custom(c.input, c.layout.c_str()), c.expected)
        << c.input << " " << c.layout;
  }
}

TEST_F(DateFormat, EachRoutineOverwritesOnlyItsOwnBuffer) {
  const char* full = format_date_full(k14Oct1993);
  const char* stamp = format_date_stamp(k14Oct1993);
  const char* brief = format_date_brief(k14Oct1993);
  const char* local = format_date_local(k14Oct1993);
  const char* custom = format_date_custom(k14Oct1993, "%H:%M");
  const char* log = format_log_time(k14Oct1993);

  EXPECT_EQ(format_log_time(1797726225), log);
  EXPECT_STREQ(log, "26/12/20 01:23");
  EXPECT_EQ(format_date_custom(1797726225, "%Y"), custom);
  EXPECT_STREQ(custom, "2026");

  EXPECT_STREQ(full, "Thu Oct 14 1993  00:04:51");
  EXPECT_STREQ(stamp, "14 Oct 93  00:04:51");
  EXPECT_STREQ(brief, "Oct 14 00:04");
  EXPECT_STREQ(local, "14 Okt 93 00:04");
}

// In a zone that counts leap seconds the seconds field can read 60, which no
// layout shows.
TEST(DateFormatLeapSecond, IsAnInvalidDate) {
  ScopedTimeZone zone("right/UTC");
  std::tm tm{};
  const std::time_t leap = 915148821;  // 31 Dec 1998 23:59:60 in such a zone
  if (localtime_r(&leap, &tm) == nullptr || tm.tm_sec != 60) {
    GTEST_SKIP() << "no leap-second time zone data installed";
  }
  const auto time = static_cast<CalendarTime>(leap);
  EXPECT_STREQ(format_date_full(time), "invalid date");
  EXPECT_STREQ(format_date_stamp(time), "invalid date");
  EXPECT_STREQ(format_date_brief(time), "invalid date");
  EXPECT_STREQ(format_date_local(time), "invalid date");
  EXPECT_STREQ(format_log_time(time), "invalid date");
  EXPECT_STREQ(format_date_custom(time, "%S"), "invalid date");
  EXPECT_STREQ(format_log_time(time + 1), "99/01/01 00:00");
}

// A program that sets TZ without calling tzset itself: the formatters follow
// the new zone, as the readers (mktime) do, so a stamp still reads back.
TEST(DateFormatZone, FollowsTheZoneSetSinceTheLastCall) {
  ScopedTimeZone zone("CET-1");
  EXPECT_STREQ(format_log_time(k14Oct1993), "93/10/14 00:04");
  setenv("TZ", "EST5", 1);
  EXPECT_STREQ(format_log_time(k14Oct1993), "93/10/13 18:04");
  EXPECT_EQ(format_local_seconds(k14Oct1993), "1993-10-13 18:04:51");
  setenv("TZ", "CET-1", 1);
  EXPECT_STREQ(format_date_stamp(k14Oct1993), "14 Oct 93  00:04:51");
}

// A listing's formatter keeps the last text: each time still gets its own,
// a repeated one and one after another alike.
TEST(DateFormatZone, AListingsFormatterGivesEachTimeItsOwnText) {
  ScopedTimeZone zone("EST5");
  LocalSecondsFormat format;
  const int64_t times[] = {k14Oct1993, k14Oct1993, k14Oct1993 + 1, 0, k14Oct1993, int64_t{1} << 60};
  for (const int64_t seconds : times) {
    EXPECT_EQ(format.text(seconds), format_local_seconds(seconds)) << seconds;
  }
  EXPECT_EQ(format.text(k14Oct1993), "1993-10-13 18:04:51");
}

TEST(NameTables, NorwegianTextsUseCodePage865) {
  EXPECT_STREQ(kNorwegianWeekdayShortNames[0], "S\x9Bn");
  EXPECT_STREQ(kNorwegianWeekdayShortNames[6], "L\x9Br");
  EXPECT_STREQ(kNorwegianWeekdayLongNames[0], "S\x9Bndag");
  EXPECT_STREQ(kNorwegianWeekdayLongNames[6], "L\x9Brdag");
  EXPECT_STREQ(kNorwegianMonthNames[4], "Mai");
  EXPECT_STREQ(kNorwegianMonthNames[9], "Okt");
  EXPECT_STREQ(kNorwegianMonthNames[11], "Des");
}

}  // namespace

}  // namespace vorn::lib
