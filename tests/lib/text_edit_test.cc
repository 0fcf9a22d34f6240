/*
 * Checks text routines, most of which rewrite a NUL-terminated char buffer in place, against
 * tables of inputs and expected texts. Most cases pass through buffer_of, which turns a literal
 * into writable memory, then call the routine on its data and compare up to the terminator. Each
 * case gets a fresh buffer, so no edit carries over to the next one. The test of joined strings is
 * the exception: it uses fixed arrays, and its calls build on what earlier ones left there.
 */
#include "lib/text_edit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vorn::lib {

namespace {

// A writable copy with room to grow, so the routines edit real buffers.
std::vector<char> buffer_of(const std::string& text, std::size_t spare = 4) {
  std::vector<char> buffer(text.begin(), text.end());
  // Room for the text, its terminator and the spare bytes, all zero: "ab" with the default spare
  // gives 2 + 1 + 4 = 7 bytes. A routine that lengthens the text may use no more than the spare.
  buffer.resize(text.size() + 1 + spare, '\0');
  return buffer;
}

TEST(FirstNumber, ReadsTheFirstRunOfDigitsUnderBothNames) {
  struct {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"", 0},
      {"no digits", 0},
      {"x-12y", 12},  // the sign is not part of the number
      {"a1.25", 1},
      {"007", 7},
      {"  42 43", 42},
      {"n=99999999999", std::numeric_limits<int32_t>::max()},  // saturates
  };
  for (const auto& c : cases) {
    // Both functions are held to the same table, so a change to one that the other does not follow
    // fails here. The last row has more digits than 32 bits can hold and must give 2147483647, not
    // a wrapped value.
    EXPECT_EQ(first_number(c.text), c.expected) << c.text;
    EXPECT_EQ(number_in_text(c.text), c.expected) << c.text;
  }
}

TEST(TextEdit, InPlaceEditsGiveTheirTexts) {
  struct {
    const char* routine;
    // The table holds plain function pointers, so only routines that take the buffer alone and
    // return void fit in it.
    void (*edit)(char*);
    const char* input;
    const char* expected;
  } cases[] = {
      {"cut_at_newline", cut_at_newline, "ab\r\ncd\n", "ab\r"},
      {"cut_at_newline", cut_at_newline, "abc", "abc"},
      {"trim_leading_space", trim_leading_space, "x  y", "x  y"},
      {"trim_leading_space", trim_leading_space, " \t\v\f\r\nab ", "ab "},
      {"trim_leading_space", trim_leading_space, " \t \t", ""},
      {"trim_leading_space", trim_leading_space, "", ""},
      {"trim_trailing_space", trim_trailing_space, "ab\n\r", "ab"},
      {"trim_trailing_space", trim_trailing_space, " ab \t", " ab"},
      {"trim_trailing_space", trim_trailing_space, " \t ", ""},
      {"trim_trailing_space", trim_trailing_space, "", ""},
      {"collapse_space", collapse_space, "a\tb", "a b"},
      {"collapse_space", collapse_space, " \tword", " word"},
      {"collapse_space", collapse_space, "a \t\n b  \r", "a b "},
      {"collapse_space", collapse_space, "", ""},
      {"collapse_space", collapse_space, "\xff\x80 x", "\xff\x80 x"},  // high codes are no space
      {"clean_line", clean_line, "", ""},
      {"clean_line", clean_line, " \t\r\n", ""},
      {"clean_line", clean_line, " \t name \t\t value  more\r\n", "name value more"},
      {"capitalise_words", capitalise_words, "hELLO wORLD", "Hello World"},
      {"capitalise_words", capitalise_words, "o'neil", "O'Neil"},
      {"capitalise_words", capitalise_words, "abc1def", "Abc1Def"},
      {"capitalise_words", capitalise_words, "2nd", "2Nd"},
      {"capitalise_words", capitalise_words, "ab\x9b" "cd", "Ab\x9b" "Cd"},
  };
  for (const auto& c : cases) {
    std::vector<char> text = buffer_of(c.input);
    // Capitalising starts a new word after anything that is not a letter, digits and byte 0x9b
    // included: "2nd" becomes "2Nd". The literals around \x9b are split because the hex escape
    // would otherwise take in the c and d that follow.
    c.edit(text.data());
    EXPECT_STREQ(text.data(), c.expected) << c.routine << "(\"" << c.input << "\")";
  }
}

