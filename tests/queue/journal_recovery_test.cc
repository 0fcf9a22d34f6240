// A starting server and the journal of posts its socket answered: a post
// whose file (or notes) a crash lost or damaged comes back, once; one that left the
// queue (cancelled, finished) stays gone, and a moved one is found under
// its new name.
#include "queue/spool/journal_recovery.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faulty_file_system.h"
#include "queue/spool/history_file.h"
#include "queue/spool/post_journal.h"
#include "queue/spool/request_notes.h"
#include "queue/spool/spool_cancel.h"
#include "queue/spool/spool_move.h"
#include "queue/spool/spool_post.h"
#include "queue/spool/spool_queue.h"
#include "scratch_spool.h"
#include "support/service_calls.h"

namespace vorn::queue {

namespace {

class JournalRecoveryTest : public ScratchQueueTest {
 protected:
  // Posts a file and journals it as the server's socket would have.
  std::string journalled_post(const std::string& command) {
    const PostOutcome outcome = post_request(queue_, make_request(command), 5);
    EXPECT_TRUE(outcome.status.ok()) << outcome.status.message;
    JournalRecord record;
    record.element = make_request(command);
    record.name = outcome.id;
    record.number = outcome.number;
    record.poster = geteuid();
    records_.push_back(record);
    return outcome.id;
  }

  void write_journal() {
    PostJournal journal(real_file_system());
    ASSERT_TRUE(journal.open(queue_).ok());
    ASSERT_TRUE(journal.append(&records_).ok());
  }

  // What a power cut leaves of a post whose files were never flushed.
  void lose(const std::string& id) {
    const RequestNotes notes = read_request_notes(queue_, id, real_file_system());
    std::filesystem::remove(area(SpoolArea::kWaiting) + "/" + id);
    std::filesystem::remove(queue_ + "/notes/" + id);
    std::filesystem::remove(queue_ + "/numbers/" + std::to_string(notes.number));
  }

  // Opens the queue as a starting server, calls after_open, and takes all it
  // can; the texts of the opening's notices go to *told.
  std::vector<std::string> serve(std::vector<std::string>* told, const std::function<void()>& after_open = [] {}) {
    SpoolQueueService service(spool_.path(), StopWatch{});
    EXPECT_TRUE(opened(service, queue_name_for_number(1)));
    for (const QueueNotice& notice : service.take_notices()) told->push_back(notice.text);
    after_open();
    std::vector<std::string> commands;
    RequestHandle request;
    while (took(service, &request, nullptr) == TakeOutcome::kTaken) {
      commands.emplace_back(service.request(request)->command);
      EXPECT_TRUE(service.finish(request).ok());
    }
    EXPECT_TRUE(service.close().ok());
    std::sort(commands.begin(), commands.end());
    return commands;
  }

  std::vector<JournalRecord> records_;
};

TEST_F(JournalRecoveryTest, WhatACrashTookComesBackOnceAndWhatLeftTheQueueStaysGone) {
  const std::string lost = journalled_post("echo lost");
  const std::string damaged = journalled_post("echo damaged");
  journalled_post("echo kept");
  const std::string moved = journalled_post("echo moved");
  const std::string cancelled = journalled_post("echo cancelled");
  const std::string finished = journalled_post("echo finished");
  write_journal();
  const uint64_t lost_number = records_[0].number;
  const uint64_t kept_number = records_[2].number;
  lose(lost);
  std::filesystem::remove(queue_ + "/notes/" + records_[2].name);
  std::ofstream(area(SpoolArea::kWaiting) + "/" + damaged, std::ios::trunc).flush();
  Status status;
  ASSERT_EQ(move_request(queue_, moved, 9, &status), MoveResult::kMoved) << status.message;
  ASSERT_EQ(cancel_request(queue_, cancelled, &status), CancelResult::kCancelled) << status.message;
  HistoryRecord record;
  record.id = finished;
  record.outcome = HistoryOutcome::kExited;
  ASSERT_TRUE(append_history(queue_, record).ok());
  lose(finished);

  std::vector<std::string> told;
  const auto numbered = [&] {
    EXPECT_EQ(id_of_number(queue_, lost_number, real_file_system()), lost);
    EXPECT_EQ(read_request_notes(queue_, records_[2].name, real_file_system()).number, kept_number);
  };
  EXPECT_EQ(serve(&told, numbered),
            (std::vector<std::string>{"echo damaged", "echo kept", "echo lost", "echo moved"}));
  EXPECT_EQ(told, (std::vector<std::string>{
                      "Put " + lost + " back from the journal of posts: a crash had lost its file",
                      "Wrote " + damaged + " again from the journal of posts: a crash had damaged its file"}));

  // The journal was checkpointed: a second start brings nothing back.
  told.clear();
  EXPECT_TRUE(serve(&told).empty());
  EXPECT_TRUE(told.empty()) << told.front();
}

// A post journalled as started had its start on the disk: whatever a power
// cut left of its files (its take's renames, or the file itself), the next
// server keeps it aside as interrupted and never runs it.
TEST_F(JournalRecoveryTest, APostJournalledAsStartedIsKeptAsideWhereverTheCrashLeftIt) {
  const std::string waiting = journalled_post("echo waiting");
  const std::string taken = journalled_post("echo taken");
  const std::string lost = journalled_post("echo lost");
  journalled_post("echo not started");
  for (std::size_t i = 0; i < 3; ++i) records_[i].started = true;
  write_journal();
  std::filesystem::rename(area(SpoolArea::kWaiting) + "/" + taken, area(SpoolArea::kTaken) + "/" + taken);
  lose(lost);

  std::vector<std::string> told;
  EXPECT_EQ(serve(&told), std::vector<std::string>{"echo not started"});
  for (const std::string& id : {waiting, taken, lost}) {
    const std::string kept = "Kept " + id + " aside: it was running when its server stopped";
    EXPECT_EQ(std::count(told.begin(), told.end(), kept), 1) << id;
  }
}

// A journal the server cannot open costs the socket alone: the queue opens,
// says why, and posters post their own files.
TEST_F(JournalRecoveryTest, AJournalThatCannotBeOpenedLeavesPostersToTheirFiles) {
  FaultyFileSystem fs;
  fs.fail_calls_on(FaultyFileSystem::Call::kOpen, "journal", ENOSPC);
  SpoolQueueService service(spool_.path(), StopWatch{}, SpoolQueueService::kDefaultWindow, fs);
  ASSERT_TRUE(opened(service, queue_name_for_number(1)));
  std::vector<std::string> told;
  for (const QueueNotice& notice : service.take_notices()) told.push_back(notice.text);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_NE(told[0].find("cannot open"), std::string::npos) << told[0];
  EXPECT_NE(told[0].find("/journal"), std::string::npos) << told[0];
  EXPECT_NE(told[1].find("posters post their own files"), std::string::npos) << told[1];
  EXPECT_FALSE(std::filesystem::exists(queue_ + "/post.sock"));
  EXPECT_TRUE(service.close().ok());
}

}  // namespace

}  // namespace vorn::queue
