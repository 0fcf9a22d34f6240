// Whether a command line's first word names something the shell can run.
#ifndef VORN_CLIENT_COMMANDS_H_
#define VORN_CLIENT_COMMANDS_H_

#include <string_view>

namespace vorn::client {

// True for a word the shell runs as a command here: one of its builtins or
// keywords, a path (a word holding '/'), or an executable file in a
// directory of this process's PATH.
bool names_a_command(std::string_view word);

// The command line's first word, past any leading NAME=value assignments;
// "" when that word holds quotes, expansions or other shell syntax, which
// only the shell can judge.
std::string_view command_word(std::string_view command_line);

}  // namespace vorn::client

#endif  // VORN_CLIENT_COMMANDS_H_
