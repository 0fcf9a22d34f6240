#include "client/spelling.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "client/commands.h"

namespace vorn::client {

namespace {

bool no_command(std::string_view) { return false; }

TEST(Spelling, PlainTyposOfKeywordsAreNamed) {
  struct {
    const char* word;
    const char* keyword;
  } cases[] = {
      {"CANCLE=ff-1", "CANCEL="}, {"cancle=ff-1", "CANCEL="}, {"PRTYY=3", "PRTY="},
      {"QUEU=2", "QUEUE="},       {"Q=2", "QUEUE="},          {"p=3", "PRTY or PRTYC="},
      {"HISTROY", "HISTORY"},     {"lsit", "LIST"},           {"COUNTS", "COUNT"},
      {"DIRS=/tmp", "DIR="},      {"--queue=3", "QUEUE="},    {"-prty=2", "PRTY="},
  };
  for (const auto& c : cases) EXPECT_EQ(misspelt_keyword(c.word, no_command), c.keyword) << c.word;
}

// Ordinary command lines and environment assignments are left alone.
TEST(Spelling, OrdinaryWordsAreNotTypos) {
  for (const char* word : {"make", "ls", "CC=gcc", "PATH=/bin", "LANG=C", "LOGLEVEL=3", "list.sh",
                           "HISTORY", "echo", "DIR=/tmp", "x=1"}) {
    EXPECT_EQ(misspelt_keyword(word, no_command), "") << word;
  }
  // A real command one edit from a keyword is a command.
  EXPECT_EQ(misspelt_keyword("last", [](std::string_view word) { return word == "last"; }), "");
}

TEST(Commands, TheFirstWordIsLookedUpLikeTheShellWould) {
  EXPECT_TRUE(names_a_command("echo"));    // a builtin
  EXPECT_TRUE(names_a_command("sh"));      // on PATH
  EXPECT_TRUE(names_a_command("./run"));   // a path, judged by the shell
  EXPECT_FALSE(names_a_command("no-such-command-here"));
  EXPECT_EQ(command_word("  CC=gcc V=1 make all"), "make");
  EXPECT_EQ(command_word("make; ls"), "");  // shell syntax: the shell's to judge
  EXPECT_EQ(command_word("'my prog' x"), "");
  EXPECT_EQ(command_word("   "), "");
}

}  // namespace

}  // namespace vorn::client
