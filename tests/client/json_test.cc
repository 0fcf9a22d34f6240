/*
 * Checks the JSON text the client prints by comparing strings, not by parsing them. The first two
 * tests give json_string a table of inputs and then each of the 256 one-byte strings; the other
 * two fill a ListedRequest and a HistoryRecord by hand and compare the object text made from them.
 * Records are copied or changed in place as a test goes on, so a later check still sees fields set
 * further up. No spool or server takes part.
 */
#include "client/json.h"

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace vorn::client {

using queue::HistoryOutcome;
using queue::HistoryRecord;
using queue::ListedRequest;
using queue::RequestState;

namespace {

TEST(JsonString, EscapesWhatJsonNeedsAndKeepsWellFormedUtf8) {
  // Input is a std::string so that a zero byte can be part of it: the control-byte case gives its
  // length, 8, because a string built from the literal alone would end before the leading \0 and
  // be empty.
  struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", "\"\""},
      {"make all", "\"make all\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("\0\x01\x1b[31m\x7f", 8), "\"\\u0000\\u0001\\u001b[31m\\u007f\""},
      {"/", "\"/\""},
      // Well-formed UTF-8 of every length stands as it is.
      {"bl\xc3\xa5 \xe2\x98\xba \xf0\x9f\x99\x82", "\"bl\xc3\xa5 \xe2\x98\xba \xf0\x9f\x99\x82\""},
      {"\xed\x9f\xbf \xef\xbf\xbf \xf4\x8f\xbf\xbf", "\"\xed\x9f\xbf \xef\xbf\xbf \xf4\x8f\xbf\xbf\""},
      // Any other byte at or above 0x80 stands for itself, escaped.
      {"\x9b", "\"\\u009b\""},                       // code page 865 ø, a lone continuation byte
      {"\xff\xfe", "\"\\u00ff\\u00fe\""},            // never in UTF-8
      {"\xc3", "\"\\u00c3\""},                       // cut short at the end
      {"\xc3x", "\"\\u00c3x\""},                     // cut short by an ASCII byte
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},            // overlong '/'
      {"\xe0\x80\xaf", "\"\\u00e0\\u0080\\u00af\""},  // overlong, three bytes
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},  // a surrogate
      {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},  // past U+10FFFF
      {"\xe2\x98", "\"\\u00e2\\u0098\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.input), c.expected) << c.input;
}

TEST(JsonString, NoByteLeavesAControlByteOrAnUnescapedQuote) {
  // The counter is an int because an unsigned char could never reach 256, and the loop would not
  // end.
  for (int byte = 0; byte < 256; ++byte) {
    const std::string json = json_string(std::string(1, static_cast<char>(byte)));
    const std::string inner = json.substr(1, json.size() - 2);
    // The cast matters where char is signed: a byte such as 0x9b would be negative there and pass
    // for one below 0x20.
    for (char c : inner) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << byte;
    for (char c : inner) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << byte;  // lone bytes are escaped
    if (byte == '"' || byte == '\\') {
      EXPECT_EQ(inner[0], '\\') << byte;
    }
  }
}

TEST(JsonObjects, ListedRequestsSayTheirStateAndNullWhatIsUnknown) {
  ListedRequest waiting;
  waiting.id = "fa-18f2d5ef6a1bcfbc-25493";
  waiting.priority = 5;
  waiting.posted_seconds = 1750000000;
  waiting.readable = true;
  waiting.request.priority_class = 3;
  std::strcpy(waiting.request.command, "make \"all\"");
  std::strcpy(waiting.request.directory, "/srv");
  std::strcpy(waiting.request.log_file, "NUL");
  waiting.poster = "ann";
  // Compares the whole object, so the order of the keys is fixed here as well as the values. The
  // number was never set and comes out as null.
  EXPECT_EQ(json_listed_request(waiting, false),
            "{\"id\":\"fa-18f2d5ef6a1bcfbc-25493\",\"number\":null,\"state\":\"waiting\",\"priority\":5,\"class\":3,"
            "\"posted\":1750000000,\"command\":\"make \\\"all\\\"\",\"directory\":\"/srv\",\"log\":\"NUL\","
            "\"user\":\"ann\",\"reason\":null,\"after\":null,\"after_ok\":false,\"at\":null,\"queue_held\":false}");
  EXPECT_NE(json_listed_request(waiting, true).find(",\"queue_held\":true}"), std::string::npos);
  // A dependency is an id with its short number, and the number is shown where there is one: 41
  // stands in for ff-1-2, while ff-1-3 has 0 and goes by its id, which gives "41,ff-1-3".
  waiting.conditions = {{{"ff-1-2", 41}, {"ff-1-3", 0}}, true};
  EXPECT_NE(json_listed_request(waiting, false).find(",\"after\":\"41,ff-1-3\",\"after_ok\":true,\"at\":null,"),
            std::string::npos);
  // The assignment replaces the conditions as a whole, so both dependencies are gone and `after`
  // is null again, while the time now fills `at`.
  waiting.conditions = {{}, false, 1798761600};
  EXPECT_NE(json_listed_request(waiting, false).find(",\"after\":null,\"after_ok\":false,\"at\":1798761600,"),
            std::string::npos);

  // Just the id, the state and the reason are set. The priority, class and posting time must then
  // come out as null, not as 0, so that a reader can tell unknown from zero. kSetAside is spelt
  // "rejected".
  ListedRequest rejected;
  rejected.id = "stray";
  rejected.state = RequestState::kSetAside;
  rejected.reason = "element shorter than 783 bytes";
  EXPECT_EQ(json_listed_request(rejected, false),
            "{\"id\":\"stray\",\"number\":null,\"state\":\"rejected\",\"priority\":null,\"class\":null,\"posted\":null,"
            "\"command\":null,\"directory\":null,\"log\":null,\"user\":null,\"reason\":\"element shorter than 783 bytes\","
            "\"after\":null,\"after_ok\":false,\"at\":null,\"queue_held\":false}");

  // A reason is set here and must still come out as null for a running request, whereas the
  // rejected one above showed its own.
  ListedRequest running = waiting;
  running.state = RequestState::kRunning;
  running.reason = "running";
  EXPECT_NE(json_listed_request(running, false).find("\"state\":\"running\""), std::string::npos);
  EXPECT_NE(json_listed_request(running, false).find("\"reason\":null"), std::string::npos);
  running.state = RequestState::kTaken;
  EXPECT_NE(json_listed_request(running, false).find("\"state\":\"taken\""), std::string::npos);
  running.state = RequestState::kInterrupted;
  EXPECT_NE(json_listed_request(running, false).find("\"state\":\"interrupted\""), std::string::npos);
}

TEST(JsonObjects, HistoryRecordsGiveExitStatusOrSignalAsTheOutcomeHasThem) {
  HistoryRecord record;
  record.id = "fa-1-2";
  record.number = 12;
  record.priority = 5;
  record.priority_class = 2;
  record.command = "false";
  record.directory = "/srv";
  record.log_file = "/srv/job.log";
  record.started = 1750000000;
  record.duration = 65;
  record.outcome = HistoryOutcome::kExited;
  record.value = 1;
  record.poster = "ann";
  // With kExited the value is an exit status, so 1 lands in exit_status and signal stays null.
  EXPECT_EQ(json_history_record(record),
            "{\"id\":\"fa-1-2\",\"number\":12,\"priority\":5,\"class\":2,\"command\":\"false\",\"directory\":\"/srv\","
            "\"log\":\"/srv/job.log\",\"user\":\"ann\",\"started\":1750000000,\"duration\":65,\"outcome\":\"exited\","
            "\"exit_status\":1,\"signal\":null}");
  // For these outcomes the value is a signal number or nothing: kInterrupted with 15 gives signal
  // 15, but with 0 it gives null, not signal 0.
  struct {
    HistoryOutcome outcome;
    int value;
    const char* tail;
  } cases[] = {
      {HistoryOutcome::kSignal, 9, "\"outcome\":\"signal\",\"exit_status\":null,\"signal\":9}"},
      {HistoryOutcome::kInterrupted, 15, "\"outcome\":\"interrupted\",\"exit_status\":null,\"signal\":15}"},
      {HistoryOutcome::kInterrupted, 0, "\"outcome\":\"interrupted\",\"exit_status\":null,\"signal\":null}"},
      {HistoryOutcome::kNotStarted, 0, "\"outcome\":\"not_started\",\"exit_status\":null,\"signal\":null}"},
      {HistoryOutcome::kSpecial, 0, "\"outcome\":\"special\",\"exit_status\":null,\"signal\":null}"},
  };
  for (const auto& c : cases) {
    record.outcome = c.outcome;
    record.value = c.value;
    const std::string json = json_history_record(record);
    // Compares the end of the object alone, since the fields before it stay the same from round to
    // round. substr throws if the object is shorter than the expected tail.
    EXPECT_EQ(json.substr(json.size() - std::strlen(c.tail)), c.tail) << json;
  }
  // -1 is the mark for an unknown start or duration, and it must not reach the reader as a number.
  record.started = -1;
  record.duration = -1;
  EXPECT_NE(json_history_record(record).find("\"started\":null,\"duration\":null"), std::string::npos);
}

}  // namespace

}  // namespace vorn::client
