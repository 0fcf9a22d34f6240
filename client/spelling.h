// Typos of vorn's own keywords, caught before they become jobs.
#ifndef VORN_CLIENT_SPELLING_H_
#define VORN_CLIENT_SPELLING_H_

#include <functional>
#include <string>
#include <string_view>

namespace vorn::client {

// The keyword that the first word of a command line plainly misspells, or
// "" when it misspells none: a NAME=value whose NAME is one edit (a letter
// more, less, changed, or two neighbours swapped) from a keyword that takes a
// value (CANCLE=..., PRTYY=3), or is such a keyword behind dashes
// (--queue=3), or is an alias that only the server knows (Q=2); a word one edit from LIST, HISTORY or COUNT (HISTROY) that
// is_command does not know as a command.
// Names of fewer than three letters are never judged but for the aliases.
std::string misspelt_keyword(std::string_view first_word,
                             const std::function<bool(std::string_view)>& is_command);

}  // namespace vorn::client

#endif  // VORN_CLIENT_SPELLING_H_
