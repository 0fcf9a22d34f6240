/*
 * Checks what becomes of queued requests when the server that took them is gone. The tests build
 * the leftover state by hand, posting requests and moving their elements between spool areas, in
 * some cases appending a history record too. Recovery then runs either through direct calls,
 * requeueing first and keeping aside second, or by opening a queue service on the same spool. Each
 * test compares what recovery leaves behind: the names in the areas, the notices and the history.
 * The area an element was left in, together with any record of its id, decides its fate.
 */
#include "queue/spool/spool_recovery.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue/spool/history_file.h"
#include "queue/spool/spool.h"
#include "queue/spool/spool_listing.h"
#include "queue/spool/spool_move.h"
#include "queue/spool/spool_queue.h"
#include "scratch_spool.h"

namespace vorn::queue {

namespace {

using SpoolRecoveryTest = ScratchQueueTest;

TEST_F(SpoolRecoveryTest, RecoveryRequeuesWhatWasTakenAndKeepsAsideWhatHadStarted) {
  std::string taken = post(queue_, "echo not yet", 3);
  std::string started = post(queue_, "echo running");
  std::string waiting = post(queue_, "echo waiting");
  ASSERT_TRUE(move_element(queue_, taken, SpoolArea::kWaiting, SpoolArea::kTaken).ok());
  ASSERT_TRUE(move_element(queue_, started, SpoolArea::kWaiting, SpoolArea::kTaken).ok());
  ASSERT_TRUE(move_element(queue_, started, SpoolArea::kTaken, SpoolArea::kStarted).ok());

  std::vector<QueueNotice> notices;
  // Both calls append to the same vector, so their order fixes the order of the notices checked
  // below: the requeued request at index 0, the interrupted one at index 1.
  ASSERT_TRUE(requeue_taken(queue_, &notices).ok());
  ASSERT_TRUE(keep_started_aside(queue_, &notices).ok());
  std::vector<std::string> expected_waiting = {taken, waiting};
  // The vectors are compared position by position, and the two requests were posted with different
  // arguments, so the expected names are sorted rather than listed in posting order.
  std::sort(expected_waiting.begin(), expected_waiting.end());
  EXPECT_EQ(names_in(area(SpoolArea::kWaiting)), expected_waiting);
  EXPECT_TRUE(names_in(area(SpoolArea::kTaken)).empty());
  EXPECT_TRUE(names_in(area(SpoolArea::kStarted)).empty());
  // The command starts at offset 4 of the element file, and "echo running" is 12 characters long,
  // hence substr(4, 12). The element sits in a directory named after the request, so its contents
  // must survive the move aside.
  EXPECT_EQ(file_text(area(SpoolArea::kInterrupted) + "/" + started + "/element").substr(4, 12), "echo running");

  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].kind, QueueNotice::Kind::kRequeued);
  EXPECT_EQ(notices[0].id, taken);
  EXPECT_EQ(notices[1].kind, QueueNotice::Kind::kInterrupted);
  EXPECT_EQ(notices[1].id, started);
  for (const QueueNotice& notice : notices) {
    // A notice must name its request and fit on one line of at most 79 characters.
    EXPECT_NE(notice.text.find(notice.id), std::string::npos) << notice.text;
    EXPECT_EQ(notice.text.find('\n'), std::string::npos) << notice.text;
    EXPECT_LE(notice.text.size(), 79u) << notice.text;
  }
}

TEST_F(SpoolRecoveryTest, AMovedRequestIsRecoveredUnderItsMovedNameAndToldAndRecordedByItsId) {
  const std::string running = post(queue_, "echo running", 1);
  const std::string taken = post(queue_, "echo taken", 1);
  Status status;
  ASSERT_EQ(move_request(queue_, running, 7, &status), MoveResult::kMoved);
  ASSERT_EQ(move_request(queue_, taken, 6, &status), MoveResult::kMoved);
  // The moves gave priorities 7 and 6, and the higher one is expected first in the listing, so
  // index 0 is the running request. The two id checks below confirm this before the names are
  // used.
  const std::string running_name = names_in(area(SpoolArea::kWaiting))[0];
  const std::string taken_name = names_in(area(SpoolArea::kWaiting))[1];
  EXPECT_EQ(request_id_of(running_name), running);
  EXPECT_EQ(request_id_of(taken_name), taken);
  // From here the elements are addressed by their new names, while notices and records are
  // expected to carry the original ids.
  ASSERT_TRUE(move_element(queue_, running_name, SpoolArea::kWaiting, SpoolArea::kTaken).ok());
  ASSERT_TRUE(move_element(queue_, running_name, SpoolArea::kTaken, SpoolArea::kStarted).ok());
  ASSERT_TRUE(move_element(queue_, taken_name, SpoolArea::kWaiting, SpoolArea::kTaken).ok());

  std::vector<QueueNotice> notices;
  ASSERT_TRUE(requeue_taken(queue_, &notices).ok());
  ASSERT_TRUE(keep_started_aside(queue_, &notices).ok());
  // Requeueing keeps the name that the priority move produced; going back to the posted name would
  // undo that move.
  EXPECT_EQ(names_in(area(SpoolArea::kWaiting)), std::vector<std::string>{taken_name});
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].id, taken);
  EXPECT_EQ(notices[1].id, running);
  HistoryReading reading;
  ASSERT_TRUE(read_history(queue_, 10, &reading).ok());
  ASSERT_EQ(reading.records.size(), 1u);
  EXPECT_EQ(reading.records[0].id, running);
  // The record holds 7, the priority after the move, not the 1 it was posted with.
  EXPECT_EQ(reading.records[0].priority, 7);
  QueueListing listing;
  ASSERT_TRUE(list_queue(queue_, &listing).ok());
  ASSERT_EQ(listing.interrupted.size(), 1u);
  EXPECT_EQ(listing.interrupted[0].id, running);

  // Recorded once: a second recovery finds the record by the id.
  notices.clear();
  // The request is still among the interrupted ones, as the listing just showed, so the silence
  // comes from its record and not from a missing element.
  ASSERT_TRUE(tell_of_interrupted(queue_, &notices).ok());
  EXPECT_TRUE(notices.empty());
}

