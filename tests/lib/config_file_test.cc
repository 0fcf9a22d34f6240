/*
 * Drives the option-file reader and writer through a sample table whose rows point at the fields
 * of a Settings object. Reading tests write a small file, read it into a Settings and compare
 * fields, while writing tests compare the file's text; the round trip joins the two. Failures end
 * the process, so they run in child processes whose exit code and output are checked. File names
 * are relative and dates are local, so the tests depend on the fixture's current directory and
 * time zone.
 */
#include "lib/config_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "lib/date_format.h"
#include "lib/options.h"
#include "support/scoped_time_zone.h"
#include "support/scratch_directory.h"

namespace vorn::lib {

namespace {

constexpr CalendarTime k14Oct1993 = 750553491;  // 14 Oct 1993 00:04:51 CET

// A table shaped like a program's, with every kind, an alias pair, a row
// named "include", nameless rows and switches after the saved group.
struct Settings {
  // Starts non-empty so that the line "dir=", which sets an empty text, shows up as a change.
  char dir[kOptionTextCapacity] = "unset";
  char a[kOptionTextCapacity] = "";
  char a_b[kOptionTextCapacity] = "";
  char x[kOptionTextCapacity] = "";
  char include_row[kOptionTextCapacity] = "";
  int32_t beep = 0;
  // An OPT_OFF row clears its target when its name appears, so this must start at 1 for "quiet" to
  // have a visible effect.
  int32_t quiet = 1;
  int32_t retries = 0;
  int32_t dup_first = 0;
  int32_t dup_second = 0;
  int32_t help = 0;
  // Starts away from zero because an empty line sets the nameless number row to 0, and that match
  // would otherwise go unseen.
  int32_t nameless = 9;
  CalendarTime since = 0;
  // Tests reach the "note" row as table[6], so inserting a row before it means changing note() and
  // those tests as well. Rows after the first OPT_GROUP_END are left out of a written file but
  // still match when a file is read.
  OptionEntry table[19] = {
      {"Settings", OPT_COMMENT, nullptr},
      {"dir", OPT_TEXT, dir},
      {"beep", OPT_ON, &beep},
      {"quiet", OPT_OFF, &quiet},
      {"retries", OPT_NUMBER, &retries},
      {"since", OPT_DATE, &since},
      {"note", OPT_HEAP_TEXT, nullptr},
      {"a", OPT_TEXT, a},
      {"a b", OPT_TEXT, a_b},
      {"x", OPT_TEXT, x},
      {"dup", OPT_NUMBER, &dup_first},
      {"DUP", OPT_NUMBER_B, &dup_second},
      {"odd kind", 42, &dup_first},
      {"", OPT_GROUP_END, nullptr},
      {"help", OPT_ON, &help},
      {"include", OPT_TEXT, include_row},
      {"", OPT_NUMBER, &nameless},
      {"", OPT_GROUP_END, nullptr},
      {"", OPT_TABLE_END, nullptr},
  };

  Settings() = default;
  // A copied table would keep pointing at the fields of the object it came from.
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;
  ~Settings() { release_heap_texts(table); }

  const char* note() const { return static_cast<const char*>(table[6].target); }

  // Gathers the fields in one map so that a single comparison also catches a field that changed
  // when it should not. The two dup targets share an entry: "4/0" would mean that only the first
  // of the two rows took the value.
  std::map<std::string, std::string> state() const {
    return {{"dir", dir},
            {"a", a},
            {"a b", a_b},
            {"x", x},
            {"include", include_row},
            {"beep", std::to_string(beep)},
            {"quiet", std::to_string(quiet)},
            {"retries", std::to_string(retries)},
            {"dup", std::to_string(dup_first) + "/" + std::to_string(dup_second)},
            {"help", std::to_string(help)},
            {"nameless", std::to_string(nameless)},
            {"since", std::to_string(since)},
            {"note", note() == nullptr ? "(none)" : note()}};
  }
};

// Each test runs in a scratch directory of its own, its current directory,
// so that file names, include lines among them, are short relative names.
class ConfigFile : public testing::Test {
 protected:
  // The old directory must be saved before the switch. TearDown runs before the fixture's members
  // are destroyed, so the process has already left the scratch directory when scratch_ goes away.
  void SetUp() override {
    old_directory_ = std::filesystem::current_path();
    std::filesystem::current_path(scratch_.path());
  }
  void TearDown() override { std::filesystem::current_path(old_directory_); }

