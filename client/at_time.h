// AT=: the times a post may wait for, as a poster types them in the local
// zone, read into calendar seconds.
#ifndef VORN_CLIENT_AT_TIME_H_
#define VORN_CLIENT_AT_TIME_H_

#include <cstdint>
#include <string_view>

namespace vorn::client {

// The calendar time that text names, seen at calendar time now: "HH:MM"
// (the next such time, today's or else tomorrow's), "YYYY-MM-DD" (its
// midnight), "YYYY-MM-DD HH:MM[:SS]" ('T' between them too) or "+minutes";
// -1 for a text it cannot read, or a time that does not exist (February
// 30, a time skipped by summer time).
int64_t read_at_time(std::string_view text, int64_t now);

}  // namespace vorn::client

#endif  // VORN_CLIENT_AT_TIME_H_