TEST_F(SpoolRecoveryTest, WhatWasRunningIsRecordedInTheHistoryAsInterrupted) {
  const std::string id = post(queue_, "long job");
  ASSERT_TRUE(move_element(queue_, id, SpoolArea::kWaiting, SpoolArea::kTaken).ok());
  ASSERT_TRUE(move_element(queue_, id, SpoolArea::kTaken, SpoolArea::kStarted).ok());
  // Read right after the move into kStarted, as the reference for the start time in the record.
  const int64_t moved = time(nullptr);
  const std::string requeued = post(queue_, "not started yet");
  ASSERT_TRUE(move_element(queue_, requeued, SpoolArea::kWaiting, SpoolArea::kTaken).ok());

  std::vector<QueueNotice> notices;
  ASSERT_TRUE(requeue_taken(queue_, &notices).ok());
  ASSERT_TRUE(keep_started_aside(queue_, &notices).ok());
  HistoryReading reading;
  ASSERT_TRUE(read_history(queue_, 10, &reading).ok());
  ASSERT_EQ(reading.records.size(), 1u);  // only the one that had started
  const HistoryRecord& record = reading.records[0];
  EXPECT_EQ(record.id, id);
  EXPECT_EQ(record.outcome, HistoryOutcome::kInterrupted);
  EXPECT_EQ(record.value, 0);
  EXPECT_EQ(record.command, "long job");
  EXPECT_EQ(record.directory, "/tmp");
  // time() counts whole seconds: a move at 100.9 and a reading at 101.0 already differ by 1, so a
  // tolerance of 2 keeps the check steady.
  EXPECT_NEAR(static_cast<double>(record.started), static_cast<double>(moved), 2.0);
  // No end of the job was seen, so the duration is -1, which cannot be mistaken for a job that
  // took 0 seconds.
  EXPECT_EQ(record.duration, -1);
}

const std::string kQueueName = queue_name_for_number(1);

// Sets just the id and the outcome and leaves the other fields at their defaults, so recovery has
// to recognise the request from these two.
HistoryRecord record_of(const std::string& id, HistoryOutcome outcome) {
  HistoryRecord record;
  record.id = id;
  record.outcome = outcome;
  return record;
}

// Opens the queue as a server does, reads once, and closes it again; the
// notices of the opening. Returns the command read, "" when none.
std::string open_read_and_close(const ScratchSpool& spool, std::vector<QueueNotice>* opening) {
  SpoolQueueService queue(spool.path(), StopWatch{});
  // EXPECT rather than ASSERT throughout this helper, because the ASSERT macros return without a
  // value and cannot be used in a function that returns a string.
  EXPECT_EQ(queue.DosCreateQueue(kQueueName.c_str()), kNoError);
  *opening = queue.take_notices();
  JobRequest* element = nullptr;
  uint8_t priority = 0;
  std::string command;
  // On any other result the command stays empty and the element is neither read nor freed.
  if (queue.DosReadQueue(&element, &priority, false) == kNoError) {
    // Copied into a string before DosFreeMem gives the element back.
    command = element->command;
    EXPECT_EQ(queue.DosFreeMem(element), kNoError);
  }
  // The opening notices were already taken above, so anything found here would come from the read.
  EXPECT_TRUE(queue.take_notices().empty());
  EXPECT_EQ(queue.DosCloseQueue(), kNoError);
  return command;
}

// A failed read is reported but still returns, so callers assert the size before they index the
// result.
std::vector<HistoryRecord> history_of(const std::string& queue_directory) {
  HistoryReading reading;
  EXPECT_TRUE(read_history(queue_directory, 100, &reading).ok());
  return reading.records;
}

