// Option tables: one row per accepted keyword, driving the command-line parser
// here and the configuration reader and writer (config_file.h).
#ifndef VORN_LIB_OPTIONS_H_
#define VORN_LIB_OPTIONS_H_

#include <cstddef>
#include <cstdint>

namespace vorn::lib {

enum OptionKind : int32_t {
  OPT_COMMENT = 0,    // no target; the name is a comment text for the writer
  OPT_ON = 1,         // int32_t switch, set to 1
  OPT_OFF = 2,        // int32_t switch, set to 0
  OPT_TEXT = 3,       // char buffer of at least kOptionTextCapacity bytes
  OPT_HEAP_TEXT = 4,  // the row's own text: target is a char* from new[], or null
  OPT_NUMBER = 5,     // int32_t, decimal conversion of the value
  OPT_NUMBER_B = 6,   // as OPT_NUMBER
  OPT_DATE = 7,       // int32_t calendar time, from parse_date_text
  OPT_GROUP_END = 8,  // ends the saved group; no target
  OPT_TABLE_END = 9,  // ends the table; no target
};

// A row of an option table. Tables live in writable storage and end with an
// OPT_TABLE_END row; rows before the first OPT_GROUP_END form the saved group.
struct OptionEntry {
  char name[20];  // matched without regard to case; at most 19 significant
  int32_t kind;   // an OptionKind; other codes are ignored by every reader
  void* target;
};

// Working texts of the parser hold this many characters plus the terminator.
// Longer arguments are cut to it, so a value is never longer than this.
inline constexpr std::size_t kOptionWorkingLength = 79;

// REQUIRES: every OPT_TEXT target of a table given to parse_command_line or
// read_config_file has room for at least this many bytes.
inline constexpr std::size_t kOptionTextCapacity = kOptionWorkingLength + 1;

// Applies the arguments after the program name to the table's targets:
// NAME or NAME=value (split at the first '='), names compared without regard
// to case, every matching row applied, unmatched arguments ignored.
void parse_command_line(int count, const char* const* arguments, OptionEntry* table);

// Applies one value text to one row as its kind says (the shared step of the
// command-line parser and the configuration reader).
void apply_option_value(OptionEntry& row, const char* value);

// Frees every OPT_HEAP_TEXT row's held text and sets the row's target to null.
void release_heap_texts(OptionEntry* table);

}  // namespace vorn::lib

#endif  // VORN_LIB_OPTIONS_H_
