// UTF-8 as a shown text sees it: which bytes form one well-formed character.
#ifndef VORN_LIB_UTF8_H_
#define VORN_LIB_UTF8_H_

#include <cstddef>
#include <string_view>

namespace vorn::lib {

// The length of the well-formed UTF-8 sequence of two bytes or more that
// starts at text[at], or 0. Overlong forms, surrogates and code points past
// U+10FFFF are not well formed. REQUIRES: at < text.size().
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// The same, but 0 also for the C1 controls U+0080..U+009F, which act on a
// terminal like the C0 controls do: the length of a character that can be
// shown as itself.
std::size_t utf8_printable_length(std::string_view text, std::size_t at);

}  // namespace vorn::lib

#endif  // VORN_LIB_UTF8_H_
