/*
 * Table-driven checks of a name comparison that ignores the case of ASCII letters and of a decimal
 * parser that clamps to int32_t.
 */
#include "lib/ascii.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vorn::lib {

namespace {

// The pairs "[" and "{", "@" and "`", and 0xE6 and 0xC6 differ only by 0x20, as "A" and "a" do, so
// merely masking that bit fails.
TEST(NamesEqualIgnoringCase, FoldsOnlyAsciiLetters) {
  struct {
    const char* first;
    const char* second;
    bool equal;
  } cases[] = {
      {"queue", "QUEUE", true}, {"", "", true},         {"q", "queue", false},
      {"queue", "q", false},    {"[", "{", false},      {"@", "`", false},
      {"\xE6", "\xC6", false},  {"\x9B", "\x9B", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_equal_ignoring_case(c.first, c.second), c.equal) << c.first << " " << c.second;
  }
}

TEST(DecimalValue, StandardConversionThatSaturates) {
  // The 23-digit inputs overflow 64 bits too, so clamping cannot rest on a wider integer.
  struct {
    const char* input;
    int32_t expected;
  } cases[] = {
      {"42", 42},
      {" \t\n\v\f\r-17x", -17},
      {"+8", 8},
      {"", 0},
      {"abc", 0},
      {"- 5", 0},
      {"+-5", 0},
      {"12 34", 12},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-99999999999999999999999", INT32_MIN},
      {"99999999999999999999999", INT32_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(decimal_value(c.input), c.expected) << c.input;
}

}  // namespace

}  // namespace vorn::lib
