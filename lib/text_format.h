// printf-style formatting into a string of whatever length the text needs.
#ifndef VORN_LIB_TEXT_FORMAT_H_
#define VORN_LIB_TEXT_FORMAT_H_

#include <cstdarg>
#include <string>
#include <string_view>

namespace vorn::lib {

// The formatted text; empty when the format produces nothing or fails.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_text_list(const char* format, va_list arguments)
    __attribute__((format(printf, 1, 0)));

// The text with every control written as "\xHH", byte by byte: the C0
// controls (tab, line feed and carriage return included), DEL, and the C1
// controls, as a UTF-8 character or as a lone byte 0x80..0x9F. Well-formed
// UTF-8 and every other byte stay as they are. So a text from outside (a
// posted command) can neither end a log line early nor act on a terminal
// that shows the log.
std::string escape_control_bytes(std::string_view text);

}  // namespace vorn::lib

#endif  // VORN_LIB_TEXT_FORMAT_H_
