#include "server/platform/console_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/pseudo_terminal.h"
#include "support/scoped_environment.h"

namespace vorn::server {

namespace {

TEST(ConsoleColours, ServerAttributesBecomeTheirAnsiColours) {
  struct {
    uint8_t attribute;
    const char* expected;
  } cases[] = {
      {0x1B, "\x1b[0;96;44m"},  // light cyan on blue
      {0x2F, "\x1b[0;97;42m"},  // white on green
      {0x4E, "\x1b[0;93;41m"},  // yellow on red
      {0x07, "\x1b[0;37;40m"},  // light grey on black
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ansi_attribute_sequence(c.attribute), c.expected) << std::hex << int{c.attribute};
  }
}

TEST(ConsoleColours, AllSixteenColoursInBothHalves) {
  // PC order: black blue green cyan red magenta brown grey, then the bright ones.
  const int ansi_foreground[16] = {30, 34, 32, 36, 31, 35, 33, 37,
                                   90, 94, 92, 96, 91, 95, 93, 97};
  for (int colour = 0; colour < 16; ++colour) {
    std::string as_foreground = "\x1b[0;" + std::to_string(ansi_foreground[colour]) + ";40m";
    std::string as_background = "\x1b[0;37;" + std::to_string(ansi_foreground[colour] + 10) + "m";
    EXPECT_EQ(ansi_attribute_sequence(static_cast<uint8_t>(colour)), as_foreground) << colour;
    EXPECT_EQ(ansi_attribute_sequence(static_cast<uint8_t>(colour << 4 | 7)), as_background)
        << colour;
  }
}

TEST(ConsoleStyle, FollowsTheOutputAndTheEnvironment) {
  using Environment = std::map<std::string, std::string>;
  struct {
    const char* name;
    bool output_is_terminal;
    Environment environment;
    bool terminal, colour;
    TextEncoding encoding;
  } cases[] = {
      {"terminal, UTF-8", true, {{"LANG", "nb_NO.UTF-8"}}, true, true, TextEncoding::kUtf8},
      {"utf8 spelled short", true, {{"LC_ALL", "C.utf8"}}, true, true, TextEncoding::kUtf8},
      {"NO_COLOR set", true, {{"LANG", "C.UTF-8"}, {"NO_COLOR", "1"}}, true, false,
       TextEncoding::kUtf8},
      {"NO_COLOR empty counts as unset", true, {{"LANG", "C.UTF-8"}, {"NO_COLOR", ""}}, true,
       true, TextEncoding::kUtf8},
      {"dumb terminal", true, {{"TERM", "dumb"}, {"LANG", "C.UTF-8"}}, false, false,
       TextEncoding::kUtf8},
      {"no locale: ASCII", true, {}, true, true, TextEncoding::kAscii},
      {"LC_ALL wins over LANG", true, {{"LC_ALL", "C"}, {"LANG", "C.UTF-8"}}, true, true,
       TextEncoding::kAscii},
      {"LC_CTYPE before LANG", true, {{"LC_CTYPE", "en_US.UTF-8"}, {"LANG", "C"}}, true, true,
       TextEncoding::kUtf8},
      {"pipe: plain UTF-8", false, {{"LANG", "C"}}, false, false, TextEncoding::kUtf8},
  };
  for (const auto& c : cases) {
    ConsoleStyle style = choose_console_style(c.output_is_terminal, [&](const char* name) {
      auto it = c.environment.find(name);
      return it == c.environment.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(style.terminal, c.terminal) << c.name;
    EXPECT_EQ(style.colour, c.colour) << c.name;
    EXPECT_EQ(style.encoding, c.encoding) << c.name;
    EXPECT_EQ(style.carriage_returns, c.output_is_terminal) << c.name;
  }
}

// The console as the server gets it: style read from the real environment.
class ConsoleOnTerminal : public ::testing::Test {
 protected:
  std::string show_error_line(std::initializer_list<ScopedEnvironment::Setting> environment) {
    ScopedEnvironment scope(environment);
    {
      LinuxConsole console(terminal_.slave(), terminal_.slave(), terminal_.slave());
      console.clear_screen();
      console.set_attribute(kAttrError);
      console.write("Feil: bl\x9B");
      console.set_attribute(kAttrNormal);
      console.write("\n\r");
    }
    return terminal_.read_screen();
  }

  PseudoTerminal terminal_;
};

TEST_F(ConsoleOnTerminal, DrawsColourAndCharactersOnAUtf8Terminal) {
  std::string screen = show_error_line({{"LANG", "C.UTF-8"}, {"LC_ALL", nullptr},
                                        {"LC_CTYPE", nullptr}, {"NO_COLOR", nullptr},
                                        {"TERM", "xterm"}});
  // The pty turns "\n" into "\r\n" on its way out, as a terminal does.
  EXPECT_EQ(screen,
            "\x1b[H\x1b[2J\x1b[0;93;41mFeil: bl\xC3\xB8\x1b[0;37;40m\r\n\r"
            "\x1b[0m");
}

TEST_F(ConsoleOnTerminal, NoColourWithNoColorButTheScreenStillClears) {
  std::string screen = show_error_line({{"LANG", "C.UTF-8"}, {"LC_ALL", nullptr},
                                        {"NO_COLOR", "yes"}, {"TERM", "xterm"}});
  EXPECT_EQ(screen, "\x1b[H\x1b[2JFeil: bl\xC3\xB8\r\n\r");
}

// A bar never starts in the middle of a line: after the priority-class text,
// which has no line end, a line end first; after a job, whose output may end
// anywhere, what the job may have changed put back, then a line of blanks as
// wide as the screen and a carriage return.
TEST_F(ConsoleOnTerminal, EveryBarStartsALineOfItsOwn) {
  ScopedEnvironment scope({{"LANG", "C.UTF-8"}, {"NO_COLOR", "yes"}, {"TERM", "xterm"}});
  winsize size{};
  size.ws_col = 20;
  size.ws_row = 5;
  ASSERT_EQ(ioctl(terminal_.slave(), TIOCSWINSZ, &size), 0);
  {
    LinuxConsole console(terminal_.slave(), terminal_.slave(), terminal_.slave());
    console.start_fresh_line();  // nothing to do at the start
    console.write_standard_output("DosSetPriority error: return code = 5");
    console.start_fresh_line();
    console.write_shown("bar");
    console.write("\n\r");
    console.start_fresh_line();  // a line just ended: nothing
    console.enter_normal_mode();
    console.start_fresh_line();
    console.write_shown("x\ry");
    // A job that went to the alternate screen (its switch cut between two
    // pieces of output) and stayed there, shifted out, its cursor hidden.
    console.enter_normal_mode();
    console.note_job_output("\x1b[?10");
    console.note_job_output("49h\x0e\x1b[?25lpart");
    console.start_fresh_line();
    // One that came back by itself.
    console.enter_normal_mode();
    console.note_job_output("\x1b[?1049hfull screen\x1b[?1049l");
    console.start_fresh_line();
  }
  const std::string reset = "\x0f\x1b(B\x1b[?25h\x1b[?7h";
  const std::string blanks = std::string(20, ' ') + "\r";
  EXPECT_EQ(terminal_.read_screen(), "DosSetPriority error: return code = 5\r\n\rbar\r\n\r" + reset + blanks +
                                         "x\xE2\x99\xAAy" + "\x1b[?1049l" + reset + blanks + reset + blanks);
}

// A journal gets readable lines: no escapes, no "\r" after each "\n".
TEST(ConsoleOnPipe, WritesPlainUtf8Lines) {
  ScopedEnvironment scope({{"LANG", "C"}, {"NO_COLOR", nullptr}, {"TERM", "xterm"}});
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  {
    LinuxConsole console(output[0], output[1], output[1]);
    EXPECT_FALSE(console.output_is_terminal());
    console.clear_screen();
    console.set_attribute(kAttrBanner);
    console.write("K\x9B \x01\n\r");
    console.set_attribute(kAttrNormal);
    console.write_standard_output("DosSetPriority error: return code = 307");
  }
  close(output[1]);
  char buffer[256];
  ssize_t n = read(output[0], buffer, sizeof buffer);
  close(output[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
            "K\xC3\xB8 \xE2\x98\xBA\nDosSetPriority error: return code = 307");
}

// A job's output to a pipe is seen whole: a line it left open is ended
// before the next bar, and one it ended is not ended twice.
TEST(ConsoleOnPipe, ABarAfterAJobsOpenLineStartsALineOfItsOwn) {
  ScopedEnvironment scope({{"LANG", "C"}, {"NO_COLOR", nullptr}, {"TERM", "xterm"}});
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  {
    LinuxConsole console(output[0], output[1], output[1]);
    for (const char* job_output : {"no line end", "a line\n"}) {
      console.enter_normal_mode();
      console.note_job_output(job_output);
      console.start_fresh_line();
      console.write_shown("bar");
      console.write("\n\r");
    }
  }
  close(output[1]);
  char buffer[256];
  ssize_t n = read(output[0], buffer, sizeof buffer);
  close(output[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "\nbar\nbar\n");
}

TEST(ConsoleOnPipe, NoKeyIsEverWaitingWhenInputIsNoTerminal) {
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(write(input[1], "x", 1), 1);
  {
    LinuxConsole console(input[0], STDOUT_FILENO, STDOUT_FILENO, ConsoleStyle{});
    console.enter_key_mode();
    EXPECT_FALSE(console.key_waiting());
    EXPECT_EQ(console.terminal_fd(), -1);
  }
  close(input[0]);
  close(input[1]);
}

class ConsoleKeys : public ::testing::Test {
 protected:
  void SetUp() override { console_.enter_key_mode(); }

  // Types the bytes and reads keys as the server does: while any is waiting.
  std::vector<int> keys_for(std::string_view typed) {
    terminal_.type(typed);
    terminal_.wait_for_input();
    std::vector<int> keys;
    while (console_.key_waiting() && keys.size() < 16) keys.push_back(console_.read_key());
    return keys;
  }

  PseudoTerminal terminal_;
  LinuxConsole console_{terminal_.slave(), terminal_.slave(), terminal_.slave(), ConsoleStyle{}};
};

TEST_F(ConsoleKeys, DecodesKeysToPcCodes) {
  struct {
    std::string typed;
    std::vector<int> expected;
  } cases[] = {
      {"a", {'a'}},
      {"\r", {13}},                    // Enter, as on a PC
      {"\x1a\x13\x11", {26, 19, 17}},   // Ctrl+Z, Ctrl+S, Ctrl+Q: keys, not job control
      {"\x1b[1;3S", {0, kScanAltF4}},  // Alt+F4 from an xterm-style terminal
      {"\x1bOP", {0, kScanF1}},
      {"\x1b[11~", {0, 59}},
      {"\x1b[[A", {0, 59}},            // F1 on the Linux console
      {"\x1b[15~", {0, 63}},
      {"\x1b[17~", {0, 64}},
      {"\x1b[21~", {0, 68}},
      {"\x1b[23~", {0, 133}},
      {"\x1b[24~", {0, 134}},
      {"\x1b[14;3~", {0, 107}},        // Alt+F4 as a numbered key
      {"\x1bO3S", {0, 107}},           // and with the modifier alone
      {"\x1b[1;2P", {0, 84}},          // Shift+F1
      {"\x1b[15;5~", {0, 98}},         // Ctrl+F5
      {"\x1b[A\x1b[B\x1b[D\x1b[C", {0, 72, 0, 80, 0, 75, 0, 77}},
      {"\x1bOA", {0, 72}},             // Up in application cursor mode
      {"\x1b[1;5A", {0, 141}},         // Ctrl+Up
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~", {0, 71, 0, 79, 0, 71, 0, 79}},
      {"\x1b[5~\x1b[6~\x1b[2~\x1b[3~", {0, 73, 0, 81, 0, 82, 0, 83}},
      {"ab\x1bOQc", {'a', 'b', 0, 60, 'c'}},
      {std::string(1, '\0'), {0, 3}},  // Ctrl+@
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keys_for(c.typed), c.expected) << "typed " << ::testing::PrintToString(c.typed);
  }
}

TEST_F(ConsoleKeys, SwallowsSequencesWithNoPcKeyWhole) {
  EXPECT_EQ(keys_for("\x1b[99~x"), (std::vector<int>{0, 0, 'x'}));
  EXPECT_EQ(keys_for("\x1b[<0;10;20M"), (std::vector<int>{0, 0}));  // a mouse report
}

TEST_F(ConsoleKeys, EscapeOnItsOwnIsTwentySeven) {
  EXPECT_EQ(keys_for("\x1b"), std::vector<int>{27});
  EXPECT_EQ(keys_for("\x1bx"), (std::vector<int>{27, 'x'}));
  EXPECT_EQ(keys_for("\x1b\x1b[A"), (std::vector<int>{27, 0, 72}));
}

TEST_F(ConsoleKeys, TypedKeysAreNotEchoed) {
  keys_for("abc");
  EXPECT_EQ(terminal_.read_screen(50), "");
}

TEST_F(ConsoleKeys, AClosedTerminalStopsOfferingKeys) {
  terminal_.close_master();
  int reads = 0;
  while (console_.key_waiting() && reads < 10) {
    console_.read_key();
    ++reads;
  }
  EXPECT_LT(reads, 10);
  EXPECT_FALSE(console_.key_waiting());
}

bool same_mode(const termios& a, const termios& b) {
  return a.c_lflag == b.c_lflag && a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag &&
         a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

TEST(ConsoleMode, KeyModeWhileAliveAndTheOldModeAfter) {
  PseudoTerminal terminal;
  termios before = {};
  ASSERT_EQ(tcgetattr(terminal.slave(), &before), 0);
  {
    LinuxConsole console(terminal.slave(), terminal.slave(), terminal.slave(), ConsoleStyle{});
    console.enter_key_mode();
    termios now = {};
    tcgetattr(terminal.slave(), &now);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(now.c_lflag & ISIG, 0u) << "Ctrl+C must still be a signal";

    console.enter_normal_mode();  // a job runs
    tcgetattr(terminal.slave(), &now);
    EXPECT_TRUE(same_mode(now, before));

    console.enter_key_mode();
    tcgetattr(terminal.slave(), &now);
    EXPECT_EQ(now.c_lflag & ICANON, 0u);
  }
  termios after = {};
  tcgetattr(terminal.slave(), &after);
  EXPECT_TRUE(same_mode(after, before));
}

}  // namespace

}  // namespace vorn::server
