/*
 * Judges, without starting a shell, whether the first word of a command line is something /bin/sh
 * could run. command_word takes that word out of the line, and names_a_command tests it as a path,
 * then against the shell's own words, and searches PATH last. An empty result from command_word
 * means there is no word to judge, not that the command is unknown.
 */
#include "client/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "lib/ascii.h"

namespace vorn::client {

using lib::is_letter_or_digit;

namespace {

// What /bin/sh runs without looking for a file.
constexpr std::string_view kShellWords[] = {
    ".",      ":",      "[",        "alias",  "bg",     "break", "case",  "cd",      "command",
    "continue", "do",   "done",     "echo",   "elif",   "else",  "esac",  "eval",    "exec",
    "exit",   "export", "false",    "fc",     "fg",     "fi",    "for",   "getopts", "hash",
    "if",     "jobs",   "kill",     "local",  "printf", "pwd",   "read",  "readonly", "return",
    "set",    "shift",  "test",     "then",   "times",  "trap",  "true",  "type",    "ulimit",
    "umask",  "unalias", "unset",   "until",  "wait",   "while", "{",     "}",       "!"};

constexpr std::string_view kShellSyntax = "'\"`$\\()<>|&;*?[]{}~#";

bool is_assignment(std::string_view word) {
  const std::size_t equals = word.find('=');
  if (equals == 0 || equals == std::string_view::npos) return false;
  return std::all_of(word.begin(), word.begin() + static_cast<long>(equals),
                     [](char c) { return c == '_' || is_letter_or_digit(c); });
}

bool on_path(std::string_view word) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view directory = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty PATH entry means the current directory, so "/bin::/usr/bin" tries /bin, then ".",
    // then /usr/bin.
    std::string candidate(directory.empty() ? std::string_view(".") : directory);
    candidate += '/';
    candidate += word;
    struct stat info{};
    // Directories usually carry execute permission too, so access alone would accept one; S_ISREG
    // keeps them out.
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool names_a_command(std::string_view word) {
  // A path is accepted as it stands, with no look at whether the file exists.
  if (word.find('/') != std::string_view::npos) return true;
  if (std::find(std::begin(kShellWords), std::end(kShellWords), word) != std::end(kShellWords)) return true;
  return on_path(word);
}

std::string_view command_word(std::string_view command_line) {
  for (;;) {
    const std::size_t start = command_line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return "";
    command_line.remove_prefix(start);
    const std::string_view word = command_line.substr(0, command_line.find_first_of(" \t"));
    // Syntax is looked for before assignments, so "A=$B make" gives "", while "A=1 make all" skips
    // A=1 and gives "make".
    if (word.find_first_of(kShellSyntax) != std::string_view::npos) return "";
    if (!is_assignment(word)) return word;
    command_line.remove_prefix(word.size());
  }
}

}  // namespace vorn::client
