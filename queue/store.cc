#include "queue/store.h"

#include <algorithm>

#include "lib/ascii.h"

bool is_request_id_text(std::string_view text) {
  const auto allowed = [](char c) { return is_letter_or_digit(c) || c == '-' || c == '_' || c == '.'; };
  return !text.empty() && text.size() <= kLongestRequestId && std::all_of(text.begin(), text.end(), allowed);
}

QueueNotice hold_notice(bool held) {
  return {QueueNotice::Kind::kHoldChanged, "",
          held ? "The queue is held: no new job starts until it is released (vorn RELEASE)"
               : "The queue is released: jobs start again"};
}

void tell_hold_change(bool held, bool* told, std::vector<QueueNotice>* notices) {
  if (held == *told) return;
  *told = held;
  notices->push_back(hold_notice(held));
}
