/*
 * Exercises the queue's history at two levels. Records are formatted to a line and parsed back
 * with no file involved; then a scratch queue directory is appended to and read back, with files
 * that are torn, zero-filled, oversized, shared by two processes or unfit to open. Both levels
 * build their records with one helper whose fields are fixed, so an expected record or line can be
 * rebuilt from its id alone. The file tests often damage the file directly between calls, then
 * check both the records returned and the count of damaged lines.
 */
#include "queue/spool/history_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_spool.h"
#include "support/processes.h"

namespace vorn::queue {

namespace {

namespace fs = std::filesystem;

// Apart from the id and the command the fields are constant, so calling this again with the same
// id yields an equal record to compare against. The poster holds a tab and a backslash, so even
// the plain file tests depend on escaping: written raw, that tab would split the poster into two
// fields.
HistoryRecord sample_record(const std::string& id, const std::string& command = "make all") {
  HistoryRecord record;
  record.id = id;
  record.number = 7;
  record.poster = "ann\tthe\\admin";
  record.priority = 5;
  record.priority_class = 2;
  record.command = command;
  record.directory = "/srv/build";
  record.log_file = "NUL";
  record.started = 1750000000;
  record.duration = 12;
  record.outcome = HistoryOutcome::kExited;
  record.value = 0;
  return record;
}

// Compares field by field with EXPECT, so one run shows each field that differs; the context tells
// which record of a loop it was. A field added to HistoryRecord must be added here too, or its
// loss in a round trip goes unnoticed.
void expect_same(const HistoryRecord& got, const HistoryRecord& expected, const std::string& context) {
  EXPECT_EQ(got.id, expected.id) << context;
  EXPECT_EQ(got.number, expected.number) << context;
  EXPECT_EQ(got.poster, expected.poster) << context;
  EXPECT_EQ(got.priority, expected.priority) << context;
  EXPECT_EQ(got.priority_class, expected.priority_class) << context;
  EXPECT_EQ(got.command, expected.command) << context;
  EXPECT_EQ(got.directory, expected.directory) << context;
  EXPECT_EQ(got.log_file, expected.log_file) << context;
  EXPECT_EQ(got.started, expected.started) << context;
  EXPECT_EQ(got.duration, expected.duration) << context;
  EXPECT_EQ(got.outcome, expected.outcome) << context;
  EXPECT_EQ(got.value, expected.value) << context;
}

std::string every_byte() {
  std::string bytes;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end. The result includes NUL, tab, newline, carriage return and backslash.
  for (int byte = 0; byte < 256; ++byte) bytes += static_cast<char>(byte);
  return bytes;
}

TEST(HistoryLine, EveryByteAndEveryNumberComesBackWhole) {
  std::vector<HistoryRecord> cases;
  cases.push_back(sample_record("f6-18f2d5ef6a1bcfbc-25493"));
  HistoryRecord bytes = sample_record("odd", every_byte());
  // Mixes real control bytes with text that merely looks like an escape: the four characters \x41
  // must come back as those four and not as the letter A. The last backslash stands right before
  // the field's tab, where an unescaped one would be ambiguous.
  bytes.directory = "tab\there\nnew line\\x41\\";
  bytes.log_file = "\\t literally, \r and \x7f";
  cases.push_back(bytes);
  // The extremes: empty texts, which must still take up their fields, times of -1, and the
  // smallest int. That one is spelled as a subtraction because 2147483648 does not fit an int
  // before the minus is applied.
  HistoryRecord unknown = sample_record("");
  unknown.command = unknown.directory = unknown.log_file = "";
  unknown.started = unknown.duration = -1;
  unknown.priority_class = -2147483647 - 1;
  unknown.outcome = HistoryOutcome::kInterrupted;
  unknown.value = 15;
  cases.push_back(unknown);
  for (HistoryOutcome outcome : {HistoryOutcome::kSignal, HistoryOutcome::kNotStarted, HistoryOutcome::kUnknown,
                                 HistoryOutcome::kSpecial, HistoryOutcome::kUnknownCommand,
                                 HistoryOutcome::kWrongVersion}) {
    // The outcome's name doubles as the id, so a failure message says which outcome did not
    // survive. kExited and kInterrupted are covered by the records above.
    HistoryRecord other = sample_record(history_outcome_name(outcome));
    other.outcome = outcome;
    cases.push_back(other);
  }

  for (const HistoryRecord& record : cases) {
    const std::string line = format_history_line(record);
    ASSERT_EQ(line.back(), '\n') << record.id;
    // One line, tabs only between fields: what makes it safe to split.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << record.id;
    HistoryRecord parsed;
    // The parser takes a line without its newline, so the last byte is cut off here. The view is
    // valid as long as line is.
    ASSERT_TRUE(parse_history_line(std::string_view(line).substr(0, line.size() - 1), &parsed)) << line;
    expect_same(parsed, record, record.id);
  }
}

// Pins the exact bytes, since a round trip alone would also pass if writer and parser changed
// together. The fields run: layout number, id, number, poster, priority, class, start, duration,
// outcome, value, command, directory, log file and a closing dot. The tab in the command is
// written as a backslash and a t, while quotes and spaces stay as they are.
TEST(HistoryLine, IsReadableTabSeparatedText) {
  HistoryRecord record = sample_record("f6-18f2d5ef6a1bcfbc-25493", "echo 'a\tb'");
  record.number = 42;
  record.poster = "ann";
  EXPECT_EQ(format_history_line(record),
            "3\tf6-18f2d5ef6a1bcfbc-25493\t42\tann\t5\t2\t1750000000\t12\texited\t0\t"
            "echo 'a\\tb'\t/srv/build\tNUL\t.\n");
}

TEST(HistoryLine, AnEarlierReleasesLineWithoutAPosterStillReads) {
  HistoryRecord parsed;
  // A value left from an earlier use of the record: the parser must overwrite the poster with an
  // empty one when the line has none.
  parsed.poster = "stale";
  ASSERT_TRUE(parse_history_line("2\tf6-1-2\t7\t5\t2\t1750000000\t12\texited\t3\tmake\t/srv\tNUL\t.", &parsed));
  EXPECT_EQ(parsed.number, 7u);
  EXPECT_EQ(parsed.poster, "");
  EXPECT_EQ(parsed.priority, 5);
  EXPECT_EQ(parsed.command, "make");
  // The same 13 fields under layout 3, which has 14 with the poster, must be refused and not read
  // with every later field shifted by one.
  EXPECT_FALSE(parse_history_line("3\tf6-1-2\t7\t5\t2\t1750000000\t12\texited\t3\tmake\t/srv\tNUL\t.", &parsed));
}

// Layout 1 has 12 fields, without number and poster; the missing number reads as 0. Layout 2 has
// 13, so swapping the leading digits of the two, as the last two checks do, must fail both ways.
TEST(HistoryLine, AnEarlierReleasesLineWithoutANumberStillReads) {
  HistoryRecord parsed;
  ASSERT_TRUE(parse_history_line("1\tf6-1-2\t5\t2\t1750000000\t12\texited\t3\tmake\t/srv\tNUL\t.", &parsed));
  EXPECT_EQ(parsed.id, "f6-1-2");
  EXPECT_EQ(parsed.number, 0u);
  EXPECT_EQ(parsed.priority, 5);
  EXPECT_EQ(parsed.value, 3);
  EXPECT_EQ(parsed.command, "make");
  // Each layout has its own count of fields.
  EXPECT_FALSE(parse_history_line("2\tf6-1-2\t5\t2\t1750000000\t12\texited\t3\tmake\t/srv\tNUL\t.", &parsed));
  EXPECT_FALSE(parse_history_line("1\tf6-1-2\t7\t5\t2\t1750000000\t12\texited\t3\tmake\t/srv\tNUL\t.", &parsed));
}

TEST(HistoryLine, RefusesWhatCannotHaveBeenWritten) {
  const std::string good = format_history_line(sample_record("f6-1-2"));
  // Without the newline, so the longest piece tried below lacks just the closing dot. That dot
  // matters because many cuts still look valid: a log file cut from NUL to NU is a fine text, and
  // only the missing end betrays it.
  const std::string whole = good.substr(0, good.size() - 1);
  // A crash can cut a line anywhere: no shorter piece may pass as a record.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    HistoryRecord parsed;
    EXPECT_FALSE(parse_history_line(whole.substr(0, length), &parsed)) << whole.substr(0, length);
  }
  const char* damaged[] = {
      "2\tid\t5\t2\t1\t1\texited\t0\tc\td\tl\t.",     // another layout
      "1\tid\t5\t2\t1\t1\texited\t0\tc\td\tl\t.\tx",  // a field too many
      "1\tid\t5\t2\t1\t1\texited\t0\tc\td\tl\tX",     // no closing mark
      "1\tid\t5x\t2\t1\t1\texited\t0\tc\td\tl\t.",    // not a number
      "1\tid\t+5\t2\t1\t1\texited\t0\tc\td\tl\t.",
      "1\tid\t5\t2\t99999999999999999999\t1\texited\t0\tc\td\tl\t.",
      "1\tid\t5\t2\t1\t1\tfinished\t0\tc\td\tl\t.",  // no such outcome
      "1\tid\t5\t2\t1\t1\texited\t0\tc\\q\td\tl\t.",  // no such escape
      "1\tid\t5\t2\t1\t1\texited\t0\tc\\x4\td\tl\t.",
      "1\tid\t5\t2\t1\t1\texited\t0\tc\\x41\td\tl\t.",  // printable bytes stand as they are
      "1\tid\t5\t2\t1\t1\texited\t0\tc\\\td\tl\t.",
      "1\tid\t5\t2\t1\t1\texited\t0\tc\rx\td\tl\t.",  // a raw control byte
  };
  for (const char* line : damaged) {
    HistoryRecord parsed;
    EXPECT_FALSE(parse_history_line(line, &parsed)) << line;
  }
  HistoryRecord parsed;
  EXPECT_FALSE(parse_history_line(std::string("1\tid\t5\t2\t1\t1\texited\t0\tc\0\td\tl\t.", 31), &parsed));
}

// The members are initialised in the order they are declared: spool_ must stay first, because
// queue_ is taken from it and path_ from queue_.
class HistoryFileTest : public ::testing::Test {
 protected:
  ScratchSpool spool_;
  std::string queue_ = spool_.queue_directory();
  std::string path_ = history_path(queue_);

