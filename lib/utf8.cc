/*
 * Tells whether a well-formed multi-byte UTF-8 character starts at a position, giving its length
 * or 0. ASCII bytes give 0 too, so callers must handle single bytes themselves.
 */
#include "lib/utf8.h"

namespace vorn::lib {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

}  // namespace

// The lead is read before any length check, so at must lie inside text.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char lowest = 0x80;  // bounds of the second byte
  unsigned char highest = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // The narrowed bounds shut out overlong forms (E0 80 80), surrogates (ED A0 80) and values
    // above U+10FFFF (F4 90 80 80).
    if (lead == 0xe0) lowest = 0xa0;
    if (lead == 0xed) highest = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) lowest = 0x90;
    if (lead == 0xf4) highest = 0x8f;
  } else {
    return 0;
  }
  // The length test comes first, so a character cut off by the end is never read past it.
  if (text.size() - at < length || byte(1) < lowest || byte(1) > highest) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(byte(i))) return 0;
  }
  return length;
}

std::size_t utf8_printable_length(std::string_view text, std::size_t at) {
  const std::size_t length = utf8_sequence_length(text, at);
  const bool c1_control =
      length == 2 && static_cast<unsigned char>(text[at]) == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0;
  return c1_control ? 0 : length;
}

}  // namespace vorn::lib
