// File routines: packed FAT stamps, searches by wildcard name, copies.
#ifndef VORN_LIB_FILE_ROUTINES_H_
#define VORN_LIB_FILE_ROUTINES_H_

#include <cstdint>

#include "lib/date_format.h"

namespace vorn::lib {

// The packed last-write date and time as a calendar time; -1 if not valid.
CalendarTime unpack_file_stamp(uint16_t date_word, uint16_t time_word);
// Stamp of the first regular file matching name ('*' and '?' in the last
// component); 0 when nothing matches, -1 when its stamp is not valid (its
// time lies outside the stamp's years 1980-2107 or past the 32-bit count).
CalendarTime file_modified_time(const char* name);
int32_t file_exists(const char* name);  // 1 or 0
// Bytes read from the source (at most INT32_MAX), or -1 (missing or directory
// source, unopenable destination, a read or write error, or both names one
// file, which is then left unchanged).
int32_t copy_file(const char* destination, const char* source, int copy_stamp);
// copy_file(destination, source, 1) when the destination is older, else -2.
int32_t copy_file_if_newer(const char* destination, const char* source);

}  // namespace vorn::lib

#endif  // VORN_LIB_FILE_ROUTINES_H_
