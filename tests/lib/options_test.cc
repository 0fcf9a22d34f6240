#include "lib/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_time_zone.h"

namespace vorn::lib {

namespace {

// A table shaped like a program's: aliases, a saved group, switches after it.
struct Settings {
  char log[kOptionTextCapacity] = "NUL";
  int32_t cls = 0;
  int32_t keep = 1;
  int32_t queue = 1;
  int32_t when = 0;
  int32_t help = 0;
  OptionEntry table[12] = {
      {"Settings", OPT_COMMENT, nullptr}, {"LOG", OPT_TEXT, log},
      {"L", OPT_TEXT, log},               {"CLS", OPT_ON, &cls},
      {"KEEP", OPT_OFF, &keep},           {"QUEUE", OPT_NUMBER, &queue},
      {"Q", OPT_NUMBER_B, &queue},        {"WHEN", OPT_DATE, &when},
      {"NOTE", OPT_HEAP_TEXT, nullptr},   {"", OPT_GROUP_END, nullptr},
      {"?", OPT_ON, &help},               {"", OPT_TABLE_END, nullptr},
  };

  ~Settings() { release_heap_texts(table); }

  void parse(std::vector<std::string> words) {
    words.insert(words.begin(), "program");
    std::vector<const char*> arguments;
    for (const std::string& word : words) arguments.push_back(word.c_str());
    parse_command_line(static_cast<int>(arguments.size()), arguments.data(), table);
  }

  const char* note() const { return static_cast<const char*>(table[8].target); }
};

TEST(ParseCommandLine, AliasesCaseAndLaterWins) {
  struct {
    std::vector<std::string> words;
    int32_t queue;
  } cases[] = {
      {{"q=5"}, 5},
      {{"QUEUE=5"}, 5},
      {{"qUeUe=7", "Q=9"}, 9},
      {{"q=9", "queue=3"}, 3},
      {{"queue"}, 0},        // no value converts to 0
      {{"queue=abc"}, 0},    // not a number
      {{"queues=4"}, 1},     // no such row: ignored
      {{"=4", "x=2"}, 1},    // "=4" matches only the nameless rows
      {{"q=12", "bogus", "help"}, 12},
  };
  for (const auto& c : cases) {
    Settings s;
    s.parse(c.words);
    EXPECT_EQ(s.queue, c.queue) << c.words.front();
  }
}

TEST(ParseCommandLine, SwitchesIgnoreTheirValues) {
  Settings s;
  s.parse({"cls=0", "keep=1", "?"});
  EXPECT_EQ(s.cls, 1);
  EXPECT_EQ(s.keep, 0);
  EXPECT_EQ(s.help, 1) << "rows past the saved group are still applied";
}

TEST(ParseCommandLine, TextValuesSplitAtTheFirstEquals) {
  Settings s;
  s.parse({"log=a=b"});
  EXPECT_STREQ(s.log, "a=b");
  s.parse({"L="});
  EXPECT_STREQ(s.log, "");
}

TEST(ParseCommandLine, LongArgumentsAreCutToTheWorkingLength) {
  Settings s;
  const std::string path(200, 'p');
  s.parse({"log=" + path, "note=" + path});
  EXPECT_EQ(std::string(s.log), path.substr(0, kOptionWorkingLength));
  EXPECT_EQ(std::string(s.note()), path.substr(0, kOptionWorkingLength));
  // A name cut to the working length matches nothing, and touches nothing.
  s.parse({std::string(200, 'q') + "=5"});
  EXPECT_EQ(s.queue, 1);
}

TEST(ParseCommandLine, HeapTextGivenTwiceHoldsOnlyTheSecond) {
  Settings s;
  s.parse({"note=first"});
  EXPECT_STREQ(s.note(), "first");
  s.parse({"NOTE=second"});  // the first copy must be freed (the leak checker sees it)
  EXPECT_STREQ(s.note(), "second");
  release_heap_texts(s.table);
  EXPECT_EQ(s.note(), nullptr);
}

TEST(ParseCommandLine, DatesComeFromTheDateConversion) {
  ScopedTimeZone zone("CET-1");
  Settings s;
  s.parse({"when=14 Oct 93 00:04:51"});
  EXPECT_EQ(s.when, 750553491);
  s.parse({"when"});  // too short to hold a date
  EXPECT_EQ(s.when, -1);
}

}  // namespace

}  // namespace vorn::lib
