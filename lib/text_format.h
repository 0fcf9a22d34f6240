// printf-style formatting into a string of whatever length the text needs.
#ifndef VORN_LIB_TEXT_FORMAT_H_
#define VORN_LIB_TEXT_FORMAT_H_

#include <cstdarg>
#include <string>

// The formatted text; empty when the format produces nothing or fails.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_text_list(const char* format, va_list arguments)
    __attribute__((format(printf, 1, 0)));

#endif  // VORN_LIB_TEXT_FORMAT_H_
