// Text editing routines over NUL-terminated texts in the caller's storage.
// White space is blank and codes 9 to 13; letters are A-Z and a-z only.
#ifndef VORN_LIB_TEXT_EDIT_H_
#define VORN_LIB_TEXT_EDIT_H_

#include <cstdint>

namespace vorn::lib {

int32_t first_number(const char* text);  // first run of digits, sign not included; saturates
int32_t number_in_text(const char* text);  // the same routine under its other name
void cut_at_newline(char* text);
void trim_leading_space(char* text);
void trim_trailing_space(char* text);
void collapse_space(char* text);
void clean_line(char* text);
void capitalise_words(char* text);
char* replace_char(char* text, int from, int to);
// REQUIRES: room for one more character. Null text or position past the end: no-op.
void insert_char(char* text, unsigned position, int character);
// Null text, or a position at or past the end: no-op.
void delete_char(char* text, unsigned position);
// REQUIRES: destination holds all texts and the terminator; list ends with nullptr.
char* join_strings(char* destination, const char* first, ...);

}  // namespace vorn::lib

#endif  // VORN_LIB_TEXT_EDIT_H_