TEST(TextEdit, RemovingRoutinesHandleTextsBeyond64k) {
  std::string input;
  std::string expected;
  // Each round adds five bytes, so the input is 100002 bytes long with its tail, past what a
  // 16-bit index or length can reach. Every run of three blanks shrinks to one space, and the two
  // at the end become the one added to the expected text.
  for (int i = 0; i < 20000; ++i) {
    input += " \t\nab";
    expected += " ab";
  }
  input += "  ";
  std::vector<char> text = buffer_of(input);
  collapse_space(text.data());
  EXPECT_EQ(std::string(text.data()), expected + " ");

  text = buffer_of(std::string(70000, ' ') + "end");
  trim_leading_space(text.data());
  EXPECT_STREQ(text.data(), "end");
}

TEST(ReplaceChar, ReplacesEveryOccurrence) {
  struct {
    const char* input;
    // The codes are ints, as 0x9b shows: it is 155 here, yet -101 in a buffer where char is
    // signed, and the two must still match. Likewise ' ' + 256 is 288, whose low byte is 32, the
    // space.
    int from;
    int to;
    const char* expected;
  } cases[] = {
      {"a b c", ' ', '_', "a_b_c"},
      {"a b c", ' ', ' ', "a b c"},
      {"a b c", 'x', '_', "a b c"},
      {"a b c", ' ', '\0', "a"},       // the text is cut at the first one
      {"a b c", '\0', '_', "a b c"},   // asked to find the terminator: nothing to do
      {"a b", ' ' + 256, '-', "a-b"},  // only the low 8 bits count
      {"\x9b\x9b", 0x9b, 'o', "oo"},
      {"aaa", 'a', 'b', "bbb"},
  };
  for (const auto& c : cases) {
    std::vector<char> text = buffer_of(c.input);
    // The return value is the buffer it was given, so a call can be used directly as an argument.
    EXPECT_EQ(replace_char(text.data(), c.from, c.to), text.data());
    EXPECT_STREQ(text.data(), c.expected) << c.input << " " << c.from << "->" << c.to;
  }
}

TEST(InsertAndDeleteChar, EditOnlyInsideTheText) {
  struct {
    const char* input;
    bool insert;
    unsigned position;
    const char* expected;
  } cases[] = {
      {"abc", true, 0, "Xabc"},
      {"abc", true, 1, "aXbc"},
      {"abc", true, 3, "abcX"},  // at the length: appended
      {"abc", true, 4, "abc"},   // past it: nothing
      {"", true, 0, "X"},
      {"abc", false, 0, "bc"},
      {"abc", false, 2, "ab"},
      {"abc", false, 3, "abc"},  // at the terminator: nothing
      {"abc", false, 99, "abc"},
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    // One spare byte is exactly what an insertion needs: "abc" gets 5 bytes, which "Xabc" and its
    // terminator fill.
    std::vector<char> text = buffer_of(c.input, 1);
    if (c.insert) {
      insert_char(text.data(), c.position, 'X');
    } else {
      delete_char(text.data(), c.position);
    }
    EXPECT_STREQ(text.data(), c.expected) << (c.insert ? "insert " : "delete ") << c.input << " at " << c.position;
  }
  insert_char(nullptr, 0, 'X');  // accepted, and nothing happens
  delete_char(nullptr, 0);
}

TEST(JoinStrings, CopiesTheListWithoutSeparators) {
  char destination[16] = "garbage";
  EXPECT_EQ(join_strings(destination, "ab", "c", "de", nullptr), destination);
  EXPECT_STREQ(destination, "abcde");
  // A list that holds only the closing nullptr empties the destination. The next line relies on
  // this: its first source is the destination, by now "", so the result is ".txt" alone.
  EXPECT_STREQ(join_strings(destination, nullptr), "");
  EXPECT_STREQ(join_strings(destination, destination, ".txt", nullptr), ".txt");

  // Here the first source is the destination with text in it, which must survive being copied onto
  // itself before the suffix follows.
  char name[16] = "log";
  EXPECT_STREQ(join_strings(name, name, ".txt", nullptr), "log.txt");  // appending to itself
}

}  // namespace

}  // namespace vorn::lib
