// Bytes read as ASCII, whatever the locale: their classes and case, names
// compared without case, and the decimal conversion. Bytes 128 to 255 are in
// no class and have no case.
#ifndef VORN_LIB_ASCII_H_
#define VORN_LIB_ASCII_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::lib {

inline bool is_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
inline char to_upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
inline char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool is_letter_or_digit(char c) { return is_upper(c) || is_lower(c) || is_digit(c); }
// Whether text is one or more decimal digits and nothing else.
bool is_decimal(std::string_view text);

// The value of a lower-case hexadecimal digit, or -1 for any other character.
inline int hex_digit_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The text with its ASCII letters in upper case.
std::string upper_case(std::string_view text);

// True when the two names are equal, ASCII letters compared without case.
bool names_equal_ignoring_case(const char* first, const char* second);

// The standard decimal conversion: white space, one sign, digits up to the
// first other character; 0 where there are none. Saturates at the int32 limits.
int32_t decimal_value(const char* text);

}  // namespace vorn::lib

#endif  // VORN_LIB_ASCII_H_
