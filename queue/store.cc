#include "queue/store.h"

#include <algorithm>

bool is_request_id_text(std::string_view text) {
  const auto allowed = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_' || c == '.';
  };
  return !text.empty() && text.size() <= kLongestRequestId && std::all_of(text.begin(), text.end(), allowed);
}
