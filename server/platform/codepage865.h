// The server's texts are PC code page 865 (Nordic) bytes; a Linux terminal
// or journal wants UTF-8. These turn the one into the other.
#ifndef VORN_SERVER_PLATFORM_CODEPAGE865_H_
#define VORN_SERVER_PLATFORM_CODEPAGE865_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::server {

enum class TextEncoding {
  kUtf8,   // every character as it shows on a PC screen
  kAscii,  // for a terminal whose locale is not UTF-8: '?' for what ASCII lacks
};

// The character a byte shows as on a PC screen. Control bytes show as their
// glyphs (0x01 is U+263A, the smiling face; 0x1B is an arrow, never an escape).
char32_t cp865_character(unsigned char byte);

// Appends text to out for the given device. "\a", "\t", "\n" and "\r" stay
// controls; every other byte becomes the character it shows as, so no byte of
// text (a posted command shown on the console, say) can reach the terminal as
// a control or start an escape sequence.
void append_cp865_text(std::string& out, std::string_view text, TextEncoding encoding);

// Appends text that came from outside the server (a posted command or
// directory, a file name) for the device: well-formed UTF-8 stands as itself
// (kAscii: '?' for each character past ASCII), every control — C0 with tab,
// line feed, carriage return and bell, DEL, and C1 — shows as the PC glyph of
// its byte, and any other byte as the PC character it is. So nothing in it
// can act on the terminal, and a user's own UTF-8 reads as it was written.
void append_shown_text(std::string& out, std::string_view text, TextEncoding encoding);

// The columns that append_shown_text gives the text: one per character.
std::size_t shown_columns(std::string_view text);

// The length in bytes of the text's longest beginning that takes at most
// `columns` columns; it ends between characters.
std::size_t shown_prefix_length(std::string_view text, std::size_t columns);

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_CODEPAGE865_H_
