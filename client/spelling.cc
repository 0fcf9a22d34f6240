/*
 * Judges the first word of a command line in one of two ways, chosen by whether it holds '='. The
 * name before '=' is tried as a server alias, then as a keyword behind dashes, then as a near
 * miss; a plain word is tried only as a near miss. The value after '=' is never looked at.
 */
#include "client/spelling.h"

#include <algorithm>

#include "lib/ascii.h"
#include "lib/keyword_reader.h"

namespace vorn::client {

using lib::keyword_one_edit_from;
using lib::upper_case;

namespace {

constexpr std::string_view kValueKeywords[] = {"QUEUE", "PRTY", "PRTYC", "DIR", "LOG", "CANCEL", "MOVE",
                                               "STATUS", "WAIT", "OUTPUT", "FOLLOW", "REPOST",
                                               "DISCARD"};
constexpr std::string_view kWordKeywords[] = {"LIST", "HISTORY", "COUNT", "WHERE", "HOLD", "RELEASE", "WAIT"};

// The server's one-letter aliases, which vorn does not take.
constexpr struct {
  std::string_view alias;
  std::string_view keyword;
} kServerAliases[] = {{"Q", "QUEUE"}, {"P", "PRTY or PRTYC"}};

}  // namespace

std::string misspelt_keyword(std::string_view first_word,
                             const std::function<bool(std::string_view)>& is_command) {
  const std::size_t equals = first_word.find('=');
  if (equals != std::string_view::npos) {
    const std::string name = upper_case(first_word.substr(0, equals));
    for (const auto& alias : kServerAliases) {
      if (name == alias.alias) return std::string(alias.keyword) + "=";
    }
    // --queue=3 as vornd reads it: the keyword behind dashes.
    const std::string bare = name.substr(std::min(name.find_first_not_of('-'), name.size()));
    // Without dashes bare equals name, so a correct QUEUE= is not reported here. A name of dashes
    // alone leaves bare empty, which matches no keyword.
    for (std::string_view keyword : kValueKeywords) {
      if (bare != name && bare == keyword) return bare + "=";
    }
    const std::string keyword = keyword_one_edit_from(name, kValueKeywords);
    return keyword.empty() ? "" : keyword + "=";
  }
  // is_command is asked only when a keyword is near, and a real command wins over the suspicion.
  const std::string keyword = keyword_one_edit_from(first_word, kWordKeywords);
  return keyword.empty() || is_command(first_word) ? "" : keyword;
}

}  // namespace vorn::client
