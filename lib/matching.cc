#include "lib/matching.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

namespace vorn::lib {

namespace {

// Seconds of local standard time since 1970, in the unsigned arithmetic the
// day routines have always used; daylight-saving time is never applied.
uint32_t local_standard_seconds(CalendarTime time) {
  tzset();
  return static_cast<uint32_t>(int64_t{time} - timezone);
}

constexpr uint32_t kSecondsPerDay = 86400;

}  // namespace

int match_wildcard(const char* text, const char* pattern) {
  while (*pattern != '\0') {
    if (*pattern == '?') {
      if (*text == '\0') return 0;
      ++pattern;
      ++text;
    } else if (*pattern == '*') {
      while (*pattern == '*') ++pattern;
      if (*pattern == '\0') return 1;
      if (*pattern == '?') continue;  // the stars stand for nothing here
      // Only the first occurrence of the character after the stars is tried.
      text = std::strchr(text, *pattern);
      if (text == nullptr) return 0;
      ++pattern;
      ++text;
    } else {
      if (*text != *pattern) return 0;  // the text's end included
      ++pattern;
      ++text;
    }
  }
  return *text == '\0' ? 1 : 0;  // a pattern used up early does not match
}

void sort_elements(void* base, uint32_t count, uint32_t element_size,
                   int (*compare)(const void* first, const void* second)) {
  if (count < 2) return;
  std::unique_ptr<unsigned char[]> spare(new (std::nothrow) unsigned char[element_size]);
  if (spare == nullptr) return;  // no exchange is possible without it
  unsigned char* elements = static_cast<unsigned char*>(base);
  const std::size_t size = element_size;
  // Compares the pair at index and index+1 and exchanges it when out of order.
  auto order_pair = [&](std::size_t index) {
    unsigned char* first = elements + index * size;
    unsigned char* second = first + size;
    if (compare(first, second) <= 0) return false;
    std::memcpy(spare.get(), first, size);
    std::memcpy(first, second, size);
    std::memcpy(second, spare.get(), size);
    return true;
  };
  const std::size_t last_pair = count - 2;
  for (;;) {
    bool exchanged = false;
    for (std::size_t index = 0; index <= last_pair; ++index) exchanged |= order_pair(index);
    if (!exchanged) return;
    exchanged = false;
    for (std::size_t index = last_pair + 1; index-- > 0;) exchanged |= order_pair(index);
    if (!exchanged) return;
  }
}

const char* format_scaled_number(uint32_t value, uint32_t limit) {
  static char text[20];
  // 64-bit products give the same answers for every limit up to 4294 and
  // sensible ones above it, where 32 bits would wrap.
  const uint64_t wide_value = value;
  if (wide_value > uint64_t{limit} * 1000000) {
    std::snprintf(text, sizeof text, "%luM", static_cast<unsigned long>(value / 1000000));
  } else if (wide_value > uint64_t{limit} * 1000) {
    std::snprintf(text, sizeof text, "%luk", static_cast<unsigned long>(value / 1000));
  } else {
    std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value));
  }
  return text;
}

int32_t minute_of_day(CalendarTime time) {
  return static_cast<int32_t>(local_standard_seconds(time) % kSecondsPerDay / 60);
}

int32_t day_of_week(CalendarTime time) {
  // 1 January 1970 was a Thursday.
  return static_cast<int32_t>((local_standard_seconds(time) % (7 * kSecondsPerDay) / kSecondsPerDay + 4) % 7);
}

int32_t day_number(CalendarTime time) {
  return static_cast<int32_t>(local_standard_seconds(time) / kSecondsPerDay);
}

void set_default_time_zone() {
  // An empty TZ is the user's choice (UTC) and stays.
  if (std::getenv("TZ") == nullptr) setenv("TZ", "CET-1", 1);
  tzset();
}

}  // namespace vorn::lib
