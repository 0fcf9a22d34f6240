#include "server/platform/codepage865.h"

#include <iconv.h>

#include <string>

#include <gtest/gtest.h>

namespace vorn::server {

namespace {

std::string utf8(std::string_view text) {
  std::string out;
  append_cp865_text(out, text, TextEncoding::kUtf8);
  return out;
}

std::string ascii(std::string_view text) {
  std::string out;
  append_cp865_text(out, text, TextEncoding::kAscii);
  return out;
}

TEST(Codepage865, ShowsBytesAsTheirCharacters) {
  struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"plain ASCII ~", "plain ASCII ~"},
      {"bl\x9B", "bl\xC3\xB8"},                 // o-slash, where code page 437 has a cent sign
      {"\x9D\x86\x91\x92\x8F", "\xC3\x98\xC3\xA5\xC3\xA6\xC3\x86\xC3\x85"},  // Ø å æ Æ Å
      {"\xAF", "\xC2\xA4"},                     // the currency sign, not »
      {"? \x01", "? \xE2\x98\xBA"},             // the smiling face of the help text
      {"\xC9\xCD\xBB", "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97"},  // a double box corner and bar
      {"\x7F\xFF", "\xE2\x8C\x82\xC2\xA0"},     // house, no-break space
  };
  for (const auto& c : cases) EXPECT_EQ(utf8(c.input), c.expected) << c.input;
}

TEST(Codepage865, KeepsLineControlsAndDisarmsEveryOtherControl) {
  EXPECT_EQ(utf8("a\n\rb\tc\a"), "a\n\rb\tc\a");
  // An escape byte in a posted command must not reach the terminal as one.
  std::string shown = utf8("\x1b[2J\x08\x0c");
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  EXPECT_EQ(shown, "\xE2\x86\x90[2J\xE2\x97\x98\xE2\x99\x80");
  for (int byte = 0; byte < 0x20; ++byte) {
    if (byte == '\a' || byte == '\t' || byte == '\n' || byte == '\r') continue;
    std::string out = utf8(std::string(1, static_cast<char>(byte)));
    EXPECT_TRUE(static_cast<unsigned char>(out[0]) >= 0x20) << "byte " << byte;
  }
}

// What a user posts is the user's own text: UTF-8 reads as written, and no
// byte of it (a carriage return overwriting the bar, say) acts on the terminal.
TEST(ShownText, UserUtf8StandsAndEveryControlIsAGlyph) {
  struct {
    std::string text;
    std::string utf8;
    std::string ascii;
    std::size_t columns;
  } cases[] = {
      {"echo caf\xc3\xa9", "echo caf\xc3\xa9", "echo caf?", 9},
      {"M\xc3\xb8rk \xe2\x82\xac", "M\xc3\xb8rk \xe2\x82\xac", "M?rk ?", 6},
      {"x\rCMD", "x\xE2\x99\xAA" "CMD", "x?CMD", 5},         // CR: the note glyph
      {"a\nb\tc\a", "a\xE2\x97\x99" "b\xE2\x97\x8B" "c\xE2\x80\xA2", "a?b?c?", 6},
      {"\x1b[2J\x7f", "\xE2\x86\x90[2J\xE2\x8C\x82", "?[2J?", 5},
      {"nel \xc2\x85", "nel \xE2\x94\xAC\xC3\xA0", "nel ??", 6},  // C1: its bytes' glyphs
      {"bl\x9bt", "bl\xC3\xB8t", "bl?t", 4},  // a stray byte: the PC character
  };
  for (const auto& c : cases) {
    std::string utf8;
    append_shown_text(utf8, c.text, TextEncoding::kUtf8);
    EXPECT_EQ(utf8, c.utf8) << c.text;
    std::string ascii;
    append_shown_text(ascii, c.text, TextEncoding::kAscii);
    EXPECT_EQ(ascii, c.ascii) << c.text;
    EXPECT_EQ(shown_columns(c.text), c.columns) << c.text;
  }
  EXPECT_EQ(shown_prefix_length("caf\xc3\xa9s", 4), 5u);
  EXPECT_EQ(shown_prefix_length("caf\xc3\xa9s", 3), 3u);
  EXPECT_EQ(shown_prefix_length("ab", 9), 2u);
}

TEST(Codepage865, AsciiTerminalsGetAQuestionMarkForWhatTheyLack) {
  EXPECT_EQ(ascii("bl\x9Bt \x01\n\r\t\a"), "bl?t ?\n\r\t\a");
  EXPECT_EQ(ascii("\x1b[31m"), "?[31m");
}

// The upper half checked against the C library's own converter, where the
// machine has one.
TEST(Codepage865, UpperHalfAgreesWithTheSystemConverter) {
  iconv_t to_unicode = iconv_open("UTF-32LE", "CP865");
  if (to_unicode == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no CP865 converter here";
  for (int byte = 0x80; byte <= 0xFF; ++byte) {
    char in = static_cast<char>(byte);
    char32_t out = 0;
    char* in_p = &in;
    char* out_p = reinterpret_cast<char*>(&out);
    std::size_t in_left = 1;
    std::size_t out_left = sizeof out;
    iconv(to_unicode, &in_p, &in_left, &out_p, &out_left);
    EXPECT_EQ(static_cast<uint32_t>(cp865_character(static_cast<unsigned char>(byte))),
              static_cast<uint32_t>(out))
        << "byte " << std::hex << byte;
  }
  iconv_close(to_unicode);
}

}  // namespace

}  // namespace vorn::server
