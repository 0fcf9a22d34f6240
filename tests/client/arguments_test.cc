/*
 * Feeds word lists to parse_client_arguments and checks the ClientRequest it fills or the words it
 * refuses with; an empty returned text means the line was accepted. Most tests are tables run row
 * by row, with the row's words joined for the failure message. The current directory is an
 * argument of the parser, so relative names have known results on any machine. Times typed with
 * AT= are read under a fixed zone, and the last test follows a parsed request through
 * job_request_for into a JobRequest.
 */
#include "client/arguments.h"

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue/request_conditions.h"
#include "tests/support/scoped_time_zone.h"

namespace vorn::client {

using lib::local_time_fields;
using queue::JobRequest;
using queue::calendar_seconds_now;
using queue::kJobRequestVersion;

namespace {

const std::string kHere = "/home/ann";

// Brackets keep the words apart, so an empty or spaced one can be seen: the words echo, "a  b" and
// "" read [echo][a  b][].
std::string joined(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& a : arguments) text += "[" + a + "]";
  return text;
}

TEST(ClientArguments, AcceptedCommandLines) {
  const std::string long_directory = "/" + std::string(258, 'd');  // 259: the field's room
  const std::string long_command(254, 'c');
  // Where a row names no option it expects queue 1, priority 0, class 0 and the log NUL, with
  // kHere as the directory of a post and an empty one for the other actions. A keyword given twice
  // counts by its last value, as QUEUE=2 QUEUE=3 gives 3. The command's words are joined by one
  // space each, so the empty word between "a  b" and c leaves two spaces before c. CC=gcc
  // resembles no keyword and starts a command.
  struct {
    std::vector<std::string> arguments;
    ClientAction action;
    std::string command;
    int32_t queue;
    int32_t priority;
    int32_t priority_class;
    std::string directory;
    std::string log_file;
  } cases[] = {
      {{"make", "all"}, ClientAction::kPost, "make all", 1, 0, 0, kHere, "NUL"},
      {{"QUEUE=7", "PRTY=15", "PRTYC=4", "make"}, ClientAction::kPost, "make", 7, 15, 4, kHere, "NUL"},
      {{"queue=007", "prty=0", "Prtyc=2", "x"}, ClientAction::kPost, "x", 7, 0, 2, kHere, "NUL"},
      {{"QUEUE=+5", "x"}, ClientAction::kPost, "x", 5, 0, 0, kHere, "NUL"},
      {{"QUEUE=2", "QUEUE=3", "x"}, ClientAction::kPost, "x", 3, 0, 0, kHere, "NUL"},
      // Relative names are fixed to where vorn ran; NUL and drive forms stay.
      {{"DIR=sub/dir", "LOG=job.log", "x"}, ClientAction::kPost, "x", 1, 0, 0, kHere + "/sub/dir",
       kHere + "/job.log"},
      {{"dir=/abs", "log=nul", "x"}, ClientAction::kPost, "x", 1, 0, 0, "/abs", "nul"},
      {{"DIR=C:\\WORK", "x"}, ClientAction::kPost, "x", 1, 0, 0, "C:\\WORK", "NUL"},
      // Values past the option parser's 79 characters are taken whole.
      {{"DIR=" + long_directory, "x"}, ClientAction::kPost, "x", 1, 0, 0, long_directory, "NUL"},
      {{long_command}, ClientAction::kPost, long_command, 1, 0, 0, kHere, "NUL"},
      // Only leading keywords are options; the rest is the command, verbatim.
      {{"make", "QUEUE=5"}, ClientAction::kPost, "make QUEUE=5", 1, 0, 0, kHere, "NUL"},
      {{"echo", "a  b", "", "c"}, ClientAction::kPost, "echo a  b  c", 1, 0, 0, kHere, "NUL"},
      // A keyword that takes a value, written without one, is a command.
      {{"dir", "/w"}, ClientAction::kPost, "dir /w", 1, 0, 0, kHere, "NUL"},
      {{":STOP"}, ClientAction::kPost, ":STOP", 1, 0, 0, kHere, "NUL"},
      {{"::stop"}, ClientAction::kPost, "::stop", 1, 0, 0, kHere, "NUL"},
      {{"QUEUE=9", "::STOP"}, ClientAction::kPost, "::STOP", 9, 0, 0, kHere, "NUL"},
      {{"LIST"}, ClientAction::kList, "", 1, 0, 0, "", "NUL"},
      {{"where"}, ClientAction::kWhere, "", 1, 0, 0, "", "NUL"},
      {{"queue=4", "list"}, ClientAction::kList, "", 4, 0, 0, "", "NUL"},
      {{"cancel=ff-0-1"}, ClientAction::kCancel, "", 1, 0, 0, "", "NUL"},
      {{"/?"}, ClientAction::kHelp, "", 1, 0, 0, "", "NUL"},
      {{"-?", "/v"}, ClientAction::kHelp, "", 1, 0, 0, "", "NUL"},
      {{"QUEUE=999", "/?"}, ClientAction::kHelp, "", 1, 0, 0, "", "NUL"},
      {{"/V"}, ClientAction::kVersion, "", 1, 0, 0, "", "NUL"},
      {{"--version"}, ClientAction::kVersion, "", 1, 0, 0, "", "NUL"},
      // After "--" every word is the command line's, keywords and typos too.
      {{"--", "list"}, ClientAction::kPost, "list", 1, 0, 0, kHere, "NUL"},
      {{"QUEUE=2", "--", "HISTROY", "-x"}, ClientAction::kPost, "HISTROY -x", 2, 0, 0, kHere, "NUL"},
      {{"--", "QUEUE=3", "x"}, ClientAction::kPost, "QUEUE=3 x", 1, 0, 0, kHere, "NUL"},
      {{"CC=gcc", "make"}, ClientAction::kPost, "CC=gcc make", 1, 0, 0, kHere, "NUL"},
  };
  for (const auto& c : cases) {
    // A new request for each row, so no field can pass by a value the row before left in it.
    ClientRequest request;
    std::string problem = parse_client_arguments(c.arguments, kHere, &request);
    std::string name = joined(c.arguments);
    ASSERT_EQ(problem, "") << name;
    EXPECT_EQ(request.action, c.action) << name;
    EXPECT_EQ(request.command, c.command) << name;
    // Help and version are accepted even beside a value that is out of range, as QUEUE=999 with /?
    // shows, so the other columns of those rows are fillers and are not compared.
    if (c.action == ClientAction::kHelp || c.action == ClientAction::kVersion) continue;
    EXPECT_EQ(request.queue, c.queue) << name;
    EXPECT_EQ(request.priority, c.priority) << name;
    EXPECT_EQ(request.priority_class, c.priority_class) << name;
    EXPECT_EQ(request.directory, c.directory) << name;
    EXPECT_EQ(request.log_file, c.log_file) << name;
  }
}

TEST(ClientArguments, ReportsForScripts) {
  // A row without a count expects kDefaultHistoryCount, also for actions that show no history. ALL
  // becomes SIZE_MAX, and so does a number too long for the type, so it means everything and is no
  // error. The count and JSON may come in either order, and 007 is read as the decimal 7.
  struct {
    std::vector<std::string> arguments;
    ClientAction action;
    bool json;
    std::size_t count;
  } cases[] = {
      {{"LIST", "JSON"}, ClientAction::kList, true, kDefaultHistoryCount},
      {{"list", "json"}, ClientAction::kList, true, kDefaultHistoryCount},
      {{"HISTORY"}, ClientAction::kHistory, false, kDefaultHistoryCount},
      {{"QUEUE=3", "history", "5"}, ClientAction::kHistory, false, 5},
      {{"HISTORY", "5", "JSON"}, ClientAction::kHistory, true, 5},
      {{"HISTORY", "JSON", "007"}, ClientAction::kHistory, true, 7},
      {{"HISTORY", "all"}, ClientAction::kHistory, false, SIZE_MAX},
      {{"HISTORY", "99999999999999999999999"}, ClientAction::kHistory, false, SIZE_MAX},
      {{"COUNT"}, ClientAction::kCount, false, kDefaultHistoryCount},
      {{"QUEUE=2", "hold"}, ClientAction::kHold, false, kDefaultHistoryCount},
      {{"Release"}, ClientAction::kRelease, false, kDefaultHistoryCount},
  };
  for (const auto& c : cases) {
    ClientRequest request;
    const std::string name = joined(c.arguments);
    ASSERT_EQ(parse_client_arguments(c.arguments, kHere, &request), "") << name;
    EXPECT_EQ(request.action, c.action) << name;
    EXPECT_EQ(request.json, c.json) << name;
    EXPECT_EQ(request.history_count, c.count) << name;
  }
}

TEST(ClientArguments, OutputAndFollowTakeOneIdInAnyCase) {
  struct {
    std::vector<std::string> arguments;
    ClientAction action;
    int32_t queue;
  } cases[] = {
      {{"OUTPUT=ff-0-1"}, ClientAction::kOutput, 1},
      {{"QUEUE=3", "output=ff-0-1"}, ClientAction::kOutput, 3},
      {{"Follow=ff-0-1"}, ClientAction::kFollow, 1},
  };
  for (const auto& c : cases) {
    ClientRequest request;
    const std::string name = joined(c.arguments);
    ASSERT_EQ(parse_client_arguments(c.arguments, kHere, &request), "") << name;
    EXPECT_EQ(request.action, c.action) << name;
    EXPECT_EQ(request.queue, c.queue) << name;
    EXPECT_EQ(request.request_id, "ff-0-1") << name;
  }
  // After "--" it is a command line like any other.
  ClientRequest request;
  ASSERT_EQ(parse_client_arguments({"--", "OUTPUT=x"}, kHere, &request), "");
  EXPECT_EQ(request.action, ClientAction::kPost);
}

TEST(ClientArguments, RefusedCommandLinesSayWhy) {
  // The limit is judged after joining: kHere's 9 characters, a slash and 250 letters make 260, one
  // more than fits, though the typed name alone would fit.
  const std::string relative_too_long(259 - kHere.size(), 'd');  // with "/home/ann/": 260
  // Each row gives a part of the message. A number is first read and then held to its range:
  // QUEUE=-1 and QUEUE=99999999999 are numbers out of range, while "5x" and " 5" are no numbers at
  // all. A list with nothing between two commas, as 41,,42, has an empty id. A word close to a
  // keyword, such as HISTROY, is refused with a guess, since it would otherwise be posted as a
  // command. A refused id is quoted shortened if long, with a carriage return written as \x0d.
  struct {
    std::vector<std::string> arguments;
    const char* says;
  } cases[] = {
      {{}, "nothing to post"},
      {{"QUEUE=5"}, "nothing to post"},
      {{" "}, "command line is empty"},
      {{"", ""}, "command line is empty"},
      {{"QUEUE=0", "x"}, "QUEUE must be from 1 to 255, not 0"},
      {{"QUEUE=256", "x"}, "QUEUE must be from 1 to 255"},
      {{"QUEUE=99999999999", "x"}, "QUEUE must be from 1 to 255"},
      {{"QUEUE=abc", "x"}, "QUEUE takes a number, not \"abc\""},
      {{"queue=", "x"}, "QUEUE takes a number"},
      {{"QUEUE=-1", "x"}, "QUEUE must be from 1 to 255, not -1"},
      {{"QUEUE= 5", "x"}, "QUEUE takes a number"},
      {{"QUEUE=5x", "x"}, "QUEUE takes a number"},
      {{"PRTY=16", "x"}, "PRTY must be from 0 to 15"},
      {{"PRTY=high", "x"}, "PRTY takes a number"},
      {{"PRTYC=5", "x"}, "PRTYC must be from 0 to 4"},
      {{"PRTYC=two", "x"}, "PRTYC takes a number"},
      {{"DIR=", "x"}, "DIR= needs a name"},
      {{"LOG=", "x"}, "LOG= needs a name"},
      {{std::string(255, 'c')}, "the command line is 255 bytes long; at most 254 fit"},
      {{"echo", std::string(250, 'c')}, "the command line is 255 bytes long"},
      {{"DIR=/" + std::string(259, 'd'), "x"}, "the directory is 260 bytes long; at most 259 fit"},
      {{"DIR=" + relative_too_long, "x"}, "the directory is 260 bytes long"},
      {{"LOG=/" + std::string(259, 'l'), "x"}, "the job log name is 260 bytes long"},
      {{"LIST", "now"}, "LIST takes only JSON after it, not \"now\""},
      {{"LIST", "JSON", "JSON"}, "LIST takes only JSON"},
      {{"LIST", "5"}, "LIST takes only JSON"},
      {{"HISTORY", "0"}, "HISTORY shows at least 1 request, or ALL"},
      {{"HISTORY", "5", "6"}, "HISTORY takes a count or ALL, and JSON after it, not \"6\""},
      {{"HISTORY", "-5"}, "HISTORY takes a count"},
      {{"HISTORY", "five"}, "HISTORY takes a count"},
      {{"COUNT", "JSON"}, "COUNT takes nothing after it"},
      {{"HOLD", "now"}, "HOLD takes nothing after it"},
      {{"release", "2"}, "RELEASE takes nothing after it"},
      {{"RELAESE"}, "did you mean RELEASE?"},
      {{"PRTY=3", "MOVE="}, "MOVE= needs the id"},
      {{"PRTY=3", "MOVE=../waiting/x"}, "MOVE= takes a request id"},
      {{"MOVE=ff-1"}, "MOVE= needs the new priority"},
      {{"PRTY=3", "MOVW=ff-1"}, "did you mean MOVE=?"},
      {{"CANCEL="}, "CANCEL= needs the id"},
      {{"CANCEL=a", "b"}, "CANCEL takes one id"},
      {{"CANCEL=" + std::string(5000, '7')},
       "CANCEL= takes a request id as vorn printed it (vorn LIST shows them), not \"7777777777777777777777777777777777777777...\""},
      {{"CANCEL=../waiting/x"}, "CANCEL= takes a request id"},
      {{"CANCEL=ff-1\r"}, "not \"ff-1\\x0d\""},
      {{"::STOP", "now"}, "a special command stands alone"},
      {{"HISTROY"}, "\"HISTROY\" is not a keyword of vorn: did you mean HISTORY? (vorn -- HISTROY ... posts"},
      {{"CANCLE=ff-1"}, "did you mean CANCEL=?"},
      {{"OUTPUT="}, "OUTPUT= needs the id of a request"},
      {{"FOLLOW=ff-1", "now"}, "FOLLOW takes one id and nothing else after it"},
      {{"FOLLOW=../output/x"}, "FOLLOW= takes a request id"},
      {{"OUTPTU=ff-1"}, "did you mean OUTPUT=?"},
      {{"Q=2", "make"}, "did you mean QUEUE=?"},
      {{"AFTER=", "make"}, "AFTER= needs a name after the '='"},
      {{"AFTER=41,,42", "make"}, "AFTER= takes a request id as vorn printed it (vorn LIST shows them), not \"\""},
      {{"AFTEROK=41,../x", "make"}, "AFTEROK= takes a request id"},
      {{"AFTER=41", "LIST"}, "AFTER=, AFTEROK= and AT= go with a command line to post"},
      {{"AT=22:30", "LIST"}, "AFTER=, AFTEROK= and AT= go with a command line to post"},
  };
  for (const auto& c : cases) {
    ClientRequest request;
    std::string problem = parse_client_arguments(c.arguments, kHere, &request);
    // The expected part is never empty, so a line accepted by mistake, which returns an empty
    // text, fails here too.
    EXPECT_NE(problem.find(c.says), std::string::npos) << joined(c.arguments) << " gave: " << problem;
  }
}

// Without its '=' a keyword's value would become a command line and run.
TEST(ClientArguments, KeywordsWithoutTheirEqualsAreRefusedWithTheFormToUse) {
  // The advice is a whole command line to type: options before the keyword are kept and the
  // keyword is written in capitals, so QUEUE=2 Output ff-1-2 becomes vorn QUEUE=2 OUTPUT=ff-1-2.
  // With nothing after it, STATUS shows <id> in the place of the value.
  struct {
    std::vector<std::string> arguments;
    const char* says;
  } cases[] = {
      {{"CANCEL", "ff-1-7295"}, "CANCEL takes its id after '=': vorn CANCEL=ff-1-7295"},
      {{"cancel", "ff-1-7295"}, "CANCEL takes its id after '=': vorn CANCEL=ff-1-7295"},
      {{"STATUS"}, "STATUS takes its id after '=': vorn STATUS=<id>"},
      {{"QUEUE=2", "Output", "ff-1-2"}, "OUTPUT takes its id after '=': vorn QUEUE=2 OUTPUT=ff-1-2"},
      {{"FOLLOW", "ff-1-2"}, "FOLLOW takes its id after '='"},
      {{"REPOST", "ff-1-2"}, "REPOST takes its id after '='"},
      {{"DISCARD", "ff-1-2"}, "DISCARD takes its id after '='"},
      {{"PRTY=3", "MOVE", "ff-1-2"}, "MOVE takes its id after '=': vorn PRTY=3 MOVE=ff-1-2"},
      {{"WAIT", "ff-1-2"}, "WAIT takes its id after '=': vorn WAIT=ff-1-2"},
      {{"PRTY", "5", "make"}, "PRTY takes its number after '=': vorn PRTY=5 make"},
      {{"prtyc", "3", "make"}, "PRTYC takes its number after '=': vorn PRTYC=3 make"},
      {{"QUEUE", "2", "LIST"}, "QUEUE takes its number after '=': vorn QUEUE=2 LIST"},
      {{"JSON", "LIST"}, "JSON goes after LIST, HISTORY or STATUS=id: vorn LIST JSON"},
      {{"json"}, "JSON goes after LIST, HISTORY or STATUS=id: vorn LIST JSON"},
  };
  for (const auto& c : cases) {
    ClientRequest request;
    // rfind from position 0 can match only at the start, so the message must begin with these
    // words; the test of refused lines accepts them anywhere.
    EXPECT_EQ(parse_client_arguments(c.arguments, kHere, &request).rfind(c.says, 0), 0u) << joined(c.arguments);
  }
  // "--" still posts anything, and DIR and LOG alone name commands.
  ClientRequest request;
  ASSERT_EQ(parse_client_arguments({"--", "CANCEL", "ff-1"}, kHere, &request), "");
  EXPECT_EQ(request.command, "CANCEL ff-1");
  // The same request is parsed into again, so this also shows that the earlier command is replaced
  // and not added to.
  ASSERT_EQ(parse_client_arguments({"log", "x"}, kHere, &request), "");
  EXPECT_EQ(request.command, "log x");
}

TEST(ClientArguments, WithoutACurrentDirectoryARelativePlaceIsRefused) {
  ClientRequest request;
  // With no DIR= the directory would have to come from the current one, which is given as empty.
  // In the second call DIR= is absolute and the relative log name is what cannot be placed; with
  // both absolute the third needs no current directory.
  EXPECT_NE(parse_client_arguments({"make"}, "", &request).find("give the directory as DIR="), std::string::npos);
  EXPECT_NE(parse_client_arguments({"DIR=/w", "LOG=x.log", "make"}, "", &request).find("job log"),
            std::string::npos);
  EXPECT_EQ(parse_client_arguments({"DIR=/w", "LOG=/x.log", "make"}, "", &request), "");
}

TEST(ClientArguments, AfterTakesIdsAsTypedForThePost) {
  ClientRequest request;
  // The names are split at the commas and kept in order and as typed; 41 and last are not turned
  // into ids here.
  ASSERT_EQ(parse_client_arguments({"AFTEROK=41,last,ff-1-2", "make"}, kHere, &request), "");
  EXPECT_EQ(request.after, (std::vector<std::string>{"41", "last", "ff-1-2"}));
  EXPECT_TRUE(request.after_ok);
  // Parsed into the same request: the three names and the after_ok of the line before must not
  // remain.
  ASSERT_EQ(parse_client_arguments({"after=7", "make"}, kHere, &request), "");
  EXPECT_EQ(request.after, std::vector<std::string>{"7"});
  EXPECT_FALSE(request.after_ok);
}

// AT= in the poster's zone: a clock time is its next one, a date its
// midnight, a date and time to the minute or second, +N minutes from now; what cannot be read, or does not exist,
// is refused.
TEST(ClientArguments, AtReadsATimeOfThePostersZone) {
  // A POSIX zone counts its offset west of Greenwich, so CET-1 is one hour ahead of UTC, and with
  // no summer time named it stays so all year. The expected times are worked out for this zone.
  ScopedTimeZone zone("CET-1");
  const int64_t now = calendar_seconds_now();
  ClientRequest request;
  // A T may stand for the space between date and time, and +90 is 90 * 60 = 5400 seconds from now.
  // 29 February 2024 is a leap day and is read, where 30 February 2027 is among the refused.
  const struct {
    std::string typed;
    int64_t expected;
  } read[] = {
      {"AT=2027-01-05", cet(2027, 1, 5, 0, 0, 0)},
      {"AT=2027-01-05 22:30", cet(2027, 1, 5, 22, 30, 0)},
      {"at=2027-01-05T07:05", cet(2027, 1, 5, 7, 5, 0)},
      {"AT=2027-01-05 22:30:15", cet(2027, 1, 5, 22, 30, 15)},
      {"AT=2024-02-29", cet(2024, 2, 29, 0, 0, 0)},
      {"AT=2001-01-01", cet(2001, 1, 1, 0, 0, 0)},  // in the past: it runs at once
      {"AT=+90", now + 90 * 60},
  };
  for (const auto& c : read) {
    ASSERT_EQ(parse_client_arguments({c.typed, "make"}, kHere, &request), "") << c.typed;
    // +N counts from the parse's own now, which may be a second on.
    EXPECT_NEAR(static_cast<double>(request.at), static_cast<double>(c.expected), 1.0) << c.typed;
  }
  // A clock time: within the next day, on the minute asked for.
  const struct {
    const char* typed;
    int hour;
    int minute;
  } clock[] = {{"AT=0:00", 0, 0}, {"AT=7:05", 7, 5}, {"AT=23:59", 23, 59}};
  for (const auto& c : clock) {
    ASSERT_EQ(parse_client_arguments({c.typed, "make"}, kHere, &request), "") << c.typed;
    EXPECT_GT(request.at, now) << c.typed;
    EXPECT_LE(request.at, now + 24 * 60 * 60) << c.typed;
    std::tm fields{};
    // Asserted, since fields left at its zeros would pass for 0:00. The hour and minute are then
    // compared as one number, minutes since midnight: 7:05 is 425.
    ASSERT_TRUE(local_time_fields(static_cast<std::time_t>(request.at), &fields));
    EXPECT_EQ(fields.tm_hour * 60 + fields.tm_min, c.hour * 60 + c.minute) << c.typed;
  }
  // These mark the edges of the format. A clock time may have a one-digit hour, as 7:05, but a
  // date may not have a one-digit month or day; seconds go with a date and not with a bare clock
  // time; +N takes no second sign. A time of the right form that does not exist, as 24:00 or 30
  // February, is refused and not carried over into the next day or month.
  for (const char* typed : {"AT=", "AT=tomorrow", "AT=24:00", "AT=7:75", "AT=2027-02-30", "AT=2027-13-01",
                            "AT=2027-1-5", "AT=2040-01-01", "AT=+", "AT=+-5", "AT=+99999999", "AT=22:30:00",
                            "AT=2027-01-05 25:00", "AT=2027-01-05 22:30:61", "AT=2027-01-05 22:30:"}) {
    const std::string problem = parse_client_arguments({typed, "make"}, kHere, &request);
    EXPECT_NE(problem.find("AT="), std::string::npos) << typed << " gave: " << problem;
  }
}

TEST(ClientArguments, TheElementCarriesEveryFieldWhole) {
  ClientRequest request;
  // 8 + 240 = 248 characters, near the 254 that fit, so a field copied short would show when the
  // whole command is compared.
  const std::string command = "cc -o x " + std::string(240, 'y');
  ASSERT_EQ(parse_client_arguments({"PRTYC=3", "DIR=/w", "LOG=/l.log", command}, kHere, &request), "");
  JobRequest element = job_request_for(request);
  EXPECT_EQ(element.version, kJobRequestVersion);
  EXPECT_EQ(std::string(element.command), command);
  EXPECT_STREQ(element.directory, "/w");
  EXPECT_STREQ(element.log_file, "/l.log");
  int32_t priority_class = element.priority_class;  // packed: copied, never referenced
  EXPECT_EQ(priority_class, 3);
}

}  // namespace

}  // namespace vorn::client
