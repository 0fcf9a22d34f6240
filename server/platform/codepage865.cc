#include "server/platform/codepage865.h"

#include "lib/utf8.h"

namespace vorn::server {

using lib::utf8_printable_length;

namespace {

// What the PC screen shows for the control bytes 0x00..0x1F.
constexpr char16_t kControlGlyphs[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18
};

constexpr char16_t kDeleteGlyph = 0x2302;  // 0x7F, a little house

// The upper half, 0x80..0xFF. It differs from code page 437 in three places:
// 0x9B is o-slash, 0x9D is O-slash and 0xAF is the currency sign.
constexpr char16_t kUpperHalf[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00A4,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

bool is_kept_control(unsigned char byte) {
  return byte == '\a' || byte == '\t' || byte == '\n' || byte == '\r';
}

// Every character of the code page lies in the Basic Multilingual Plane.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append_character(std::string& out, char32_t c, TextEncoding encoding) {
  if (encoding == TextEncoding::kUtf8) {
    append_utf8(out, c);
  } else {
    out += c < 0x80 ? static_cast<char>(c) : '?';
  }
}

// The bytes of the character at text[at] as append_shown_text shows it: a
// printable UTF-8 sequence, else one byte.
std::size_t shown_character_length(std::string_view text, std::size_t at) {
  const std::size_t length = utf8_printable_length(text, at);
  return length > 0 ? length : 1;
}

}  // namespace

char32_t cp865_character(unsigned char byte) {
  if (byte < 0x20) return kControlGlyphs[byte];
  if (byte == 0x7F) return kDeleteGlyph;
  if (byte < 0x80) return byte;
  return kUpperHalf[byte - 0x80];
}

void append_cp865_text(std::string& out, std::string_view text, TextEncoding encoding) {
  for (char ch : text) {
    auto byte = static_cast<unsigned char>(ch);
    if (is_kept_control(byte)) {
      out += ch;
      continue;
    }
    append_character(out, cp865_character(byte), encoding);
  }
}

void append_shown_text(std::string& out, std::string_view text, TextEncoding encoding) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = shown_character_length(text, at);
    if (length > 1 && encoding == TextEncoding::kUtf8) {
      out.append(text.substr(at, length));
    } else if (length > 1) {
      out += '?';
    } else {
      append_character(out, cp865_character(static_cast<unsigned char>(text[at])), encoding);
    }
    at += length;
  }
}

std::size_t shown_columns(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t at = 0; at < text.size(); at += shown_character_length(text, at)) ++columns;
  return columns;
}

std::size_t shown_prefix_length(std::string_view text, std::size_t columns) {
  std::size_t at = 0;
  for (std::size_t used = 0; at < text.size() && used < columns; ++used) {
    at += shown_character_length(text, at);
  }
  return at;
}

}  // namespace vorn::server
