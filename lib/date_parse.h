// Date and clock parsing: texts back into calendar times and clock minutes.
#ifndef VORN_LIB_DATE_PARSE_H_
#define VORN_LIB_DATE_PARSE_H_

#include <cstdint>
#include <ctime>

#include "lib/date_format.h"

namespace vorn::lib {

// "14 Oct 93 00:04:51", "Thu 14 Oct 93 00:04:51" or, when the text holds a
// '-', "10-14-93 14:05". Returns the local-time conversion's result, -1 for a
// date it cannot form or a text too short to hold its minute field.
CalendarTime parse_date_text(const char* text);

// "Oct 14 1993 00:04:51". Same results as parse_date_text.
CalendarTime parse_date_month_first(const char* text);

// "12:30" -> 750. Minutes since midnight, unchecked; -1 for a text without digits.
int32_t parse_clock_minutes(const char* text);

// The local-time conversion shared by the date readers and the file stamps:
// mktime of the fields as wall-clock time (it normalises them and decides
// summer time itself), -1 when it fails or the time does not fit 32 bits.
CalendarTime local_calendar_time(std::tm& fields);

}  // namespace vorn::lib

#endif  // VORN_LIB_DATE_PARSE_H_