  // Reports a failed read with EXPECT, as ASSERT cannot be used in a function that returns a
  // value. Tests that expect a refusal call read_history themselves.
  HistoryReading read(std::size_t newest = 1000000) {
    HistoryReading reading;
    Status status = read_history(queue_, newest, &reading);
    EXPECT_TRUE(status.ok()) << status.message;
    return reading;
  }
};

TEST_F(HistoryFileTest, GrowsByOneLineAndReadsBackTheNewestInOrder) {
  EXPECT_TRUE(read().records.empty());  // no file yet
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(append_history(queue_, sample_record("id" + std::to_string(i))).ok());
  std::string text = file_text(path_);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  struct stat info{};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Asking for 2 of id0 to id4 gives id3 and then id4: the newest are chosen, but they are
  // returned oldest first.
  HistoryReading newest = read(2);
  ASSERT_EQ(newest.records.size(), 2u);
  EXPECT_EQ(newest.records[0].id, "id3");
  EXPECT_EQ(newest.records[1].id, "id4");
  EXPECT_EQ(read().records.size(), 5u);
}

TEST_F(HistoryFileTest, ALineTornByACrashIsEndedAndSkipped) {
  ASSERT_TRUE(append_history(queue_, sample_record("before")).ok());
  const std::string torn = format_history_line(sample_record("torn"));
  // The last 5 bytes cut are "UL", a tab, the dot and the newline, so the file ends in the N of
  // NUL. The stream is a temporary, closed at the end of the statement, so the bytes are in the
  // file before the next read.
  std::ofstream(path_, std::ios::app | std::ios::binary) << torn.substr(0, torn.size() - 5);

  // A reader meanwhile sees the torn tail as a line still being written.
  HistoryReading meanwhile = read();
  ASSERT_EQ(meanwhile.records.size(), 1u);
  EXPECT_EQ(meanwhile.damaged, 0u);

  // The append has to end the torn line before writing its own, or "after" would be glued to the
  // fragment and both lost. Once ended, the fragment counts as damaged, which it did not while it
  // was still the tail.
  ASSERT_TRUE(append_history(queue_, sample_record("after")).ok());
  HistoryReading reading = read();
  ASSERT_EQ(reading.records.size(), 2u);
  EXPECT_EQ(reading.records[0].id, "before");
  expect_same(reading.records[1], sample_record("after"), "after");
  EXPECT_EQ(reading.damaged, 1u);
}

// A power cut can keep a file's new size and lose its bytes: zeros where
// lines were, at the end or (a later line's page reached the disk) before a
// whole line. They are no lines and no damage; what follows them is read.
TEST_F(HistoryFileTest, ZerosLeftByAPowerCutAreNoLines) {
  ASSERT_TRUE(append_history(queue_, sample_record("before")).ok());
  const std::string zeros(3035, '\0');
  std::ofstream(path_, std::ios::app | std::ios::binary) << zeros << format_history_line(sample_record("whole"))
                                                         << zeros;
  HistoryReading meanwhile = read();
  ASSERT_EQ(meanwhile.records.size(), 2u);
  EXPECT_EQ(meanwhile.records[1].id, "whole");
  EXPECT_EQ(meanwhile.damaged, 0u);

  ASSERT_TRUE(append_history(queue_, sample_record("after")).ok());
  HistoryReading reading = read();
  ASSERT_EQ(reading.records.size(), 3u);
  EXPECT_EQ(reading.records[1].id, "whole");
  // Here the append follows a run of zeros, not a newline. Comparing the whole record shows that
  // no zero ended up in its fields.
  expect_same(reading.records[2], sample_record("after"), "after");
  EXPECT_EQ(reading.damaged, 0u);
}

TEST_F(HistoryFileTest, StaysBoundedKeepingTheNewestWholeLines) {
  constexpr std::size_t kLimit = 4096;
  const std::size_t line_size = format_history_line(sample_record("id-000")).size();
  for (int i = 0; i < 150; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "id-%03d", i);
    // The file system is named just to reach the limit after it. At about 80 bytes a line, 150
    // lines come to some 12000 bytes, so the 4096-byte limit is hit more than once.
    ASSERT_TRUE(append_history(queue_, sample_record(id), real_file_system(), kLimit).ok());
    ASSERT_LE(fs::file_size(path_), kLimit) << i;
  }
  HistoryReading reading = read();
  EXPECT_EQ(reading.damaged, 0u);
  // A cut may keep about half the limit, less one line for rounding: at 80 bytes a line, 2048 / 80
  // is 25, so at least 24 records.
  ASSERT_GE(reading.records.size(), kLimit / 2 / line_size - 1);
  // The kept lines are the newest, none missing between them.
  for (std::size_t i = 0; i < reading.records.size(); ++i) {
    char id[16];
    // The expected ids count back from the last one written: with 30 records kept, the first must
    // be id-120 and the last id-149.
    std::snprintf(id, sizeof id, "id-%03zu", 150 - reading.records.size() + i);
    EXPECT_EQ(reading.records[i].id, id);
  }
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

// The server and a poster (a cancel, a discard) append at once, each
// replacing the file with its newest half now and then: no line is torn,
// and none is lost from what is kept.
TEST_F(HistoryFileTest, TwoWritersAtOnceLoseNoLineOfWhatIsKept) {
  constexpr std::size_t kLimit = 4096;
  constexpr int kEach = 300;
  std::vector<pid_t> writers;
  for (char writer : {'a', 'b'}) {
    writers.push_back(run_in_child([this, writer] {
      for (int i = 0; i < kEach; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "%c-%03d", writer, i);
        // A failure is passed on as the child's exit code, since a test assertion made in the
        // child would not be seen by the parent.
        if (!append_history(queue_, sample_record(id), real_file_system(), kLimit).ok()) return 1;
      }
      return 0;
    }));
  }
  // Waits only after both children are started; waiting inside the loop above would run the
  // writers one after the other.
  for (pid_t writer : writers) EXPECT_EQ(exit_code_of(writer), 0);
  HistoryReading reading = read();
  EXPECT_EQ(reading.damaged, 0u);
  // Each writer's kept lines follow one another.
  for (char writer : {'a', 'b'}) {
    std::vector<int> numbers;
    for (const HistoryRecord& record : reading.records) {
      if (record.id[0] == writer) numbers.push_back(std::stoi(record.id.substr(2)));
    }
    // The two writers may interleave in any way, so order is checked for each alone. Kept numbers
    // 297, 298, 299 pass; 297, 299 would mean a line was lost while the file was being replaced.
    for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << writer;
  }
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(HistoryFileTest, AnOversizedFileIsReadFromItsNewestWholeLines) {
  std::string lines;
  int count = 0;
  // Two and a half times the limit, more than the two limits' worth that a read may go back. It is
  // written directly, as append_history would have trimmed it.
  while (lines.size() < 5 * kHistoryLimit / 2) {
    lines += format_history_line(sample_record("id-" + std::to_string(count++)));
  }
  std::ofstream(path_, std::ios::binary) << lines;
  HistoryReading reading = read();
  EXPECT_EQ(reading.damaged, 0u);  // the line the window cuts is left out, not misread
  ASSERT_FALSE(reading.records.empty());
  EXPECT_EQ(reading.records.back().id, "id-" + std::to_string(count - 1));
  const std::string& first = reading.records.front().id;
  // Finds where the oldest record returned starts in the text. The tab after the id keeps id-5
  // from matching id-50. With 100 lines and id-20 first, 80 records must have come back, so none
  // is missing up to the end.
  const std::size_t first_at = lines.find(format_history_line(sample_record(first)));
  EXPECT_LE(lines.size() - first_at, 2 * kHistoryLimit);
  EXPECT_EQ(reading.records.size(), static_cast<std::size_t>(count - std::stoi(first.substr(3))));
}

TEST_F(HistoryFileTest, NeverWritesOrReadsThroughALinkOrAFifo) {
  const std::string elsewhere = spool_.path() + "/elsewhere";
  std::ofstream(elsewhere) << "keep\n";
  fs::create_symlink(elsewhere, path_);
  EXPECT_FALSE(append_history(queue_, sample_record("x")).ok());
  HistoryReading reading;
  EXPECT_FALSE(read_history(queue_, 10, &reading).ok());
  EXPECT_EQ(file_text(elsewhere), "keep\n");

  fs::remove(path_);
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  // Opening a FIFO in the ordinary way waits for the other end, and nobody opens it here. The
  // append below faces the same wait from the writing side.
  Status status = read_history(queue_, 10, &reading);  // must not hang
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message.find(path_), std::string::npos) << status.message;
  EXPECT_FALSE(append_history(queue_, sample_record("x")).ok());
}

