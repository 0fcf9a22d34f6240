/*
 * Formats printf-style text into strings sized by a measuring pass, and rewrites control bytes as
 * visible escapes. The escaping takes whole UTF-8 characters where it can and single bytes
 * otherwise.
 */
#include "lib/text_format.h"

#include <cstdio>

#include "lib/utf8.h"

namespace vorn::lib {

std::string format_text_list(const char* format, va_list arguments) {
  va_list measuring;
  // vsnprintf uses up the list it is given, so measuring works on a copy.
  va_copy(measuring, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  if (length <= 0) return std::string();
  std::string text(static_cast<std::size_t>(length), '\0');
  // The extra byte is for the terminator, which lands on the string's own; without it the last
  // character would be cut.
  std::vsnprintf(text.data(), text.size() + 1, format, arguments);
  return text;
}

std::string format_text(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = format_text_list(format, arguments);
  va_end(arguments);
  return text;
}

namespace {

bool is_control(unsigned char byte) { return byte < 0x20 || (byte >= 0x7f && byte < 0xa0); }

void append_hex_escape(unsigned char byte, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out += "\\x";
  *out += kHex[byte >> 4];
  *out += kHex[byte & 0xf];
}

}  // namespace

std::string escape_control_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_printable_length(text, i);
    // ASCII also gives 0 here and is judged as a single byte below.
    if (length > 0) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    // A C1 control written as UTF-8 is escaped byte by byte, lead included.
    const auto byte = static_cast<unsigned char>(text[i]);
    // For C2 85 the lead is escaped now and the next turn escapes the lone 85.
    const bool c1_lead = byte == 0xc2 && utf8_sequence_length(text, i) == 2;
    if (is_control(byte) || c1_lead) {
      append_hex_escape(byte, &out);
    } else {
      out += text[i];
    }
    ++i;
  }
  return out;
}

}  // namespace vorn::lib