  // Runs the call as a death test whose standard output goes to a file, and
  // gives what it printed there.
  std::string output_of_failing(const std::function<void()>& call, const char* error_pattern) {
    const std::string out = scratch_ / "stdout";
    // The statement runs in a child process, so redirecting stdout and exiting leave the test
    // program untouched. A failed redirect exits with 99, which the expected code 1 rejects. The
    // pattern is matched against standard error.
    EXPECT_EXIT(
        {
          if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::_Exit(99);
          call();
        },
        testing::ExitedWithCode(1), error_pattern);
    return ScratchDirectory::read(out);
  }

  ScratchDirectory scratch_{"config_file_test"};
  // POSIX zone strings count westward, so "CET-1" is one hour ahead of UTC, with no summer time.
  ScopedTimeZone zone_{"CET-1"};

 private:
  std::filesystem::path old_directory_;
};

// A switch is written as its bare name, and only when it differs from its resting state: OPT_ON
// when non-zero, OPT_OFF when zero. A skipped row, such as beep here or the unknown kind 42,
// leaves no ";" separator either. The date 0 prints as 01:00:00 because local time is an hour
// ahead of UTC.
TEST_F(ConfigFile, WritesTheSavedGroupInItsLayout) {
  Settings s;
  std::snprintf(s.dir, sizeof s.dir, "C:\\TMP");
  s.beep = 0;  // not written
  s.quiet = 0;
  s.retries = -3;
  s.help = 1;  // after the group: never written
  write_config_file("out.cfg", s.table);
  EXPECT_EQ(ScratchDirectory::read("out.cfg"),
            ";\n; Settings\n;\ndir=C:\\TMP\n;\nquiet\n;\nretries=-3\n;\nsince=01 Jan 70  01:00:00\n;\n"
            "note=\n;\na=\n;\na b=\n;\nx=\n;\ndup=0\n;\nDUP=0\n;\n");

  // Reverses both switches: any non-zero beep is written as the plain name, not as "beep=7", and
  // quiet at 1 disappears. One ";" between beep and retries shows that the dropped row left no
  // gap.
  s.beep = 7;
  s.quiet = 1;
  s.since = k14Oct1993;
  apply_option_value(s.table[6], "held text");
  write_config_file("out.cfg", s.table);
  const std::string written = ScratchDirectory::read("out.cfg");
  EXPECT_NE(written.find("\nbeep\n;\nretries"), std::string::npos) << written;
  EXPECT_EQ(written.find("quiet"), std::string::npos) << written;
  EXPECT_NE(written.find("\nsince=14 Oct 93  00:04:51\n;\nnote=held text\n"), std::string::npos) << written;

  // With nothing before the group end, just the opening ";" line remains.
  OptionEntry group_end_first[] = {{"", OPT_GROUP_END, nullptr}, {"beep", OPT_ON, &s.beep}, {"", OPT_TABLE_END, nullptr}};
  write_config_file("out.cfg", group_end_first);
  EXPECT_EQ(ScratchDirectory::read("out.cfg"), ";\n");
}

// Names match without regard to case, and the search goes on after a hit, so "dup=4" sets both
// rows. A longer name wins where it fits: "a b=c" sets "a b", while "a b c" sets "a" to "b c". A
// ";" starts a comment only as the first character after leading blanks.
TEST_F(ConfigFile, ReadsEachLineAsNameAndValue) {
  using namespace std::string_literals;
  struct {
    // A std::string because the last case holds a NUL byte, at which the value read must end.
    std::string content;
    // Lists just the fields that differ from a fresh Settings; {} means the file must change
    // nothing.
    std::map<std::string, std::string> changes;
  } cases[] = {
      {"", {}},
      {"beep\n", {{"beep", "1"}}},
      {"beep=0\n", {{"beep", "1"}}},  // the value of a switch is ignored
      {"quiet\n", {{"quiet", "0"}}},
      {"dir=\nretries=\n", {{"dir", ""}}},
      {"retries=-3\n", {{"retries", "-3"}}},
      {"retries=+7x\n", {{"retries", "7"}}},
      {"a b=c\n", {{"a b", "c"}}},
      {"a b c\n", {{"a", "b c"}}},
      {"dir = value\n", {}},  // "dir " is no row's name
      {" \t dir \t C:\\TMP \t\r\n", {{"dir", "C:\\TMP"}}},
      {"dir=x  \t y\n", {{"dir", "x y"}}},
      {"x ;y\n", {{"x", ";y"}}},
      {"; dir=x\n  ;dir=y\n", {}},
      {"DIR=Upper\n", {{"dir", "Upper"}}},
      {"dir=a=b c\n", {{"dir", "a=b c"}}},
      {"dup=4\n", {{"dup", "4/4"}}},
      {"odd kind=4\n", {}},
      {"help\n", {{"help", "1"}}},
      {"\n", {{"nameless", "0"}}},
      {" \t \n", {{"nameless", "0"}}},
      {"since=14 Oct 93  00:04:51\n", {{"since", std::to_string(k14Oct1993)}}},
      {"since=10-14-93 00:04\n", {{"since", std::to_string(k14Oct1993 - 51)}}},
      {"since=invalid date\n", {{"since", "-1"}}},
      {"note=one\nnote=two\n", {{"note", "two"}}},
      {"retries=1\r\nretries=4", {{"retries", "4"}}},  // a last line without its end
      {"unknown=5\nretries=7\nretries\n", {{"retries", "0"}}},
      {"dir=\x9b\xff\n", {{"dir", "\x9b\xff"}}},
      {"dir=before\0after\n"s, {{"dir", "before"}}},
  };
  for (const auto& c : cases) {
    Settings s;
    // Taken before reading, so fields the case does not list are expected to keep their defaults.
    std::map<std::string, std::string> expected = s.state();
    for (const auto& [field, value] : c.changes) expected[field] = value;
    read_config_file(scratch_.write("in.cfg", c.content).c_str(), s.table);
    EXPECT_EQ(s.state(), expected) << '"' << c.content << '"';
  }
}

TEST_F(ConfigFile, TakesLongLinesIn78CharacterPieces) {
  // "dir=" takes 4 characters, so 74 more fill a piece of 78 exactly. The 504 characters of the
  // last case make six full pieces and one of 36, and only the first begins with "dir=".
  const std::string seventy_four(74, 'v');
  struct {
    std::string content;
    std::string dir;
    int32_t retries;
  } cases[] = {
      {"dir=" + seventy_four + "\nretries=5\n", seventy_four, 5},    // 78 characters, then an empty piece
      {"dir=" + seventy_four + "retries=5\n", seventy_four, 5},      // the rest is a line of its own
      {"dir=" + seventy_four + "v\nretries=5\n", seventy_four, 5},   // the "v" piece matches nothing
      {"dir=" + std::string(500, 'w') + "\n", std::string(74, 'w'), 0},
  };
  for (const auto& c : cases) {
    Settings s;
    read_config_file(scratch_.write("long.cfg", c.content).c_str(), s.table);
    EXPECT_EQ(s.dir, c.dir) << c.content;
    EXPECT_EQ(s.retries, c.retries) << c.content;
  }
}

// An include takes effect where it stands, and later lines override earlier ones. Here retries
// goes 1, 2, 3 and back to 2, as inner.cfg is read once through middle.cfg and again from
// main.cfg. Repeating a file is allowed as long as it is not still being read.
TEST_F(ConfigFile, FollowsIncludeLinesInFileOrder) {
  scratch_.write("inner.cfg", "retries=2\ndir=inner\n");
  scratch_.write("middle.cfg", "retries=1\nInClUdE inner.cfg\nbeep\n");
  scratch_.write("main.cfg", "dir=main\nINCLUDE=middle.cfg\nretries=3\ninclude  \t inner.cfg\n");
  Settings s;
  read_config_file("main.cfg", s.table);
  EXPECT_STREQ(s.dir, "inner");
  EXPECT_EQ(s.retries, 2);
  EXPECT_EQ(s.beep, 1);
  EXPECT_STREQ(s.include_row, "");  // a row named include is never set from a file

  // Sixteen files deep is allowed.
  for (int level = 1; level < 16; ++level) {
    // Levels 1 to 15 each include the next, and level16 ends the chain with a value that shows it
    // was reached.
    scratch_.write("level" + std::to_string(level), "include=level" + std::to_string(level + 1) + "\n");
  }
  scratch_.write("level16", "retries=16\n");
  read_config_file("level1", s.table);
  EXPECT_EQ(s.retries, 16);
}

// The written separators must be ";" lines: a blank line would set the nameless row to 0 and break
// the comparison.
TEST_F(ConfigFile, WrittenTablesReadBackToTheirSavedGroup) {
  struct {
    const char* zone;
    CalendarTime date;
  } cases[] = {
      {"CET-1", k14Oct1993},
      {"CET-1", static_cast<CalendarTime>(std::time(nullptr))},  // today, to the second
      {"CET-1", cet(2037, 12, 31, 23, 59, 59)},                  // the last year of two digits 00-37
      {"CET-1", cet(1950, 10, 14, 12, 0, 0)},                    // two digits 38-99 are 1938-1999
      {"CET-1", cet(1938, 1, 1, 0, 0, 0)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1782734400},                // a summer afternoon in 2026
  };
  for (const auto& c : cases) {
    // Takes over from the fixture's zone for this case. The summer date is 14:00 local but 12:00
    // UTC, and the stamp carries no zone, so a reader that ignored summer time would come back an
    // hour late.
    ScopedTimeZone zone(c.zone);
    Settings saved;
    std::snprintf(saved.dir, sizeof saved.dir, "/var/spool/jobs one");
    saved.beep = 1;
    saved.quiet = 0;
    // The lowest int32_t, spelled as a subtraction so that each literal fits in an int.
    saved.retries = -2147483647 - 1;
    saved.since = c.date;
    apply_option_value(saved.table[6], "a held note");
    write_config_file("round.cfg", saved.table);

    Settings restored;
    read_config_file("round.cfg", restored.table);
    EXPECT_EQ(restored.state(), saved.state()) << c.zone << " " << c.date << "\n"
                                               << ScratchDirectory::read("round.cfg");
  }
}

// Each call must exit with code 1, with a message on standard output that begins with a bell and
// has no newline, and the reason on standard error.
TEST_F(ConfigFile, EndsTheProcessOnFilesItCannotUse) {
  Settings s;
  // Has no rows at all, which shows that include lines are followed without any help from the
  // table.
  OptionEntry empty_table[] = {{"", OPT_TABLE_END, nullptr}};
  scratch_.write("bare_include.cfg", "include\n");
  scratch_.write("missing_include.cfg", "dir=x\ninclude=missing.cfg\n");
  scratch_.write("self.cfg", "include=self.cfg\n");
  // Neither file names itself, so the loop shows only when ping.cfg comes up again while it is
  // still being read.
  scratch_.write("ping.cfg", "include=pong.cfg\n");
  scratch_.write("pong.cfg", "include=ping.cfg\n");
  // deep17 names a deep18 that is never created; the depth limit must stop at deep17 before that
  // matters.
  for (int level = 1; level <= 17; ++level) {
    scratch_.write("deep" + std::to_string(level), "include=deep" + std::to_string(level + 1) + "\n");
  }
  // A directory is reported as a read error, not an open error, unlike a missing file. In the same
  // way, /dev/full opens normally and fails when data is written.
  std::filesystem::create_directory("a_directory");
  struct {
    std::function<void()> call;
    const char* stdout_text;
    const char* error_pattern;
  } cases[] = {
      {[&] { read_config_file("missing.cfg", s.table); }, "\aError opening 'missing.cfg' for read",
       "^No such file or directory\n$"},
      {[&] { read_config_file("missing_include.cfg", empty_table); }, "\aError opening 'missing.cfg' for read",
       "No such file or directory"},
      {[&] { read_config_file("bare_include.cfg", s.table); }, "\aError opening '' for read",
       "No such file or directory"},
      {[&] { read_config_file("self.cfg", s.table); }, "\aError opening 'self.cfg' for read", "includes itself"},
      {[&] { read_config_file("ping.cfg", s.table); }, "\aError opening 'ping.cfg' for read", "includes itself"},
      {[&] { read_config_file("deep1", s.table); }, "\aError opening 'deep17' for read", "more than 16 deep"},
      {[&] { read_config_file("a_directory", s.table); }, "\aError reading 'a_directory'", "Is a directory"},
      {[&] { write_config_file("no_such_dir/out.cfg", s.table); }, "\aError opening 'no_such_dir/out.cfg' for write",
       "No such file or directory"},
      {[&] { write_config_file("/dev/full", s.table); }, "\aError writing '/dev/full'", "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stdout_text);
    // Standard output must match exactly, while the error pattern may match part of the text
    // unless it is anchored with ^ and $.
    EXPECT_EQ(output_of_failing(c.call, c.error_pattern), c.stdout_text);
  }
}

}  // namespace

}  // namespace vorn::lib