// Each state a server killed during its recovery (or after recording a
// stopped job) can leave: the next server tells of the request and records
// it once; the one after it says and records nothing more.
TEST(SpoolRecoveryAfterDeath, AnInterruptedRequestIsToldAndRecordedOnceHoweverItsServersDied) {
  // The flags cover the four combinations. With {true, false} the element lies in kInterrupted and
  // the history is empty; with {false, true} it is still in kStarted though its record exists.
  const struct {
    const char* left;
    bool moved_aside;
    bool recorded;
  } cases[] = {
      {"aside, not recorded", true, false},
      {"aside and recorded, not marked", true, true},
      {"recorded, not yet moved aside", false, true},
      {"started, nothing more", false, false},
  };
  for (const auto& c : cases) {
    ScratchSpool spool;
    const std::string queue = spool.queue_directory();
    const std::string id = post(queue, "echo was running");
    ASSERT_TRUE(move_element(queue, id, SpoolArea::kWaiting, SpoolArea::kStarted).ok());
    if (c.recorded) {
      ASSERT_TRUE(append_history(queue, record_of(id, HistoryOutcome::kInterrupted)).ok());
    }
    if (c.moved_aside) {
      ASSERT_TRUE(set_element_aside(queue, id, SpoolArea::kStarted, SpoolArea::kInterrupted, "died").ok());
    }

    std::vector<QueueNotice> opening;
    // The sole request was interrupted, so nothing may be waiting; a command here would mean it
    // was about to run a second time.
    EXPECT_EQ(open_read_and_close(spool, &opening), "") << c.left;
    ASSERT_EQ(opening.size(), 1u) << c.left;
    EXPECT_EQ(opening[0].kind, QueueNotice::Kind::kInterrupted) << c.left;
    EXPECT_EQ(opening[0].id, id) << c.left;
    std::vector<HistoryRecord> history = history_of(queue);
    // One record in each case: the one appended above where `recorded` is set, otherwise the one
    // written during the opening.
    ASSERT_EQ(history.size(), 1u) << c.left;
    EXPECT_EQ(history[0].id, id) << c.left;
    EXPECT_EQ(history[0].outcome, HistoryOutcome::kInterrupted) << c.left;
    EXPECT_EQ(names_in(area_path(queue, SpoolArea::kInterrupted)), std::vector<std::string>{id}) << c.left;

    // The helper assigns to `opening`, which drops the notices of the first server, so no clear is
    // needed.
    EXPECT_EQ(open_read_and_close(spool, &opening), "") << c.left;
    EXPECT_TRUE(opening.empty()) << c.left << ": " << (opening.empty() ? "" : opening[0].text);
    EXPECT_EQ(history_of(queue).size(), 1u) << c.left;
  }
}

// A server killed after recording a request but before releasing it: the
// next one removes it, neither running it again nor recording it twice.
TEST(SpoolRecoveryAfterDeath, ARequestTheHistoryHoldsAsFinishedIsRemovedNotRunOrRecordedAgain) {
  // Both areas matter: without a look at the history, an element in kTaken would be requeued and
  // one in kStarted kept aside as interrupted.
  const struct {
    SpoolArea left_in;
    HistoryOutcome outcome;
  } cases[] = {
      {SpoolArea::kStarted, HistoryOutcome::kExited},
      {SpoolArea::kStarted, HistoryOutcome::kNoDirectory},
      {SpoolArea::kTaken, HistoryOutcome::kSpecial},
      {SpoolArea::kTaken, HistoryOutcome::kWrongVersion},
  };
  for (const auto& c : cases) {
    const std::string what = history_outcome_name(c.outcome);
    ScratchSpool spool;
    const std::string queue = spool.queue_directory();
    const std::string id = post(queue, "echo finished");
    // A second request that must still be served, showing that the finished one is dropped without
    // holding up the queue.
    post(queue, "echo next");
    ASSERT_TRUE(move_element(queue, id, SpoolArea::kWaiting, c.left_in).ok());
    ASSERT_TRUE(append_history(queue, record_of(id, c.outcome)).ok());

    std::vector<QueueNotice> opening;
    EXPECT_EQ(open_read_and_close(spool, &opening), "echo next") << what;
    ASSERT_EQ(opening.size(), 1u) << what;
    EXPECT_EQ(opening[0].kind, QueueNotice::Kind::kRemoved) << what;
    EXPECT_EQ(opening[0].id, id) << what;
    EXPECT_NE(opening[0].text.find(id), std::string::npos) << opening[0].text;
    // Still the record appended above; neither the removal nor reading "echo next" adds another.
    EXPECT_EQ(history_of(queue).size(), 1u) << what;
    // Two requests were posted: recovery removed the first, and the second was read and freed, so
    // none of these areas may hold a name.
    for (SpoolArea a : {SpoolArea::kWaiting, SpoolArea::kTaken, SpoolArea::kStarted,
                        SpoolArea::kInterrupted, SpoolArea::kSetAside}) {
      EXPECT_TRUE(names_in(area_path(queue, a)).empty()) << what;
    }
  }
}

}  // namespace

}  // namespace vorn::queue
