#include "client/spelling.h"

#include <algorithm>
#include <vector>

#include "lib/ascii.h"

namespace {

constexpr std::string_view kValueKeywords[] = {"QUEUE", "PRTY", "PRTYC", "DIR", "LOG", "CANCEL", "MOVE",
                                               "STATUS", "WAIT", "OUTPUT", "FOLLOW", "REPOST",
                                               "DISCARD"};
constexpr std::string_view kWordKeywords[] = {"LIST", "HISTORY", "COUNT", "WHERE", "HOLD", "RELEASE", "WAIT"};
constexpr std::size_t kShortestJudged = 3;

// The server's one-letter aliases, which vorn does not take.
constexpr struct {
  std::string_view alias;
  std::string_view keyword;
} kServerAliases[] = {{"Q", "QUEUE"}, {"P", "PRTY or PRTYC"}};

// Edits (insertions, deletions, substitutions and swaps of neighbours) that
// turn one text into the other.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The keyword of the list one edit from the word, or "". Two edits would
// take ordinary names for typos: PATH=... is two from PRTY, LANG=... from LOG.
template <std::size_t N>
std::string nearest(const std::string& word, const std::string_view (&keywords)[N]) {
  if (word.size() < kShortestJudged) return "";
  for (std::string_view keyword : keywords) {
    if (edit_distance(word, keyword) == 1) return std::string(keyword);
  }
  return "";
}

}  // namespace

std::string misspelt_keyword(std::string_view first_word,
                             const std::function<bool(std::string_view)>& is_command) {
  const std::size_t equals = first_word.find('=');
  if (equals != std::string_view::npos) {
    const std::string name = upper_case(first_word.substr(0, equals));
    for (const auto& alias : kServerAliases) {
      if (name == alias.alias) return std::string(alias.keyword) + "=";
    }
    const std::string keyword = nearest(name, kValueKeywords);
    return keyword.empty() ? "" : keyword + "=";
  }
  const std::string keyword = nearest(upper_case(first_word), kWordKeywords);
  return keyword.empty() || is_command(first_word) ? "" : keyword;
}
