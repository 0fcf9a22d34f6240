/*
 * Reads single command-line arguments against a small keyword table and checks both the reported
 * outcome and the variable behind the matching row. Names match in any case, and a near miss is
 * reported with the keyword it resembles but sets nothing.
 */
#include "lib/keyword_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn::lib {

namespace {

using Outcome = KeywordReading::Outcome;

// The table points at this object's own members, so a copy would still write to the original.
// number starts at 0, outside the range 1 to 255, so a 0 afterwards means that nothing was stored.
struct Targets {
  int32_t number = 0;
  int32_t on = 0;
  std::string text;
  Keyword table[4] = {
      {"QUEUE", KeywordKind::kNumber, &number, 1, 255},
      {"q", KeywordKind::kNumber, &number, 1, 255},
      {"CLS", KeywordKind::kSwitch, &on},
      {"LOG", KeywordKind::kText, &text},
  };
};

TEST(KeywordReader, EachOutcomeAndWhatItSets) {
  struct {
    const char* argument;
    Outcome outcome;
    int32_t number;
    const char* resembles;
  } cases[] = {
      {"QUEUE=8", Outcome::kSet, 8, ""},
      {"q=+8", Outcome::kSet, 8, ""},
      {"queue=300", Outcome::kClamped, 255, ""},
      {"QUEUE=-5", Outcome::kClamped, 1, ""},
      {"QUEUE=99999999999999999999", Outcome::kClamped, 255, ""},  // saturates, never wraps
      {"QUEUE=abc", Outcome::kNotANumber, 0, ""},
      {"QUEUE=", Outcome::kNotANumber, 0, ""},
      {"QUEUE= 8", Outcome::kNotANumber, 0, ""},
      {"QUEUE=8x", Outcome::kNotANumber, 0, ""},
      {"QUEUE", Outcome::kNoValue, 0, ""},
      {"QEUE=8", Outcome::kMisspelt, 0, "QUEUE"},
      {"queu=8", Outcome::kMisspelt, 0, "QUEUE"},
      {"--queue=8", Outcome::kMisspelt, 0, "QUEUE"},
      {"/cls", Outcome::kMisspelt, 0, "CLS"},
      {"LGO=x", Outcome::kMisspelt, 0, "LOG"},
      {"--verbose", Outcome::kUnknown, 0, ""},
      {"7", Outcome::kUnknown, 0, ""},
      {"PATH=/bin", Outcome::kUnknown, 0, ""},  // two edits from nothing here
  };
  // Fresh targets for each row keep a stored number from passing for the next row's result. Note
  // that "7" is one letter away from "q" and still counts as unknown, not misspelt.
  for (const auto& c : cases) {
    Targets targets;
    const KeywordReading reading = read_keyword(c.argument, targets.table);
    EXPECT_EQ(reading.outcome, c.outcome) << c.argument;
    EXPECT_EQ(targets.number, c.number) << c.argument;
    EXPECT_EQ(reading.resembles, c.resembles) << c.argument;
  }
}

TEST(KeywordReader, SwitchesAndTextsAreTakenWhole) {
  Targets targets;
  EXPECT_EQ(read_keyword("cls=0", targets.table).outcome, Outcome::kSet);
  EXPECT_EQ(targets.on, 1);
  // Only the first '=' separates name and value, and the text is not cut: all 300 letters and the
  // second "=" must arrive.
  const std::string long_name = "log=" + std::string(300, 'x') + "=y";
  EXPECT_EQ(read_keyword(long_name, targets.table).outcome, Outcome::kSet);
  EXPECT_EQ(targets.text, std::string(300, 'x') + "=y");
  EXPECT_EQ(read_keyword("LOG", targets.table).outcome, Outcome::kNoValue);
}

}  // namespace

}  // namespace vorn::lib
