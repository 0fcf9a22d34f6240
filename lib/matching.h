// Matching, sorting and small conversions.
#ifndef VORN_LIB_MATCHING_H_
#define VORN_LIB_MATCHING_H_

#include <cstdint>

#include "lib/date_format.h"

namespace vorn::lib {

// 1 when the whole text matches the pattern ('*' any run, '?' one character).
int match_wildcard(const char* text, const char* pattern);
// Two-way exchange sort; compare(a, b) > 0 means a must come after b.
void sort_elements(void* base, uint32_t count, uint32_t element_size,
                   int (*compare)(const void* first, const void* second));
// "%lu", "%luk" or "%luM"; a static text. REQUIRES: limit <= 4294.
const char* format_scaled_number(uint32_t value, uint32_t limit);
int32_t minute_of_day(CalendarTime time);
int32_t day_of_week(CalendarTime time);  // 0 = Sunday
int32_t day_number(CalendarTime time);
void set_default_time_zone();  // puts TZ=CET-1 where TZ is missing

}  // namespace vorn::lib

#endif  // VORN_LIB_MATCHING_H_
