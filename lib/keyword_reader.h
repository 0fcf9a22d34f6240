// Reading a program's keywords from its command line, the same way in the
// server and the client: NAME or NAME=value, split at the first '=', names
// in any case, aliases as further rows, numbers read from their whole text
// and held to a range, and what an argument that names no keyword plainly
// misspells. Values are taken whole: nothing is cut to a working length.
#ifndef VORN_LIB_KEYWORD_READER_H_
#define VORN_LIB_KEYWORD_READER_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vorn::lib {

enum class KeywordKind {
  kSwitch,  // NAME alone (or NAME=anything) sets its int32_t to 1
  kNumber,  // NAME=digits, with an optional sign, sets its int32_t
  kText,    // NAME=text sets its std::string
};

// One row of a program's keyword table.
struct Keyword {
  const char* name;  // as a user writes it; matched without regard to case
  KeywordKind kind;
  std::variant<int32_t*, std::string*> target;  // std::string* for kText only
  int32_t lowest = INT32_MIN;  // kNumber: the range its value is held to
  int32_t highest = INT32_MAX;
};

// An argument split at its first '='.
struct KeywordArgument {
  std::string_view name;
  std::string_view value;
  bool has_value = false;
};
KeywordArgument split_keyword_argument(std::string_view text);

// True when text is keyword, ASCII letters compared without regard to case.
bool is_keyword(std::string_view text, std::string_view keyword);

// What one argument did to a table.
struct KeywordReading {
  enum class Outcome {
    kSet,          // its row's target is set
    kClamped,      // a number out of range: set to the nearest end of it
    kNoValue,      // a number or a text keyword written without its '='
    kNotANumber,   // a number keyword whose value is not one
    kMisspelt,     // names no row, but is one edit from one (see resembles)
    kUnknown,      // names no row
  };
  Outcome outcome = Outcome::kUnknown;
  const Keyword* row = nullptr;  // every outcome but kMisspelt and kUnknown
  KeywordArgument argument;
  std::string resembles;  // kMisspelt: the row's name, in upper case
};

// Applies one argument to the first row it names. Nothing is set on any
// outcome but kSet and kClamped.
KeywordReading read_keyword(std::string_view argument, std::span<const Keyword> table);

// A whole text as a number: digits with an optional sign, nothing else. A
// value past the int32 limits saturates. False for any other text.
bool read_whole_number(std::string_view text, int32_t* value);

// Edits (insertions, deletions, substitutions and swaps of neighbours) that
// turn one text into the other, ASCII letters compared without case.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The keyword one edit from word, in upper case, or "": names of fewer than
// three letters are never judged (two edits would take ordinary names for
// typos: PATH is two from PRTY, LANG from LOG).
std::string keyword_one_edit_from(std::string_view word, std::span<const std::string_view> keywords);

}  // namespace vorn::lib

#endif  // VORN_LIB_KEYWORD_READER_H_
