// The real vornd's command line on a pseudo-terminal: what it refuses, what
// it clamps and names, and what --help and --version add to the system's
// texts.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/pty_session.h"
#include "support/scratch_directory.h"

namespace vorn {

namespace {

namespace fs = std::filesystem;

// Supplies each test with a scratch directory and a spool path inside it. The tests look under
// that path to see whether a queue was opened.
class VorndArguments : public ::testing::Test {
 protected:
  // Only describes the process; it starts when a test hands the result to PtySession. The program
  // path goes in first, as argv[0], and the test's arguments follow in order.
  ChildLaunch launch(const std::vector<std::string>& arguments) const {
    ChildLaunch launch;
    launch.arguments = {VORND_PATH};
    launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
    // NO_COLOR keeps colour sequences out of the output, so tests can search for plain text.
    // VORND_SPOOL keeps the queues inside the scratch directory.
    launch.environment = {{"TERM", "xterm"}, {"NO_COLOR", "1"}, {"LC_ALL", "C.UTF-8"}, {"VORND_SPOOL", spool_}};
    launch.directory = scratch_.path().string();
    return launch;
  }

  // Must stay declared before spool_, whose initialiser reads it: members are initialised in
  // declaration order.
  ScratchDirectory scratch_{"vornd-arguments"};
  std::string spool_ = scratch_ / "spool";
};

// Each of these once served queue 1 (or no output bound) where the operator
// meant another: now the server stops before it opens any queue.
TEST_F(VorndArguments, ATypoOrANonNumberStopsTheServerNamingWhatItResembles) {
  struct {
    std::vector<std::string> arguments;
    const char* line;
  } cases[] = {
      {{"QEUE=8"}, "\"QEUE=8\" is not an argument of vornd: did you mean QUEUE=8?"},
      {{"--queue=8"}, "\"--queue=8\" is not an argument of vornd: did you mean QUEUE=8?"},
      {{"QUEUE=abc"}, "\"QUEUE=abc\": QUEUE takes a number (1-255)"},
      {{"OUTTOTAL=x"}, "\"OUTTOTAL=x\": OUTTOTAL takes a number (0 or more)"},
      {{"cls", "--verbose"}, "\"--verbose\" is not an argument of vornd (vornd --help lists them)"},
      {{"ONEDN=true"}, "\"ONEDN=true\" is not an argument of vornd: did you mean ONEND=true?"},
  };
  for (const auto& c : cases) {
    PtySession server(launch(c.arguments));
    EXPECT_EQ(server.wait_exit(), 2) << c.line;
    EXPECT_NE(server.output().find(c.line), std::string::npos) << server.output();
    // The rows share one spool, so a queue directory made by one row would fail the later rows
    // too.
    EXPECT_FALSE(fs::exists(spool_ + "/queues")) << c.line;
  }
}

TEST_F(VorndArguments, ANumberOutOfRangeIsHeldToItAndNamedOnARedLine) {
  PtySession server(launch({"QUEUE=300"}));
  ASSERT_TRUE(server.wait_for("\"QUEUE=300\": QUEUE is 1-255; 255 is used")) << server.output();
  // The message alone does not show that the queue is open, so the directory is checked only once
  // the server sits in its wait. 300 is held to 255, hence job255.que.
  ASSERT_TRUE(wait_until_polling(server.pid()));
  EXPECT_TRUE(fs::exists(spool_ + "/queues/job255.que"));
}

TEST_F(VorndArguments, LongHelpAndVersionFollowTheSystemsTextsWithThisReleasesWords) {
  PtySession help(launch({"--help"}));
  EXPECT_EQ(help.wait_exit(), 0);
  const std::string& text = help.output();
  // This note and the blank line after it close the system's own syntax text, so the position
  // found marks where the added words may begin.
  const std::size_t syntax_end = text.find("Note: All parameters are optional.\r\n\r\r\n\r");
  ASSERT_NE(syntax_end, std::string::npos) << text;
  for (const char* added : {"STANDBY", "OUTMAX", "OUTTOTAL", "ONEND", "man vornd"}) {
    EXPECT_GT(text.find(added, syntax_end), syntax_end) << added;
  }
  EXPECT_NE(text.find("The queue is kept in the spool " + spool_), std::string::npos) << text;

  PtySession plain(launch({"-?"}));
  EXPECT_EQ(plain.wait_exit(), 0);
  EXPECT_EQ(plain.output().find("STANDBY"), std::string::npos);  // the system's text alone

  PtySession version(launch({"--version"}));
  EXPECT_EQ(version.wait_exit(), 0);
  // The two literals join into one search string, so the release line must directly follow the
  // system's version line. It ends at the open bracket, leaving what comes after unchecked.
  EXPECT_NE(version.output().find("\r\n\rVersion 1.10 Compiled Oct 14 1993 00:04:51\r\n\r"
                                  "vornd for Linux, release 1.10 ("),
            std::string::npos)
      << version.output();
}

}  // namespace

}  // namespace vorn
