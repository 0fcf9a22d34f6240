/*
 * Reads the bound with from_chars, which leaves 0 on overflow or no digits; "12x" gives 12.
 */
#include "queue/most_waiting.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace vorn::queue {

std::size_t most_waiting_setting() {
  const char* setting = std::getenv(kMostWaitingVariable);
  std::size_t most = 0;
  if (setting != nullptr) std::from_chars(setting, setting + std::strlen(setting), most);
  return most;
}

}  // namespace vorn::queue
