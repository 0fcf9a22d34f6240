#include "queue/spool/spool_recovery.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue/spool/history_file.h"
#include "queue/spool/spool.h"
#include "scratch_spool.h"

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
  ASSERT_TRUE(requeue_taken(queue_, &notices).ok());
  ASSERT_TRUE(keep_started_aside(queue_, &notices).ok());
  std::vector<std::string> expected_waiting = {taken, waiting};
  std::sort(expected_waiting.begin(), expected_waiting.end());
  EXPECT_EQ(names_in(area(SpoolArea::kWaiting)), expected_waiting);
  EXPECT_TRUE(names_in(area(SpoolArea::kTaken)).empty());
  EXPECT_TRUE(names_in(area(SpoolArea::kStarted)).empty());
  EXPECT_EQ(file_text(area(SpoolArea::kInterrupted) + "/" + started + "/element").substr(4, 12), "echo running");

  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].kind, QueueNotice::Kind::kRequeued);
  EXPECT_EQ(notices[0].id, taken);
  EXPECT_EQ(notices[1].kind, QueueNotice::Kind::kInterrupted);
  EXPECT_EQ(notices[1].id, started);
  for (const QueueNotice& notice : notices) {
    EXPECT_NE(notice.text.find(notice.id), std::string::npos) << notice.text;
    EXPECT_EQ(notice.text.find('\n'), std::string::npos) << notice.text;
    EXPECT_LE(notice.text.size(), 79u) << notice.text;
  }
}

TEST_F(SpoolRecoveryTest, WhatWasRunningIsRecordedInTheHistoryAsInterrupted) {
  const std::string id = post(queue_, "long job");
  ASSERT_TRUE(move_element(queue_, id, SpoolArea::kWaiting, SpoolArea::kTaken).ok());
  ASSERT_TRUE(move_element(queue_, id, SpoolArea::kTaken, SpoolArea::kStarted).ok());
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
  EXPECT_NEAR(static_cast<double>(record.started), static_cast<double>(moved), 2.0);
  EXPECT_EQ(record.duration, -1);
}

}  // namespace
