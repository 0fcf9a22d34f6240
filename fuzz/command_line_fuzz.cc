// Arguments of any length and content through a table holding every kind.
#include <vector>

#include "fuzz/fuzz_input.h"
#include "lib/options.h"

using vorn::lib::OPT_COMMENT;
using vorn::lib::OPT_DATE;
using vorn::lib::OPT_GROUP_END;
using vorn::lib::OPT_HEAP_TEXT;
using vorn::lib::OPT_NUMBER;
using vorn::lib::OPT_NUMBER_B;
using vorn::lib::OPT_OFF;
using vorn::lib::OPT_ON;
using vorn::lib::OPT_TABLE_END;
using vorn::lib::OPT_TEXT;
using vorn::lib::OptionEntry;
using vorn::lib::kOptionTextCapacity;
using vorn::lib::parse_command_line;
using vorn::lib::release_heap_texts;

// Splits the input at NUL bytes into arguments behind a fixed program name, parses them against a
// fresh table, then releases the heap texts. Parsed values go unchecked, so a run fails only by
// crashing or by a sanitizer's report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<std::string> parts = split_at_nul(data, size);
  std::vector<const char*> arguments{"prog"};
  // These pointers borrow from parts, which must stay unchanged until parsing ends. Bytes "a",
  // NUL, "b" give three arguments: prog, a, b; empty input still gives prog and one empty text.
  for (const std::string& part : parts) arguments.push_back(part.c_str());

  int32_t on = 0, off = 1, number = 0, number_b = 0, date = 0;
  char text[kOptionTextCapacity] = "";
  OptionEntry table[] = {
      {"note", OPT_COMMENT, nullptr},    {"on", OPT_ON, &on},
      {"off", OPT_OFF, &off},            {"text", OPT_TEXT, text},
      {"heap", OPT_HEAP_TEXT, nullptr},  {"heap", OPT_HEAP_TEXT, nullptr},
      {"n", OPT_NUMBER, &number},        {"nb", OPT_NUMBER_B, &number_b},
      {"date", OPT_DATE, &date},         {"", OPT_GROUP_END, nullptr},
      {"", OPT_TABLE_END, nullptr},
  };
  parse_command_line(static_cast<int>(arguments.size()), arguments.data(), table);
  // The table is local to this run, so texts left in it would leak on every input.
  release_heap_texts(table);
  return 0;
}
