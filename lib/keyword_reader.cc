/*
 * Reads one command-line argument against a table of keywords and writes the result straight into
 * the variable its row points at. read_keyword splits the text, finds the first row of that name
 * and hands it to apply; only when no row matches does the search for a near miss run, and that
 * sets no target. The reading it returns holds views into the argument and a pointer into the
 * table, so both must outlive it.
 */
#include "lib/keyword_reader.h"

#include <algorithm>
#include <string>
#include <vector>

#include "lib/ascii.h"

namespace vorn::lib {

namespace {

constexpr std::size_t kShortestJudged = 3;

// The empty name is refused explicitly, because all_of is true for an empty range.
bool is_word(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_upper(to_upper(c)); });
}

const Keyword* row_named(std::string_view name, std::span<const Keyword> table) {
  for (const Keyword& row : table) {
    if (is_keyword(name, row.name)) return &row;
  }
  return nullptr;
}

// The keyword that a name naming no row was plainly meant to be: one edit
// from a row's name, or a row's name behind dashes or a slash (--queue).
std::string resembled_row(std::string_view name, std::span<const Keyword> table) {
  std::vector<std::string_view> words;
  for (const Keyword& row : table) {
    if (is_word(row.name)) words.emplace_back(row.name);
  }
  // A name of dashes alone has no such character; bare is then empty, which equals no word and is
  // too short to be judged.
  const std::size_t start = name.find_first_not_of("-/");
  const std::string_view bare = start == std::string_view::npos ? std::string_view() : name.substr(start);
  if (bare.size() != name.size()) {
    for (std::string_view word : words) {
      if (is_keyword(bare, word)) return upper_case(word);
    }
  }
  // With a row QUEUE, -QUEU is two edits away as typed, but its bare form QUEU is one, so the
  // second call finds it.
  const std::string near = keyword_one_edit_from(name, words);
  return near.empty() ? keyword_one_edit_from(bare, words) : near;
}

KeywordReading::Outcome set_number(const Keyword& row, std::string_view value) {
  int32_t number = 0;
  if (!read_whole_number(value, &number)) return KeywordReading::Outcome::kNotANumber;
  // With a range of 1 to 10, the value 50 stores 10 and gives kClamped. std::clamp needs lowest to
  // be no greater than highest.
  const int32_t held = std::clamp(number, row.lowest, row.highest);
  *std::get<int32_t*>(row.target) = held;
  return held == number ? KeywordReading::Outcome::kSet : KeywordReading::Outcome::kClamped;
}

// std::get throws std::bad_variant_access when a row's target is not of the type its kind calls
// for, so the two must agree.
KeywordReading::Outcome apply(const Keyword& row, const KeywordArgument& argument) {
  if (row.kind == KeywordKind::kSwitch) {
    *std::get<int32_t*>(row.target) = 1;
    return KeywordReading::Outcome::kSet;
  }
  if (!argument.has_value) return KeywordReading::Outcome::kNoValue;
  if (row.kind == KeywordKind::kNumber) return set_number(row, argument.value);
  *std::get<std::string*>(row.target) = argument.value;
  return KeywordReading::Outcome::kSet;
}

}  // namespace

KeywordArgument split_keyword_argument(std::string_view text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return {text, {}, false};
  // NAME= gives an empty value with has_value true: a text keyword stores it, a number keyword
  // answers kNotANumber.
  return {text.substr(0, equals), text.substr(equals + 1), true};
}

bool is_keyword(std::string_view text, std::string_view keyword) {
  // The sizes are compared first because std::equal reads as many characters from keyword as text
  // has.
  return text.size() == keyword.size() &&
         std::equal(text.begin(), text.end(), keyword.begin(),
                    [](char a, char b) { return to_upper(a) == to_upper(b); });
}

KeywordReading read_keyword(std::string_view argument, std::span<const Keyword> table) {
  KeywordReading reading;
  reading.argument = split_keyword_argument(argument);
  reading.row = row_named(reading.argument.name, table);
  if (reading.row != nullptr) {
    reading.outcome = apply(*reading.row, reading.argument);
    return reading;
  }
  reading.resembles = resembled_row(reading.argument.name, table);
  if (!reading.resembles.empty()) reading.outcome = KeywordReading::Outcome::kMisspelt;
  return reading;
}

bool read_whole_number(std::string_view text, int32_t* value) {
  const std::size_t digits = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  // A sign with nothing after it has a size equal to digits and is refused, as is an empty text.
  if (text.size() == digits || !std::all_of(text.begin() + static_cast<long>(digits), text.end(), is_digit)) {
    return false;
  }
  *value = decimal_value(std::string(text).c_str());
  return true;
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  const auto same = [](char x, char y) { return to_upper(x) == to_upper(y); };
  // d[i][j] is the fewest edits between the first i characters of a and the first j of b.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = same(a[i - 1], b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // For LGO and LOG the last two letters are crossed, so the cell takes d[1][1] + 1 = 1
      // instead of 2.
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::string keyword_one_edit_from(std::string_view word, std::span<const std::string_view> keywords) {
  if (word.size() < kShortestJudged) return "";
  for (std::string_view keyword : keywords) {
    // When several keywords are one edit away, the earliest in the list wins.
    if (edit_distance(word, keyword) == 1) return upper_case(keyword);
  }
  return "";
}

}  // namespace vorn::lib
