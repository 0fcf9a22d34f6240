/*
 * Checks how text is made fit to show: control bytes become visible \xNN escapes while printable
 * text, UTF-8 included, passes unchanged. The second test covers the UTF-8 measurements that tell
 * a printable character from a control or a malformed sequence.
 */
#include "lib/text_format.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/utf8.h"

namespace vorn::lib {

namespace {

TEST(EscapeControlBytes, ControlsBecomeEscapesAndTextStays) {
  struct {
    // A std::string, since a C string would end at the NUL of the last case; the explicit length 6
    // there keeps the "in" behind it.
    std::string text;
    std::string expected;
  } cases[] = {
      {"make all", "make all"},
      {"echo x\rCMD:  \"echo harmless\"", "echo x\\x0dCMD:  \"echo harmless\""},
      {"a\nTIME: forged", "a\\x0aTIME: forged"},
      {"tab\there\a", "tab\\x09here\\x07"},
      {"esc\x1b[2J del\x7f", "esc\\x1b[2J del\\x7f"},
      {"caf\xc3\xa9 M\xc3\xb8rk \xe2\x82\xac", "caf\xc3\xa9 M\xc3\xb8rk \xe2\x82\xac"},  // UTF-8 stays
      {"c1 \xc2\x85 nbsp \xc2\xa0", "c1 \\xc2\\x85 nbsp \xc2\xa0"},  // NEL is a control, NBSP is not
      {"lone \x9b csi \x85", "lone \\x9b csi \\x85"},
      {"latin1 \xe9 and \xff", "latin1 \xe9 and \xff"},  // other stray bytes stay
      {std::string("nul\0in", 6), "nul\\x00in"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_bytes(c.text), c.expected) << c.text;
}

TEST(Utf8, PrintableCharactersAndWhatIsNot) {
  struct {
    std::string text;
    // The first length is that of a well-formed multi-byte sequence, the second the same length if
    // the character can be shown. U+0085 therefore gives 2 and 0: valid, but a control. A plain
    // "a" gives 0 for both.
    std::size_t sequence;
    std::size_t printable;
  } cases[] = {
      {"\xc3\xa9", 2, 2},      {"\xe2\x82\xac", 3, 3}, {"\xf0\x9f\x98\x80", 4, 4},
      {"\xc2\x85", 2, 0},      {"\xc0\xaf", 0, 0},     // overlong
      {"\xed\xa0\x80", 0, 0},  // a surrogate
      {"\xe2\x82", 0, 0},      // cut short
      {"a", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_sequence_length(c.text, 0), c.sequence) << c.text;
    EXPECT_EQ(utf8_printable_length(c.text, 0), c.printable) << c.text;
  }
}

}  // namespace

}  // namespace vorn::lib
