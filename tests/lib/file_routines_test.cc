/*
 * Exercises file stamps, existence checks and copying against real files in a scratch directory,
 * with the zone held at UTC+1. Stamps are packed local times in steps of two seconds, so the tests
 * give files exact modification times and compare what comes back. In the results, 0 means no
 * matching file and -1 a file whose time has no valid stamp. Copies return the byte count, or -1
 * on failure, and the conditional copy returns -2 when it has nothing to do.
 */
#include "lib/file_routines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "support/scoped_time_zone.h"
#include "support/scratch_directory.h"

namespace vorn::lib {

namespace {

constexpr CalendarTime k14Oct1993At1405 = 750603930;  // 14 Oct 1993 14:05:30 CET

// The date word holds the years since 1980 in its top 7 bits, then 4 bits of month and 5 of day;
// the time word holds 5 bits of hour, 6 of minute and 5 of half seconds. So 0x1B4E is 13, 10, 14,
// or 14 Oct 1993, and 0x70AF is 14, 5, 15, or 14:05:30. Values too high for the clock or the month
// are refused, but a day or month of 0 rolls back.
TEST(UnpackFileStamp, ChecksTheFieldsAndConvertsLocalTime) {
  ScopedTimeZone zone("CET-1");
  struct {
    uint16_t date_word;
    uint16_t time_word;
    CalendarTime expected;
  } cases[] = {
      {0x1B4E, 0x70AF, k14Oct1993At1405},
      {0x1B4E, 0xBF7D, cet(1993, 10, 14, 23, 59, 58)},
      {0x1B4E, 0xC000, -1},  // hour 24
      {0x1B4E, 0x001E, -1},  // 60 seconds
      {0x1B4E, 0x0780, -1},  // minute 60
      {0x1BAE, 0x70AF, -1},  // month 13
      {0x0021, 0x0000, cet(1980, 1, 1, 0, 0, 0)},
      {0x1B40, 0x0000, cet(1993, 9, 30, 0, 0, 0)},  // day 0: the last of the month before
      {0x1A0E, 0x0000, cet(1992, 12, 14, 0, 0, 0)},  // month 0: December of the year before
      {0x1A9F, 0x0000, cet(1993, 5, 1, 0, 0, 0)},    // 31 April
      {0x7421, 0x0000, cet(2038, 1, 1, 0, 0, 0)},  // 2038 still begins inside 32 bits
      {0x7621, 0x0000, -1},                         // 2039 is past them
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unpack_file_stamp(c.date_word, c.time_word), c.expected)
        << std::hex << c.date_word << " " << c.time_word;
  }
}

// UTIME_OMIT leaves the access time as it is. A failed ASSERT returns from this helper only, so
// the calling test carries on.
void set_modified_time(const std::string& file, std::time_t seconds, long nanoseconds = 0) {
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// ASSERT macros need a function returning void, hence EXPECT here; after a failed stat the zeroed
// struct gives time 0.
timespec modified_time_of(const std::string& file) {
  struct stat info {};
  EXPECT_EQ(stat(file.c_str(), &info), 0) << file;
  return info.st_mtim;
}

class FileRoutines : public testing::Test {
 protected:
  // The stamp must be set after the write, because writing sets the modification time to now.
  std::string file(const std::string& name, const std::string& content, CalendarTime stamp) {
    const std::string path = scratch_.write(name, content);
    set_modified_time(path, stamp);
    return path;
  }

  ScratchDirectory scratch_{"file_routines_test"};
  ScopedTimeZone zone_{"CET-1"};
};

TEST_F(FileRoutines, ModifiedTimeIsTheStampOfTheFirstMatch) {
  // The odd second 31 cannot be held in a two-second stamp: it reads back as 30, hence the
  // odd_second - 1 in the table.
  const CalendarTime odd_second = cet(2026, 6, 1, 12, 0, 31);
  file("notes.v2.txt", "n", odd_second);
  file(".hidden", "h", k14Oct1993At1405);
  file("[x].cfg", "b", k14Oct1993At1405 + 2);
  file("ancient", "a", cet(1975, 1, 1, 0, 0, 0));
  // The directory and the pipe both fit "*.txt", so that pattern gives the right time only if
  // everything but regular files is skipped.
  std::filesystem::create_directories(scratch_ / "dir.txt");
  std::filesystem::create_directories(scratch_ / "only_dir");
  ASSERT_EQ(mkfifo((scratch_ / "pipe.txt").c_str(), 0600), 0);
  struct {
    std::string name;
    CalendarTime expected;
  } cases[] = {
      {scratch_ / "notes.v2.txt", odd_second - 1},  // two-second resolution
      {scratch_ / "*.txt", odd_second - 1},         // not the directory, not the pipe
      {scratch_ / "notes.??.txt", odd_second - 1},
      {scratch_ / "*v2*", odd_second - 1},
      {scratch_ / "*hidden", k14Oct1993At1405},     // dot files match
      {scratch_ / ".h*", k14Oct1993At1405},
      {scratch_ / "[x]*", k14Oct1993At1405 + 2},    // only '*' and '?' are wildcards
      {scratch_ / "[x].cfg", k14Oct1993At1405 + 2},
      {scratch_ / "x*", 0},
      {scratch_ / "ancient", -1},                   // before 1980: no stamp for it
      {scratch_ / "missing", 0},
      {scratch_ / "only_dir", 0},
      {scratch_ / "only_*", 0},
      {scratch_ / "pipe.txt", 0},
      {scratch_ / "no_such_dir/*", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_modified_time(c.name.c_str()), c.expected) << c.name;
    // Existence follows from any time other than 0, so "ancient" counts as present although its
    // time is -1.
    EXPECT_EQ(file_exists(c.name.c_str()), c.expected == 0 ? 0 : 1) << c.name;
  }
}

TEST_F(FileRoutines, SearchesTheCurrentDirectoryForBareNames) {
  const std::filesystem::path old_directory = std::filesystem::current_path();
  // The current directory belongs to the whole process. The checks below are EXPECTs, which do not
  // leave the test, so the old directory is put back even after a failed one.
  std::filesystem::current_path(scratch_.path());
  file("here.log", "x", k14Oct1993At1405);
  EXPECT_EQ(file_modified_time("*.log"), k14Oct1993At1405);
  EXPECT_EQ(file_exists("here.lo?"), 1);
  std::filesystem::current_path(old_directory);
}

TEST_F(FileRoutines, StampsReadBackInSummerTime) {
  // This zone lies over the fixture's and ends first, so the settings are undone in reverse order.
  // Applying summer time in only one direction would shift the result by an hour.
  ScopedTimeZone summer("CET-1CEST,M3.5.0,M10.5.0/3");
  const std::string path = file("summer", "s", 1782734400);  // 29 Jun 2026 14:00 CEST
  EXPECT_EQ(file_modified_time(path.c_str()), 1782734400);
}

std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The i / 251 term keeps blocks from looking alike. With i * 7 alone the bytes would repeat
  // every 256; with it, byte 0 is 0 but byte 16384 is 65, so a repeated or swapped block shows up.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

TEST_F(FileRoutines, CopiesEveryByteOnceAcrossBlockBoundaries) {
  for (std::size_t size : {0u, 1u, 16383u, 16384u, 16385u, 40000u}) {
    const std::string content = pattern_bytes(size);
    const std::string source = file("source", content, k14Oct1993At1405);
    // The old destination is longer than every source, so a copy that failed to cut it would leave
    // a tail of 'o' bytes.
    const std::string destination = scratch_.write("destination", std::string(50000, 'o'));
    EXPECT_EQ(copy_file(destination.c_str(), source.c_str(), 0), static_cast<int32_t>(size));
    EXPECT_TRUE(ScratchDirectory::read(destination) == content) << size;
  }
  // The last round left 40000 bytes in this file. A device as destination must still report the
  // full count.
  const std::string source = scratch_ / "source";
  EXPECT_EQ(copy_file("/dev/null", source.c_str(), 0), 40000);
}

TEST_F(FileRoutines, CopyCarriesTheStampOverOnlyWhenAsked) {
  const std::string source = scratch_.write("source", "data");
  // An odd second with a fraction proves that the copy carries the exact file time, not the
  // two-second stamp.
  set_modified_time(source, k14Oct1993At1405 + 1, 123456789);
  const std::string stamped = scratch_ / "stamped";
  const std::string plain = scratch_ / "plain";
  ASSERT_EQ(copy_file(stamped.c_str(), source.c_str(), 1), 4);
  ASSERT_EQ(copy_file(plain.c_str(), source.c_str(), 0), 4);
  EXPECT_EQ(modified_time_of(stamped).tv_sec, k14Oct1993At1405 + 1);
  EXPECT_EQ(modified_time_of(stamped).tv_nsec, 123456789);
  EXPECT_GT(modified_time_of(plain).tv_sec, k14Oct1993At1405 + 1);
}

TEST_F(FileRoutines, FailedCopiesLeaveTheDestinationAlone) {
  const std::string source = file("source", "new content", k14Oct1993At1405);
  const std::string hard_link = scratch_ / "hard_link";
  const std::string symbolic_link = scratch_ / "symbolic_link";
  std::filesystem::create_hard_link(source, hard_link);
  std::filesystem::create_symlink(source, symbolic_link);
  std::filesystem::create_directories(scratch_ / "a_directory");
  struct {
    std::string destination;
    std::string source;
  } cases[] = {
      {scratch_ / "kept", scratch_ / "missing"},
      {scratch_ / "kept", scratch_ / "a_directory"},
      {source, source},  // one file under both names
      {hard_link, source},
      {symbolic_link, source},
      {source, hard_link},
  };
  // The flag asks for the stamp too, so a failure must change neither the content nor the time of
  // "kept". The source is read back because opening it for writing under its second name would
  // empty it before the first read.
  for (const auto& c : cases) {
    const std::string kept = file("kept", "old content", k14Oct1993At1405);
    EXPECT_EQ(copy_file(c.destination.c_str(), c.source.c_str(), 1), -1) << c.destination << " <- " << c.source;
    EXPECT_EQ(ScratchDirectory::read(kept), "old content");
    EXPECT_EQ(ScratchDirectory::read(source), "new content");
    EXPECT_EQ(modified_time_of(kept).tv_sec, k14Oct1993At1405);
  }
  const std::string no_directory = scratch_ / "no_such_dir/copy";
  EXPECT_EQ(copy_file(no_directory.c_str(), source.c_str(), 0), -1);
}

TEST_F(FileRoutines, CopyReportsReadAndWriteErrors) {
  const std::string source = file("source", pattern_bytes(20000), k14Oct1993At1405);
  const std::string destination = scratch_ / "destination";
  // Linux opens /dev/full for writing but fails each write as if the disk were full.
  EXPECT_EQ(copy_file("/dev/full", source.c_str(), 0), -1);
  EXPECT_EQ(copy_file(destination.c_str(), "/proc/self/mem", 0), -1);  // reading it fails at once
}

TEST_F(FileRoutines, CopyIfNewerComparesTheStamps) {
  const CalendarTime older = k14Oct1993At1405;
  const CalendarTime newer = k14Oct1993At1405 + 60;
  const CalendarTime ancient = cet(1975, 1, 1, 0, 0, 0);  // its stamp is not valid: time -1
  // The same 0 that file_modified_time gives for a missing file, here telling the loop not to
  // create one.
  constexpr CalendarTime kMissing = 0;
  struct {
    CalendarTime destination_time;
    CalendarTime source_time;
    int32_t expected;
  } cases[] = {
      {kMissing, newer, 7},
      {older, newer, 7},
      {ancient, newer, 7},
      {newer, newer, -2},
      {newer + 1, newer, -2},  // one second apart is one stamp
      {newer, older, -2},
      {older, kMissing, -2},
      {ancient, kMissing, -1},  // tried, and the missing source fails it
  };
  // The copy runs only if the destination's time is below the source's. A missing destination
  // counts as 0 and is always older than a real stamp; an ancient one counts as -1, which is below
  // even the 0 of a missing source, so that copy is tried and fails. The expected 7 is the length
  // of "updated".
  for (const auto& c : cases) {
    const std::string destination = scratch_ / "destination";
    const std::string source = scratch_ / "source";
    std::filesystem::remove(destination);
    std::filesystem::remove(source);
    if (c.destination_time != kMissing) file("destination", "old", c.destination_time);
    if (c.source_time != kMissing) file("source", "updated", c.source_time);
    SCOPED_TRACE(testing::Message() << c.destination_time << " <- " << c.source_time);
    EXPECT_EQ(copy_file_if_newer(destination.c_str(), source.c_str()), c.expected);
    if (c.expected > 0) {
      EXPECT_EQ(ScratchDirectory::read(destination), "updated");
      EXPECT_EQ(copy_file_if_newer(destination.c_str(), source.c_str()), -2);  // now equal
    } else if (c.destination_time != kMissing) {
      EXPECT_EQ(ScratchDirectory::read(destination), "old");
    }
  }
}

}  // namespace

}  // namespace vorn::lib
