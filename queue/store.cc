#include "queue/store.h"

#include <algorithm>

#include "lib/ascii.h"

bool is_request_id_text(std::string_view text) {
  const auto allowed = [](char c) { return is_letter_or_digit(c) || c == '-' || c == '_' || c == '.'; };
  return !text.empty() && text.size() <= kLongestRequestId && std::all_of(text.begin(), text.end(), allowed);
}
