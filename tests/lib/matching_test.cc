/*
 * Tests small helpers: wildcard matching, an in-place sort, short number formatting and the split
 * of a time into local day and minute. The sort is watched through its comparison function, which
 * notes each pair it is given, so the tests pin down the order of comparisons as well as the
 * result. The day routines work in local standard time, so their tests set a zone first.
 */
#include "lib/matching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_time_zone.h"

namespace vorn::lib {

namespace {

// The matcher never goes back to try a longer star. In "*.c" on "a.b.c" the star ends at the first
// '.', then 'c' meets 'b' and the match fails. The last row uses a byte above 127, which may be
// negative as a char.
TEST(MatchWildcard, MatchesTheWholeText) {
  struct {
    const char* pattern;
    const char* text;
    int expected;
  } cases[] = {
      {"a*", "abc", 1},
      {"*", "", 1},
      {"?", "", 0},
      {"a?c", "abc", 1},
      {"abc", "ab", 0},
      {"*c", "abc", 1},
      {"*.c", "a.b.c", 0},  // only the first '.' is tried
      {"*?x", "abx", 0},    // the stars stand for nothing before a '?'
      {"*?x", "ax", 1},
      {"a?C", "abc", 0},    // case counts
      {"ab", "abc", 0},     // a pattern used up early is no match
      {"a?", "abc", 0},
      {"", "abc", 0},
      {"", "", 1},
      {"a**b", "axxb", 1},  // a run of stars is one star
      {"a*b*", "ab", 1},
      {"a*x", "abc", 0},
      {"\x9b*", "\x9bz", 1},
  };
  for (const auto& c : cases) {
    // The function takes the text first and the pattern second, the reverse of the table's
    // columns.
    EXPECT_EQ(match_wildcard(c.text, c.pattern), c.expected) << c.pattern << " on \"" << c.text << '"';
  }
}

// Records every comparison made, as the pair of values compared.
std::vector<std::pair<int, int>> comparisons;
// Stays true only while each comparison gets an element and the one directly after it, in that
// order, on backward passes too.
bool pairs_were_neighbours = true;

// The sort hands over nothing but two pointers, so the record of calls has to be global.
// Subtracting cannot overflow with the small values used here.
int compare_ints(const void* first, const void* second) {
  const int a = *static_cast<const int*>(first);
  const int b = *static_cast<const int*>(second);
  comparisons.emplace_back(a, b);
  if (static_cast<const int*>(first) + 1 != static_cast<const int*>(second)) pairs_were_neighbours = false;
  return a - b;
}

// Takes the values by copy, so the caller's vector keeps its order, and clears the record so that
// it covers this one sort.
std::vector<int> sorted_by_exchange(std::vector<int> values) {
  comparisons.clear();
  pairs_were_neighbours = true;
  sort_elements(values.data(), static_cast<uint32_t>(values.size()), sizeof(int), compare_ints);
  return values;
}

TEST(SortElements, ComparesInBothDirectionsUntilAPassIsClean) {
  EXPECT_EQ(sorted_by_exchange({2, 3, 1}), (std::vector<int>{1, 2, 3}));
  // Forward 2,3 / 3,1 (exchanged); backward 1,3 / 2,1 (exchanged); forward clean.
  const std::vector<std::pair<int, int>> expected = {{2, 3}, {3, 1}, {1, 3}, {2, 1}, {1, 2}, {2, 3}};
  EXPECT_EQ(comparisons, expected);
  EXPECT_TRUE(pairs_were_neighbours);

  sorted_by_exchange({1, 2, 3});
  // One clean forward pass over three elements takes two comparisons and ends the sort.
  EXPECT_EQ(comparisons.size(), 2u);
  for (const std::vector<int>& few : {std::vector<int>{}, std::vector<int>{7}}) {
    EXPECT_EQ(sorted_by_exchange(few), few);
    EXPECT_TRUE(comparisons.empty());
  }
}

TEST(SortElements, SortsEveryOrderOfUpToSixElements) {
  for (int size = 2; size <= 6; ++size) {
    std::vector<int> order(size);
    for (int i = 0; i < size; ++i) order[i] = i;
    const std::vector<int> sorted = order;
    // order starts out ascending, so next_permutation goes through every arrangement, 720 of them
    // for size 6, before it returns false.
    do {
      ASSERT_EQ(sorted_by_exchange(order), sorted) << "size " << size;
      ASSERT_TRUE(pairs_were_neighbours);
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// Five bytes with no alignment gap, so an exchange that moved only whole machine words would spoil
// the neighbouring record.
struct Record {
  char key;
  char tag;
  char padding[3];  // an odd element size
};

int compare_keys(const void* first, const void* second) {
  return static_cast<const Record*>(first)->key - static_cast<const Record*>(second)->key;
}

TEST(SortElements, KeepsTheOrderOfEqualRecords) {
  Record records[] = {{2, 'a', {}}, {1, 'b', {}}, {2, 'c', {}}, {1, 'd', {}}, {0, 'e', {}}, {2, 'f', {}}};
  sort_elements(records, 6, sizeof(Record), compare_keys);
  std::string tags;
  for (const Record& record : records) tags += record.tag;
  // Equal keys keep their first order: e for 0, then b and d for 1, then a, c and f for 2.
  EXPECT_EQ(tags, "ebdacf");
}

// Millions are used above limit * 1000000, thousands above limit * 1000, and the quotient is cut,
// not rounded: with limit 10, 10000 stays as it is and 10001 gives "10k". With limit 5000 the
// first product is 5000000000, which 32 bits cannot hold; wrapped to 705032704 it would wrongly
// choose "M".
TEST(FormatScaledNumber, ChoosesTheUnitByStrictComparison) {
  struct {
    uint32_t value;
    uint32_t limit;
    const char* expected;
  } cases[] = {
      {10000, 10, "10000"},      {10001, 10, "10k"},  {10000000, 10, "10000k"},
      {10000001, 10, "10M"},     {0, 10, "0"},        {4294967295u, 10, "4294M"},
      {999999, 0, "0M"},         {0, 0, "0"},         {4294967295u, 4294, "4294M"},
      {4294967295u, 5000, "4294967k"},  // a limit past 4294 does not wrap
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(format_scaled_number(c.value, c.limit), c.expected) << c.value << " limit " << c.limit;
  }
}

// Weekdays count from Sunday as 0 and days from 1 Jan 1970 as 0, both in local time. Time 86399 is
// 23:59:59 UTC, already 00:59:59 on Friday 2 January at UTC+1, hence minute 59, weekday 5 and day
// 1.
TEST(DayRoutines, TakeLocalStandardTimeApart) {
  ScopedTimeZone zone("CET-1");
  struct {
    CalendarTime time;
    int32_t minute;
    int32_t weekday;
    int32_t day;
  } cases[] = {
      {0, 60, 4, 0},
      {86399, 59, 5, 1},
      {750553491, 4, 4, 8687},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(minute_of_day(c.time), c.minute) << c.time;
    EXPECT_EQ(day_of_week(c.time), c.weekday) << c.time;
    EXPECT_EQ(day_number(c.time), c.day) << c.time;
  }
}

TEST(DayRoutines, NeverApplySummerTime) {
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const CalendarTime midsummer_noon_utc = 1782734400;  // 2026-06-29 12:00 UTC
  // Noon UTC is 13:00 in standard time; the wall clock in this zone would show 14:00.
  EXPECT_EQ(minute_of_day(midsummer_noon_utc), 13 * 60);
}

TEST(SetDefaultTimeZone, SuppliesCetOnlyWhereTzIsMissing) {
  {
    ScopedTimeZone zone(nullptr);
    set_default_time_zone();
    ASSERT_NE(std::getenv("TZ"), nullptr);
    EXPECT_STREQ(std::getenv("TZ"), "CET-1");
    // 60 rather than 0 shows that the new zone is in effect for conversions, not just present in
    // the environment.
    EXPECT_EQ(minute_of_day(0), 60);
  }
  {
    ScopedTimeZone zone("");  // present though empty: UTC, and kept
    set_default_time_zone();
    EXPECT_STREQ(std::getenv("TZ"), "");
    EXPECT_EQ(minute_of_day(0), 0);
  }
}

}  // namespace

}  // namespace vorn::lib
