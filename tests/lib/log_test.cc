/*
 * Checks the appender that adds one timed line per call to a log file, by reading the file back
 * after the calls. The fixture replaces the pause between tries with a recorder, so retries take
 * no real time and each test can see how many waits were asked for. The return value counts the
 * characters of the formatted text without the time and line end, and is 0 when nothing could be
 * written.
 */
#include "lib/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/date_format.h"
#include "support/scratch_directory.h"

namespace vorn::lib {

namespace {

namespace fs = std::filesystem;

// Global because the hook is a plain function that receives only the seconds; SetUp empties it so
// that tests do not see each other's waits.
std::vector<unsigned> waits;  // every wait the appender asked for, in seconds
void record_wait(unsigned seconds) { waits.push_back(seconds); }

// "YY/MM/DD HH:MM " with digits where the shape has 'd'.
bool starts_with_log_time(const std::string& line) {
  const std::string shape = "dd/dd/dd dd:dd ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // isdigit is undefined for negative values, and a char above 127 may be negative, hence the
    // cast.
    const bool fits = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                      : line[i] == shape[i];
    if (!fits) return false;
  }
  return true;
}

class AppendLogLine : public testing::Test {
 protected:
  void SetUp() override {
    waits.clear();
    set_log_retry_wait(record_wait);
    dir_ = scratch_.path();
  }
  void TearDown() override {
    // Takes the recorder out again so that it does not stay in place for later tests.
    set_log_retry_wait(nullptr);
  }

  // A missing or empty file gives no lines. Only '\n' ends a line, so a carriage return would
  // remain visible in the text.
  static std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    std::vector<std::string> lines;
    for (std::string line; std::getline(content, line);) lines.push_back(line);
    return lines;
  }

  ScratchDirectory scratch_{"log_test"};
  fs::path dir_;
};

TEST_F(AppendLogLine, WritesTimeBlankTextAndLineEnd) {
  const fs::path file = dir_ / "server.log";
  { std::ofstream(file) << "kept\n"; }
  const std::string texts[] = {"QP: 5 make all", "DONE in 3 seconds"};
  // The minute may turn while the lines are written, so the clock is read on both sides and a line
  // may carry either time.
  const auto before = static_cast<CalendarTime>(std::time(nullptr));
  EXPECT_EQ(append_log_line(file.c_str(), "QP: %d %s", 5, "make all"), 14);
  EXPECT_EQ(append_log_line(file.c_str(), "DONE in %lu seconds", 3ul), 17);
  const auto after = static_cast<CalendarTime>(std::time(nullptr));

  const std::vector<std::string> lines = lines_of(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "kept");
  for (int i = 0; i < 2; ++i) {
    const std::string& line = lines[i + 1];
    // A line written today carries a real date (this century's, too).
    EXPECT_TRUE(starts_with_log_time(line)) << line;
    const std::string at_before = std::string(format_log_time(before)) + " " + texts[i];
    const std::string at_after = std::string(format_log_time(after)) + " " + texts[i];
    EXPECT_TRUE(line == at_before || line == at_after) << line;
  }
  EXPECT_TRUE(waits.empty());
}

// A posted command with a line feed must not forge a second line.
TEST_F(AppendLogLine, ControlBytesOfTheTextCannotEndTheLine) {
  const fs::path log = dir_ / "server.log";
  append_log_line(log.c_str(), "QP:00 C:\"%s\"", "echo x\n26/12/20 01:23 DONE in 0 seconds\r");
  const std::vector<std::string> lines = lines_of(log);
  ASSERT_EQ(lines.size(), 1u);
  // The time and its blank take 15 characters ("YY/MM/DD HH:MM "); the text follows. Each control
  // byte must appear as four visible characters, such as \x0a for the line feed.
  EXPECT_EQ(lines[0].substr(15), "QP:00 C:\"echo x\\x0a26/12/20 01:23 DONE in 0 seconds\\x0d\"");
}

TEST_F(AppendLogLine, LongTextIsWrittenWhole) {
  const fs::path file = dir_ / "job.log";
  const std::string text(10000, 'x');
  EXPECT_EQ(append_log_line(file.c_str(), "%s", text.c_str()), 10000);
  const std::vector<std::string> lines = lines_of(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - text.size()), text);
}

TEST_F(AppendLogLine, NulNamesTheNullDevice) {
  for (const char* name : {"NUL", "nul", "Nul"}) {
    // The name is compared whole and in any case. "NUL.log" and "nul/" are ordinary names and come
    // back unchanged.
    EXPECT_STREQ(log_file_path(name), "/dev/null") << name;
    EXPECT_EQ(append_log_line(name, "STOP command received"), 21) << name;
  }
  for (const char* name : {"NULL", "NUL.log", "nul/", ""}) {
    EXPECT_STREQ(log_file_path(name), name) << name;
  }
  EXPECT_TRUE(waits.empty());
}

TEST_F(AppendLogLine, FailedOpenIsTriedElevenTimesOneSecondApart) {
  const fs::path missing = dir_ / "no such dir" / "job.log";
  for (const char* name : {"", missing.c_str()}) {
    waits.clear();
    EXPECT_EQ(append_log_line(name, "lost %d", 1), 0) << name;
    // The recorder must hold eleven entries of 1, for the empty name as well as for the missing
    // directory.
    EXPECT_EQ(waits, std::vector<unsigned>(11, 1u)) << name;
  }
  // The appender must not create the missing directory on its way.
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Another user's link in /tmp must not lead a root server into a file of
// that user's choosing; this user's own links are followed.
TEST_F(AppendLogLine, FollowsOnlyLinksOfThisUserOrRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  const fs::path target = dir_ / "root-only";
  std::ofstream(target) << "kept\n";
  const fs::path planted = dir_ / "planted.log";
  const fs::path own = dir_ / "own.log";
  fs::create_symlink(target, planted);
  fs::create_symlink(target, own);
  // lchown changes the owner of the link itself; chown would follow it and give away the target
  // instead.
  ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);

  EXPECT_EQ(append_log_line(planted.c_str(), "forged"), 0);
  EXPECT_TRUE(waits.empty());  // given up at once, not retried
  EXPECT_EQ(lines_of(target), std::vector<std::string>{"kept"});
  EXPECT_GT(append_log_line(own.c_str(), "followed"), 0);
  // ASSERT, because the next line reads the second entry, which must exist.
  ASSERT_EQ(lines_of(target).size(), 2u);
  EXPECT_NE(lines_of(target)[1].find("followed"), std::string::npos);
}

}  // namespace

}  // namespace vorn::lib
