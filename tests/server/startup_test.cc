/*
 * Checks how the server reads its arguments and what it does from there to its first reading of
 * the queue. The parsing tests call read_server_settings and compare the settings or the refusals
 * it gives back. The start-up tests run the whole server over fakes: they script the queue,
 * directory or priority first, then compare console, log, tones and exit code. A start that gets
 * through ends by itself with 0, as the fake queue's empty script answers as a stop signal; a
 * refused start ends with 2.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/presentation.h"
#include "server/settings.h"
#include "server_fixture.h"

namespace vorn::server {

using lib::Keyword;
using queue::QueueNotice;
using queue::kErrorAccessDenied;
using queue::kErrorInvalidParameter;
using queue::OpenOutcome;

namespace {

// The first banner a run shows, in help and version runs as well; the status banner follows only
// when the server goes on to serve.
const std::string kTitle = banner("Harrowvane  Ver. 1.10");

// The argument is the queue number without padding, a blank and the class letter. The tests pair
// class 1 with I, 2 with R, 3 with T and 4 with S, so "q=7" with "p=1" gives "7 I", while the
// queue's name pads the same number to job007.
std::string status_banner(const std::string& queue_and_class) {
  return banner("Harrowvane #" + queue_and_class + "  Ver. 1.10");
}

// Drops the refusals read_server_settings returns, so a test that expects one has to call that
// function itself. The argument strings die on return: a settings field that still pointed into
// argv would dangle in the caller.
ServerSettings settings_from(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "vornd");
  std::vector<const char*> argv;
  // The pointers borrow from the strings, so the program name must be in front before this loop; a
  // later insert could move the strings and leave argv pointing at nothing.
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  ServerSettings settings;
  read_server_settings(static_cast<int>(argv.size()), argv.data(), settings);
  return settings;
}

// Keywords match in either case and in short or long form. Numbers are held to their range, so 300
// becomes 255, -5 becomes 1 and class 9 becomes 4; the last row shows that arguments naming no
// keyword leave both defaults alone.
TEST(ServerSettings, DefaultsAndClamping) {
  struct {
    std::vector<std::string> arguments;
    int32_t queue;
    int32_t default_class;
  } cases[] = {
      {{}, 1, 2},
      {{"QUEUE=300"}, 255, 2},
      {{"QUEUE=-5"}, 1, 2},
      {{"q=7", "QUEUE=9"}, 9, 2},  // the later one wins
      {{"PRTYC=9"}, 1, 4},
      {{"PRTYC=0"}, 1, 1},
      {{"p=3", "queue=255"}, 255, 3},
      {{"unknown=4", "7"}, 1, 2},
  };
  for (const auto& c : cases) {
    const ServerSettings settings = settings_from(c.arguments);
    // The first row has no arguments, so element 0 may be read only after this check.
    const std::string input = c.arguments.empty() ? "(none)" : c.arguments[0];
    EXPECT_EQ(settings.queue_number, c.queue) << input;
    EXPECT_EQ(settings.default_class, c.default_class) << input;
  }
}

TEST(ServerSettings, SwitchesAndLogName) {
  EXPECT_STREQ(settings_from({}).log_name, "NUL");
  // A switch goes by its presence and not by its value: "cls=0" turns it on too.
  for (const char* argument : {"cls", "CLS", "Cls", "c", "cls=0"}) {
    EXPECT_EQ(settings_from({argument}).clear_screen, 1) << argument;
  }
  for (const char* argument : {"ckb", "K"}) {
    EXPECT_EQ(settings_from({argument}).clear_keyboard, 1) << argument;
  }
  for (const char* argument : {"/v", "/V", "-v", "VER"}) {
    EXPECT_EQ(settings_from({argument}).version, 1) << argument;
  }
  for (const char* argument : {"/?", "-?"}) {
    EXPECT_EQ(settings_from({argument}).help, 1) << argument;
  }
  // The double-dash forms set fields of their own, apart from help and version above, and they
  // also match in either case.
  EXPECT_EQ(settings_from({"--HELP"}).release_help, 1);
  EXPECT_EQ(settings_from({"--version"}).release_version, 1);
  EXPECT_EQ(settings_from({"ONEND=mail -s done ann"}).on_end_command, "mail -s done ann");
  EXPECT_EQ(settings_from({}).on_end_command, "");
  EXPECT_EQ(settings_from({}).standby, 0);
  EXPECT_EQ(settings_from({"STANDBY"}).standby, 1);
  // Only the first '=' parts keyword from value, so a log name may hold further ones.
  EXPECT_STREQ(settings_from({"log=a=b"}).log_name, "a=b");
  EXPECT_STREQ(settings_from({"L=/var/log/x"}).log_name, "/var/log/x");
}

// Zero is a value of its own here, where QUEUE and PRTYC start at 1; negative numbers are held to
// 0.
TEST(ServerSettings, OutputBounds) {
  struct {
    std::vector<std::string> arguments;
    int32_t output_kib;
    int32_t output_total_mib;
  } cases[] = {
      {{}, 1024, 256},
      {{"OUTMAX=64", "outtotal=2"}, 64, 2},
      {{"outmax=0", "OUTTOTAL=0"}, 0, 0},
      {{"OUTMAX=-5", "OUTTOTAL=-1"}, 0, 0},
  };
  for (const auto& c : cases) {
    const ServerSettings settings = settings_from(c.arguments);
    const std::string input = c.arguments.empty() ? "(none)" : c.arguments[0];
    EXPECT_EQ(settings.output_kib, c.output_kib) << input;
    EXPECT_EQ(settings.output_total_mib, c.output_total_mib) << input;
  }
}

// Cut at 79 characters, the name would be another file's.
TEST(ServerSettings, LogNameIsTakenWholeOrRefused) {
  // 9 + 150 + 11 = 170 characters: well past 79 and still within the 259 that fit.
  const std::string long_name = "/var/log/" + std::string(150, 'd') + "/server.log";
  EXPECT_EQ(settings_from({"LOG=" + long_name}).log_name, long_name);
  EXPECT_EQ(settings_from({"log=/a", "l=" + long_name}).log_name, long_name);  // the last wins
  // A short name after a long one must leave no tail of the long one behind.
  EXPECT_EQ(settings_from({"L=" + long_name, "LOG=/short"}).log_name, std::string("/short"));

  ServerSettings settings;
  // The slash and 259 letters make 260 bytes, one more than fits; "LOG=" does not count.
  const std::string too_long = "LOG=/" + std::string(259, 'x');
  const char* argv[] = {"vornd", too_long.c_str()};
  EXPECT_EQ(read_server_settings(2, argv, settings),
            std::vector<std::string>{"The log file name is 260 bytes long; at most 259 fit"});
}

// An argument that resembles no keyword still lets the server start, as
// the system's rules say, but never unseen.
TEST(ServerSettings, ArgumentsThatNameNoKeywordAreListed) {
  // Ignored arguments are kept as typed, value included, and in their order; "cls" is known and so
  // stays off the list.
  const ServerSettings settings = settings_from({"QUEUE=3", "BOGUS=/var/log/x", "cls", "7"});
  EXPECT_EQ(settings.queue_number, 3);
  EXPECT_EQ(settings.ignored_arguments, (std::vector<std::string>{"BOGUS=/var/log/x", "7"}));
  EXPECT_TRUE(settings_from({"q=2", "P=1", "L=x", "C", "K", "ver"}).ignored_arguments.empty());
}

// Each would serve another queue, or bound nothing, than the one meant.
TEST(ServerSettings, TyposAndNonNumbersStopTheServer) {
  // The refusal depends on what is wrong. A near miss gets the right keyword with the typed value
  // carried over, so "QEUE=8" suggests QUEUE=8. A known keyword with a bad number names its range,
  // and one without '=' says so. "--verbose" gets no suggestion, yet it is refused where BOGUS is
  // merely ignored.
  struct {
    const char* argument;
    const char* refusal;
  } cases[] = {
      {"QEUE=8", "\"QEUE=8\" is not an argument of vornd: did you mean QUEUE=8?"},
      {"--queue=8", "\"--queue=8\" is not an argument of vornd: did you mean QUEUE=8?"},
      {"stanbdy", "\"stanbdy\" is not an argument of vornd: did you mean STANDBY?"},
      {"ONEDN=x", "\"ONEDN=x\" is not an argument of vornd: did you mean ONEND=x?"},
      {"QUEUE=abc", "\"QUEUE=abc\": QUEUE takes a number (1-255)"},
      {"OUTTOTAL=x", "\"OUTTOTAL=x\": OUTTOTAL takes a number (0 or more)"},
      {"prtyc=", "\"prtyc=\": PRTYC takes a number (1-4)"},
      {"QUEUE", "\"QUEUE\": QUEUE takes a number (1-255) after '='"},
      {"--verbose", "\"--verbose\" is not an argument of vornd (vornd --help lists them)"},
  };
  for (const auto& c : cases) {
    ServerSettings settings;
    const char* argv[] = {"vornd", c.argument};
    // Comparing with a list of one also proves that a bad argument is refused once and not by
    // several checks in turn.
    EXPECT_EQ(read_server_settings(2, argv, settings), std::vector<std::string>{c.refusal}) << c.argument;
  }
}

// Out of range is no refusal: the nearest bound is used and reported. Each text quotes the
// argument as typed and then names the keyword in capitals, as "prtyc=0" shows.
TEST(ServerSettings, NumbersOutOfRangeAreHeldToItAndNamed) {
  const ServerSettings settings = settings_from({"QUEUE=300", "prtyc=0", "OUTMAX=-5"});
  EXPECT_EQ(settings.clamped_arguments,
            (std::vector<std::string>{"\"QUEUE=300\": QUEUE is 1-255; 255 is used",
                                      "\"prtyc=0\": PRTYC is 1-4; 1 is used",
                                      "\"OUTMAX=-5\": OUTMAX is 0 or more; 0 is used"}));
}

// The order of the rows is checked as well as their names, so a new keyword needs its place in
// this list too.
TEST(ServerKeywordTable, TheSystemsRowsInOrderThenThisReleases) {
  ServerSettings settings;
  std::string log_name;
  const std::vector<Keyword> table = server_keywords(settings, &log_name);
  const char* names[] = {"l", "log", "c", "cls", "k", "ckb", "q", "queue", "p", "prtyc",
                         "standby", "outmax", "outtotal", "onend", "/v", "-v", "ver", "/?", "-?", "--version",
                         "--help"};
  // Must stop the test on a mismatch, or the loop could read past the end of names.
  ASSERT_EQ(table.size(), std::size(names));
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_STREQ(table[i].name, names[i]) << i;
}

// The text after '=' is stored untouched: the quotes stay and $VORN_JOB_ID is not expanded at this
// point.
TEST(ServerSettings, OnEndTakesTheHooksCommandLineWhole) {
  EXPECT_EQ(settings_from({}).on_end_command, "");
  EXPECT_EQ(settings_from({"ONEND=notify-send \"$VORN_JOB_ID\""}).on_end_command, "notify-send \"$VORN_JOB_ID\"");
  EXPECT_EQ(settings_from({"onend=true"}).on_end_command, "true");
  // Whole, as a command cut short would be another command.
  const std::string long_command = "echo " + std::string(300, 'x') + " >> /var/tmp/ends";
  // 5 + 300 + 17 = 322 characters, so the 259 bytes a log name may have do not bind here.
  EXPECT_EQ(settings_from({"ONEND=" + long_command}).on_end_command, long_command);
}

using StartUp = ServerTest;

TEST_F(StartUp, NoArgumentsServesQueueOneAtRegular) {
  EXPECT_EQ(run(), 0);  // the fake queue's script is empty: it answers as a stop signal
  EXPECT_EQ(fake_.queue.created_name, "\\queues\\job001.que");
  // One request only, for class 2, which the banner shows as R.
  EXPECT_EQ(fake_.priority.requested, std::vector<uint32_t>{2});
  const std::vector<std::string> banners = fake_.console.writes_in(kAttrBanner);
  // Stops the test when a banner is missing, as the next lines index both.
  ASSERT_EQ(banners.size(), 2u);
  EXPECT_EQ(banners[0], kTitle);
  EXPECT_EQ(banners[1], status_banner("1 R"));
  // Title, clear, status banner; then the shutdown the signal asked for.
  EXPECT_EQ(fake_.console.trace(), "[1B]" + kTitle + "\n\r<CLS>[1B]" + status_banner("1 R") +
                                       "\n\rQueue closing stopping...\n\r");
  // A queue that was opened is closed exactly once, also when a signal ends the server.
  EXPECT_EQ(fake_.queue.closes, 1);
}

// "CKB=" counts as the known switch in spite of its empty value; only BOGUS is named, on screen
// and as the first entry of the log.
TEST_F(StartUp, UnknownArgumentsAreNamedAfterTheBannerAndTheServerStarts) {
  EXPECT_EQ(run_logged({"QUEUE=2", "CKB=", "BOGUS"}), 0);
  EXPECT_EQ(fake_.queue.created_name, "\\queues\\job002.que");
  EXPECT_EQ(fake_.console.writes_in(kAttrError),
            std::vector<std::string>{bar("Unknown argument ignored: \"BOGUS\"")});
  EXPECT_EQ(log_texts(server_log_).at(0), "Unknown argument ignored: \"BOGUS\"");
}

// The name is the slash and 300 letters, hence 301 bytes in the message.
TEST_F(StartUp, ALogNameTooLongIsRefusedBeforeTheQueueIsOpened) {
  EXPECT_EQ(run({"LOG=/" + std::string(300, 'x')}), 2);
  EXPECT_EQ(fake_.console.writes_in(kAttrError),
            std::vector<std::string>{bar("The log file name is 301 bytes long; at most 259 fit")});
  // An empty name means that the fake queue was never asked to create anything.
  EXPECT_TRUE(fake_.queue.created_name.empty());
}

// Every row gets a fake of its own, so that the queue name and the banners of one run cannot pass
// for those of the next.
TEST(StartUpBanner, QueueAndClassAreClampedIntoNameAndBanner) {
  struct {
    std::vector<std::string> arguments;
    const char* queue_name;
    const char* banner;
  } cases[] = {
      {{"QUEUE=300"}, "\\queues\\job255.que", "255 R"},
      {{"QUEUE=-5", "PRTYC=9"}, "\\queues\\job001.que", "1 S"},
      {{"q=7", "p=1"}, "\\queues\\job007.que", "7 I"},
      {{"queue=42", "prtyc=3"}, "\\queues\\job042.que", "42 T"},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    EXPECT_EQ(run_server_on(fake, c.arguments), 0);
    EXPECT_EQ(fake.queue.created_name, c.queue_name) << c.arguments[0];
    // Banner 0 is the title and banner 1 the status; at() throws when the second is missing, which
    // fails the test instead of reading past the end.
    EXPECT_EQ(fake.console.writes_in(kAttrBanner).at(1), status_banner(c.banner)) << c.arguments[0];
  }
}

// "/v" comes first, yet only the help text shows: the choice does not go by the order of
// arguments. The whole trace is compared, so a version line or a cleared screen would fail it.
TEST_F(StartUp, HelpWinsOverVersionAndNothingElseHappens) {
  EXPECT_EQ(run({"/v", "/?"}), 0);
  EXPECT_EQ(fake_.console.trace(),
            "[1B]" + kTitle +
                "\n\r"
                "Syntax: \n\r\n\rVORND [CLS] [CKB] [QUEUE=queue#] [PRTYC=prty class] [LOG=logfile] \n\r\n\r"
                "CLS   clears the screen after each job\n\r\n\r"
                "CKB   clears the keyboard buffer before each job\n\r\n\r"
                "QUEUE sets the number of the queue. Value: 1-255. Default: 1\n\r"
                "      Allows several queues to run at the same time\n\r\n\r"
                "PRTYC sets the default priority class [1-4]. Default=2 (Normal priority)\n\r"
                "      Don't use this parameter if you don't know what priority class is!\n\r\n\r"
                "LOG   I guess you understand what this does? \x01\n\r\n\r"
                "Note: All parameters are optional.\n\r\n\r");
  // Neither a queue nor a priority was asked for, so the run ended before any of the start-up
  // work.
  EXPECT_TRUE(fake_.queue.created_name.empty());
  EXPECT_TRUE(fake_.priority.requested.empty());
}

TEST_F(StartUp, VersionShowsOnlyTheVersionText) {
  EXPECT_EQ(run({"-V"}), 0);
  EXPECT_EQ(fake_.console.trace(),
            "[1B]" + kTitle + "\n\r\n\rVersion 1.10 Compiled Oct 14 1993 00:04:51\n\r");
  EXPECT_TRUE(fake_.queue.created_name.empty());
}

TEST_F(StartUp, SecondServerOnTheQueueIsRefusedWithFallingTones) {
  // A queue served elsewhere is an outcome of its own, told apart from the failure codes set
  // through create_result in the tests below.
  fake_.queue.create_outcome = OpenOutcome::kServedElsewhere;
  EXPECT_EQ(run(), 2);
  EXPECT_EQ(fake_.console.writes_in(kAttrError),
            std::vector<std::string>{
                bar("Error: Queue already exists. Another server already running with same queue #?")});
  // The loop indexes three tones, so a shorter list has to stop the test here.
  ASSERT_EQ(fake_.tones.tones.size(), 3u);
  const uint32_t falling[] = {2000, 1000, 500};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fake_.tones.tones[i].frequency, falling[i]);
    EXPECT_EQ(fake_.tones.tones[i].duration, 200u);
  }
  // The queue never became this server's, so it is neither read nor closed.
  EXPECT_EQ(fake_.queue.reads, 0);
  EXPECT_EQ(fake_.queue.closes, 0);
  // The refusal is the last word: no error code follows it.
  const std::string trace = fake_.console.trace();
  EXPECT_TRUE(trace.ends_with(bar("Error: Queue already exists. Another server already running with same queue #?") +
                              "\n\r"))
      << trace;
}

// The queue's own reason comes first, on an error bar, and the numeric code after it;
// kErrorAccessDenied shows as 5.
TEST_F(StartUp, OtherCreateFailureShowsTheQueuesReasonThenTheErrorCode) {
  fake_.queue.create_result = kErrorAccessDenied;
  fake_.queue.create_notices = {
      {QueueNotice::Kind::kFailure, "", "queue directory is writable by others: refused"}};
  EXPECT_EQ(run_logged(), 2);
  const std::string trace = fake_.console.trace();
  // The trace puts the attribute in front of the text: [4E] for an error bar, where banners have
  // [1B].
  const std::string notice = "[4E]" + bar("queue directory is writable by others: refused") + "\n\r";
  const std::size_t notice_at = trace.find(notice);
  ASSERT_NE(notice_at, std::string::npos) << trace;
  // Takes everything after the notice, so the error code must be the very last output.
  EXPECT_EQ(trace.substr(notice_at + notice.size()), "DosCreateQueue error. Error code: 5\n\t");
  // The log gets the reason alone; the line with the code goes to the console only.
  EXPECT_EQ(log_texts(server_log_),
            std::vector<std::string>{"queue directory is writable by others: refused"});
  EXPECT_TRUE(fake_.tones.tones.empty());
  EXPECT_EQ(fake_.queue.reads, 0);
}

// The create succeeds here, so the notices only inform: the server goes on, and the stop signal is
// logged after them.
TEST_F(StartUp, NoticesFoundOnOpeningAreShownAndLogged) {
  fake_.queue.create_notices = {
      {QueueNotice::Kind::kRequeued, "7", "request 7 put back in line"},
      {QueueNotice::Kind::kInterrupted, "8", "request 8 was interrupted: kept aside"}};
  EXPECT_EQ(run_logged(), 0);
  EXPECT_EQ(fake_.console.writes_in(kAttrError),
            (std::vector<std::string>{bar("request 7 put back in line"),
                                      bar("request 8 was interrupted: kept aside")}));
  EXPECT_EQ(log_texts(server_log_),
            (std::vector<std::string>{"request 7 put back in line",
                                      "request 8 was interrupted: kept aside", "Stop signal received"}));
}

TEST_F(StartUp, ALongNoticeGoesOnAsManyBarsAsItNeedsAndWholeIntoTheLog) {
  // The text is 22 + 90 + 19 = 131 characters long. The last blank that fits the first bar is at
  // 15, so that bar holds "queue directory" and the next starts at 16. The path from there has 96
  // characters without a blank, so it is cut hard after 79, at 95, and the last 36 characters fill
  // the third bar.
  const std::string text = "queue directory /home/" + std::string(90, 'q') + " is unsafe: refused";
  fake_.queue.create_result = kErrorAccessDenied;
  fake_.queue.create_notices = {{QueueNotice::Kind::kFailure, "", text}};
  EXPECT_EQ(run_logged(), 2);
  EXPECT_EQ(fake_.console.writes_in(kAttrError),
            (std::vector<std::string>{bar("queue directory"), bar(text.substr(16, 79)),
                                      bar(text.substr(95))}));
  EXPECT_EQ(log_texts(server_log_), std::vector<std::string>{text});
}

// A bar holds 79 columns. The blank at a cut is dropped, even when it comes right after a full
// bar, as with d79 and b20. A blank at the very start is no place to cut, since the piece before
// it would be empty; there the bar takes the blank and 78 letters.
TEST(BarPieces, CutAtABlankWhereTheBarHasOne) {
  const std::string a70(70, 'a'), b20(20, 'b'), c100(100, 'c'), d79(79, 'd');
  struct {
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {""}},
      {d79, {d79}},
      {a70 + " " + b20, {a70, b20}},
      {c100, {c100.substr(0, 79), c100.substr(79)}},
      {d79 + " " + b20, {d79, b20}},
      {" " + c100, {" " + c100.substr(0, 78), c100.substr(78)}},
  };
  // A UTF-8 character takes one column and is never cut in two.
  std::string e80;
  // Each of these characters is two bytes, so 79 columns end at byte 158 of 160.
  for (int i = 0; i < 80; ++i) e80 += "\xc3\xa9";
  cases[0] = {e80, {e80.substr(0, 158), e80.substr(158)}};
  for (const auto& c : cases) {
    std::vector<std::string> pieces;
    for (std::string_view piece : bar_pieces(c.text)) pieces.emplace_back(piece);
    EXPECT_EQ(pieces, c.pieces) << c.text;
  }
}

// A refused priority does not stop the start: the message goes to standard output, the queue is
// still created and the run ends with 0.
TEST_F(StartUp, RefusedDefaultClassIsReportedAndTheServerGoesOn) {
  fake_.priority.refused = {1};
  EXPECT_EQ(run({"PRTYC=1"}), 0);
  EXPECT_EQ(fake_.console.standard_output, "DosSetPriority error: return code = 5\n");
  EXPECT_EQ(fake_.queue.created_name, "\\queues\\job001.que");
}

TEST_F(StartUp, HomeDirectoryThatCannotBeReadEndsTheServer) {
  fake_.directory.current_result = kErrorInvalidParameter;
  EXPECT_EQ(run(), 2);
  // The 87 is the number of kErrorInvalidParameter, the result given to the fake directory above.
  EXPECT_NE(fake_.console.text().find("DosQueryCurrentDir error. Error code: 87\n\t"),
            std::string::npos);
  EXPECT_EQ(fake_.queue.reads, 0);
}

}  // namespace

}  // namespace vorn::server
