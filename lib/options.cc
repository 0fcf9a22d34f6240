#include "lib/options.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/ascii.h"
#include "lib/date_parse.h"

namespace vorn::lib {

namespace {

// Arguments longer than the parser's working texts are cut, never refused, so
// a long value still sets what it can.
std::string working_text(std::string_view text) {
  return std::string(text.substr(0, kOptionWorkingLength));
}

// The first '=' splits; later ones belong to the value.
void apply_argument(std::string_view argument, OptionEntry* table) {
  const std::size_t equals = argument.find('=');
  const std::string name = working_text(argument.substr(0, equals));
  const std::string value =
      equals == std::string_view::npos ? std::string() : working_text(argument.substr(equals + 1));
  // Duplicate rows are all applied, including those past the saved group.
  for (OptionEntry* row = table; row->kind != OPT_TABLE_END; ++row) {
    if (names_equal_ignoring_case(row->name, name.c_str())) apply_option_value(*row, value.c_str());
  }
}

void replace_heap_text(OptionEntry& row, const char* value) {
  delete[] static_cast<char*>(row.target);
  const std::size_t length = std::strlen(value);
  char* copy = new char[length + 1];
  std::memcpy(copy, value, length + 1);
  row.target = copy;
}

// OPT_TEXT targets hold kOptionTextCapacity bytes; cutting here keeps that
// true whatever the caller hands in.
void copy_into_text(void* target, const char* value) {
  const std::size_t length = std::min(std::strlen(value), kOptionWorkingLength);
  char* text = static_cast<char*>(target);
  std::memcpy(text, value, length);
  text[length] = '\0';
}

}  // namespace

void apply_option_value(OptionEntry& row, const char* value) {
  switch (row.kind) {
    case OPT_ON:
      *static_cast<int32_t*>(row.target) = 1;
      break;
    case OPT_OFF:
      *static_cast<int32_t*>(row.target) = 0;
      break;
    case OPT_TEXT:
      copy_into_text(row.target, value);
      break;
    case OPT_HEAP_TEXT:
      replace_heap_text(row, value);
      break;
    case OPT_NUMBER:
    case OPT_NUMBER_B:
      *static_cast<int32_t*>(row.target) = decimal_value(value);
      break;
    case OPT_DATE:
      *static_cast<int32_t*>(row.target) = parse_date_text(value);
      break;
    default:  // comments, group and table ends, unknown codes: nothing to set
      break;
  }
}

void parse_command_line(int count, const char* const* arguments, OptionEntry* table) {
  for (int index = 1; index < count; ++index) {
    if (arguments[index] != nullptr) apply_argument(arguments[index], table);
  }
}

void release_heap_texts(OptionEntry* table) {
  for (OptionEntry* row = table; row->kind != OPT_TABLE_END; ++row) {
    if (row->kind != OPT_HEAP_TEXT) continue;
    delete[] static_cast<char*>(row->target);
    row->target = nullptr;
  }
}

}  // namespace vorn::lib