// The history holds the queue's command lines: one that others can write or
// own (planted there, say) is neither appended to nor read.
TEST_F(HistoryFileTest, AHistoryOthersCanWriteOrOwnIsRefused) {
  const struct {
    const char* what;
    mode_t mode;
    bool foreign_owner;
    const char* says;
  } cases[] = {
      {"writable by all", 0666, false, "can be written by other users (mode 0666)"},
      {"writable by its group", 0620, false, "can be written by other users (mode 0620)"},
      {"another user's", 0600, true, "belongs to user 65534"},
  };
  for (const auto& c : cases) {
    if (c.foreign_owner && geteuid() != 0) continue;  // needs root to make
    fs::remove(path_);
    std::ofstream(path_) << "";
    // The mode is set by chmod because the umask could take bits off a file as it is created.
    ASSERT_EQ(chmod(path_.c_str(), c.mode), 0) << c.what;
    if (c.foreign_owner) {
      // Root can open this file whatever its owner, so the refusal has to come from a check of the
      // owner and not from the kernel's permissions.
      ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0) << c.what;
    }
    const Status appended = append_history(queue_, sample_record("secret command"));
    EXPECT_EQ(appended.result, kErrorAccessDenied) << c.what;
    EXPECT_NE(appended.message.find(c.says), std::string::npos) << c.what << ": " << appended.message;
    HistoryReading reading;
    EXPECT_EQ(read_history(queue_, 10, &reading).result, kErrorAccessDenied) << c.what;
    EXPECT_EQ(file_text(path_), "") << c.what;
  }
}

}  // namespace

}  // namespace vorn::queue
