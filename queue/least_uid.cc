/*
 * Reads a uid strictly from text, with the default standing in for a bad setting.
 */
#include "queue/least_uid.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "lib/ascii.h"

namespace vorn::queue {

using lib::is_digit;

bool parse_least_uid(const char* text, uid_t* uid) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // strtoull accepts leading blanks and signs, hence the digit test; 4294967295 is refused because
  // it equals (uid_t)-1.
  if (!is_digit(text[0]) || *end != '\0' || errno != 0 || value >= UINT32_MAX) return false;
  *uid = static_cast<uid_t>(value);
  return true;
}

uid_t least_uid_setting() {
  const char* value = std::getenv(kLeastUidVariable);
  uid_t uid = kDefaultLeastUid;
  if (value != nullptr && !parse_least_uid(value, &uid)) uid = kDefaultLeastUid;
  return uid;
}

}  // namespace vorn::queue
