// Any text through the clock reader.
#include <string>

#include "lib/date_parse.h"

using vorn::lib::parse_clock_minutes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  parse_clock_minutes(text.c_str());
  return 0;
}
