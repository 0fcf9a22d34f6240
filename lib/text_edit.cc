#include "lib/text_edit.h"

#include <cstdarg>
#include <cstring>

#include "lib/ascii.h"

namespace vorn::lib {

namespace {

bool is_letter(char character) { return is_upper(character) || is_lower(character); }

}  // namespace

int32_t first_number(const char* text) {
  while (*text != '\0' && !is_digit(*text)) ++text;
  // decimal_value saturates, so a run of digits too long for 32 bits gives
  // the largest number rather than garbage.
  return *text == '\0' ? 0 : decimal_value(text);
}

int32_t number_in_text(const char* text) { return first_number(text); }

void cut_at_newline(char* text) {
  char* line_feed = std::strchr(text, '\n');
  if (line_feed != nullptr) *line_feed = '\0';
}

void trim_leading_space(char* text) {
  const char* start = text;
  while (is_white_space(*start)) ++start;
  if (start != text) std::memmove(text, start, std::strlen(start) + 1);
}

void trim_trailing_space(char* text) {
  std::size_t length = std::strlen(text);
  while (length > 0 && is_white_space(text[length - 1])) --length;
  text[length] = '\0';
}

// One pass that writes each run's first character as a blank and skips the
// rest of the run; the text only ever shrinks, so writing never passes reading.
void collapse_space(char* text) {
  char* out = text;
  for (const char* in = text; *in != '\0';) {
    if (is_white_space(*in)) {
      *out++ = ' ';
      while (is_white_space(*in)) ++in;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
}

void clean_line(char* text) {
  trim_leading_space(text);
  trim_trailing_space(text);
  collapse_space(text);
}

void capitalise_words(char* text) {
  bool in_word = false;
  for (; *text != '\0'; ++text) {
    if (!is_letter(*text)) {
      in_word = false;
      continue;
    }
    *text = in_word ? to_lower(*text) : to_upper(*text);
    in_word = true;
  }
}

char* replace_char(char* text, int from, int to) {
  const char find = static_cast<char>(from);
  const char put = static_cast<char>(to);
  // Finding the terminator would walk off the text; there is nothing to replace.
  if (find == put || find == '\0') return text;
  for (char* at = std::strchr(text, find); at != nullptr; at = std::strchr(at + 1, find)) {
    *at = put;
    if (put == '\0') break;  // the text now ends here
  }
  return text;
}

void insert_char(char* text, unsigned position, int character) {
  if (text == nullptr) return;
  const std::size_t length = std::strlen(text);
  if (position > length) return;
  std::memmove(text + position + 1, text + position, length - position + 1);
  text[position] = static_cast<char>(character);
}

void delete_char(char* text, unsigned position) {
  if (text == nullptr) return;
  const std::size_t length = std::strlen(text);
  if (position >= length) return;
  std::memmove(text + position, text + position + 1, length - position);
}

char* join_strings(char* destination, const char* first, ...) {
  char* end = destination;
  va_list texts;
  va_start(texts, first);
  for (const char* text = first; text != nullptr; text = va_arg(texts, const char*)) {
    const std::size_t length = std::strlen(text);
    std::memmove(end, text, length);  // the first text may be the destination itself
    end += length;
  }
  va_end(texts);
  *end = '\0';
  return destination;
}

}  // namespace vorn::lib
