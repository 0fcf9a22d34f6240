#include "lib/ascii.h"

#include <algorithm>
#include <limits>

namespace vorn::lib {

bool is_decimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

bool names_equal_ignoring_case(const char* first, const char* second) {
  for (; *first != '\0' && *second != '\0'; ++first, ++second) {
    if (to_lower(*first) != to_lower(*second)) return false;
  }
  return *first == *second;
}

int32_t decimal_value(const char* text) {
  constexpr int64_t kMaximum = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMinimum = std::numeric_limits<int32_t>::min();
  while (is_white_space(*text)) ++text;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  // Accumulate the magnitude in 64 bits and stop growing it once it is past
  // either limit, so a long run of digits cannot overflow.
  int64_t magnitude = 0;
  for (; is_digit(*text); ++text) {
    if (magnitude <= kMaximum + 1) magnitude = magnitude * 10 + (*text - '0');
  }
  const int64_t value = negative ? -magnitude : magnitude;
  return static_cast<int32_t>(std::clamp(value, kMinimum, kMaximum));
}

std::string upper_case(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = to_upper(c);
  return result;
}

}  // namespace vorn::lib
