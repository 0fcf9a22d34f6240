/*
 * Checks the text forms of long and short request ids, refusing malformed ones whole.
 */
#include "queue/request_ids.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "lib/ascii.h"

namespace vorn::queue {

using lib::is_decimal;
using lib::is_letter_or_digit;

bool is_request_id_text(std::string_view text) {
  const auto allowed = [](char c) { return is_letter_or_digit(c) || c == '-' || c == '_' || c == '.'; };
  // The empty check is needed because all_of is true for an empty range.
  return !text.empty() && text.size() <= kLongestRequestId && std::all_of(text.begin(), text.end(), allowed);
}

bool parse_short_id(std::string_view text, uint64_t* number) {
  uint64_t parsed = 0;
  if (!is_decimal(text)) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // Digits too large for 64 bits set error; zero is refused because it stands for no short id.
  // *number is then left untouched.
  if (error != std::errc() || end != text.data() + text.size() || parsed == 0) return false;
  *number = parsed;
  return true;
}

}  // namespace vorn::queue
