// Any text through both date readers.
#include <string>

#include "lib/date_parse.h"

using vorn::lib::parse_date_month_first;
using vorn::lib::parse_date_text;

// Copies the bytes to get a terminated text, which both readers take in turn; an embedded NUL ends
// it early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  parse_date_text(text.c_str());
  parse_date_month_first(text.c_str());
  return 0;
}
