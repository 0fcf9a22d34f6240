// Any text through the line clean-up, which must leave no white space at the
// ends and no run of two inside.
#include <string>

#include "lib/text_edit.h"

using vorn::lib::clean_line;

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text.push_back('\0');
  clean_line(text.data());
  const std::string cleaned(text.c_str());
  if (!cleaned.empty() && (is_space(cleaned.front()) || is_space(cleaned.back()))) {
    __builtin_trap();
  }
  for (std::size_t i = 0; i < cleaned.size(); ++i) {
    if (is_space(cleaned[i]) && cleaned[i] != ' ') __builtin_trap();
    if (i > 0 && cleaned[i] == ' ' && cleaned[i - 1] == ' ') __builtin_trap();
  }
  return 0;
}
