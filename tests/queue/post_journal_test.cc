// The journal of posts taken through the server's socket: what an append
// wrote is read back by the next open until a checkpoint covers it, a torn
// or foreign slot is no record, and the ring wraps without losing a record
// that no checkpoint covers.
#include "queue/spool/post_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faulty_file_system.h"
#include "scratch_spool.h"

namespace vorn::queue {

namespace {

class PostJournalTest : public ScratchQueueTest {
 protected:
  std::string path() const { return queue_ + "/journal"; }

  static std::vector<JournalRecord> batch(const std::string& first_command, int count) {
    std::vector<JournalRecord> records;
    for (int i = 0; i < count; ++i) {
      JournalRecord record;
      record.element = make_request(first_command + " " + std::to_string(i));
      record.name = "ff-00000000000000" + std::to_string(10 + i) + "-1000";
      record.number = 40 + static_cast<uint64_t>(i);
      record.poster = 1000 + static_cast<uid_t>(i);
      records.push_back(record);
    }
    return records;
  }

  // The commands of the records the next open reads back.
  std::vector<std::string> unchecked_commands(std::size_t slots = PostJournal::kDefaultSlots) {
    PostJournal journal(real_file_system());
    std::vector<JournalRecord> records;
    Status status = journal.open(queue_, slots);
    EXPECT_TRUE(status.ok()) << status.message;
    status = journal.read_unchecked(&records);
    EXPECT_TRUE(status.ok()) << status.message;
    std::vector<std::string> commands;
    for (const JournalRecord& record : records) commands.emplace_back(record.element.command);
    return commands;
  }

  void overwrite(off_t offset, const std::string& bytes) {
    const int fd = ::open(path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
};

TEST_F(PostJournalTest, AnAppendedBatchIsReadBackWholeUntilACheckpointCoversIt) {
  {
    PostJournal journal(real_file_system());
    ASSERT_TRUE(journal.open(queue_).ok());
    std::vector<JournalRecord> records = batch("echo", 3);
    ASSERT_TRUE(journal.append(&records).ok());
    EXPECT_EQ(records[2].sequence, 3u);
    EXPECT_TRUE(journal.has_unchecked());
  }
  EXPECT_EQ(std::filesystem::file_size(path()), (PostJournal::kDefaultSlots + 1) * PostJournal::kSlotBytes);
  PostJournal journal(real_file_system());
  ASSERT_TRUE(journal.open(queue_).ok());
  std::vector<JournalRecord> records;
  ASSERT_TRUE(journal.read_unchecked(&records).ok());
  ASSERT_EQ(records.size(), 3u);
  const JournalRecord& last = records[2];
  EXPECT_STREQ(last.element.command, "echo 2");
  EXPECT_EQ(last.name, "ff-0000000000000012-1000");
  EXPECT_EQ(last.number, 42u);
  EXPECT_EQ(last.poster, 1002u);

  ASSERT_TRUE(journal.checkpoint().ok());
  EXPECT_FALSE(journal.has_unchecked());
  // Numbers go on after a reopen: no later record hides below the checkpoint.
  std::vector<JournalRecord> more = batch("true", 1);
  ASSERT_TRUE(journal.append(&more).ok());
  EXPECT_EQ(more[0].sequence, 4u);
  journal.close();
  EXPECT_EQ(unchecked_commands(), std::vector<std::string>{"true 0"});
}

TEST_F(PostJournalTest, ATornOrMisplacedSlotIsNoRecord) {
  {
    PostJournal journal(real_file_system());
    ASSERT_TRUE(journal.open(queue_).ok());
    std::vector<JournalRecord> records = batch("echo", 3);
    ASSERT_TRUE(journal.append(&records).ok());
  }
  // The middle record torn: one byte of its element differs.
  overwrite(2 * PostJournal::kSlotBytes + 100, "X");
  EXPECT_EQ(unchecked_commands(), (std::vector<std::string>{"echo 0", "echo 2"}));
  // A whole record copied into another slot is in no place it was written.
  const std::string first = file_text(path()).substr(PostJournal::kSlotBytes, PostJournal::kSlotBytes);
  overwrite(10 * PostJournal::kSlotBytes, first);
  EXPECT_EQ(unchecked_commands(), (std::vector<std::string>{"echo 0", "echo 2"}));
}

TEST_F(PostJournalTest, AFullRingCheckpointsBeforeItOverwritesAndWrapsInOrder) {
  constexpr std::size_t kSlots = 4;
  PostJournal journal(real_file_system());
  ASSERT_TRUE(journal.open(queue_, kSlots).ok());
  std::vector<JournalRecord> first = batch("a", 3);
  ASSERT_TRUE(journal.append(&first).ok());
  // Three more do not fit beside three unchecked: the ring checkpoints, and
  // the batch runs over the ring's end into its start.
  std::vector<JournalRecord> second = batch("b", 3);
  ASSERT_TRUE(journal.append(&second).ok());
  journal.close();
  EXPECT_EQ(unchecked_commands(kSlots), (std::vector<std::string>{"b 0", "b 1", "b 2"}));
}

TEST_F(PostJournalTest, AHeaderThatFailsItsChecksumCountsAsNoCheckpoint) {
  {
    PostJournal journal(real_file_system());
    ASSERT_TRUE(journal.open(queue_).ok());
    std::vector<JournalRecord> records = batch("echo", 2);
    ASSERT_TRUE(journal.append(&records).ok());
    ASSERT_TRUE(journal.checkpoint().ok());
  }
  EXPECT_TRUE(unchecked_commands().empty());
  overwrite(24, std::string(1, '\x7f'));
  // Reading too much again is safe (a record of a request still found is
  // left alone); reading too little is not.
  EXPECT_EQ(unchecked_commands(), (std::vector<std::string>{"echo 0", "echo 1"}));
}

TEST_F(PostJournalTest, AFailedWriteSaysSoAndGivesNoNumberTwice) {
  FaultyFileSystem fs;
  PostJournal journal(fs);
  ASSERT_TRUE(journal.open(queue_).ok());
  std::vector<JournalRecord> records = batch("echo", 2);
  fs.fail_call(FaultyFileSystem::Call::kWrite, 1, EIO);
  const Status status = journal.append(&records);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message.find("cannot write " + path()), std::string::npos) << status.message;
  std::vector<JournalRecord> next = batch("true", 1);
  ASSERT_TRUE(journal.append(&next).ok());
  EXPECT_EQ(next[0].sequence, 3u);
}

}  // namespace

}  // namespace vorn::queue
