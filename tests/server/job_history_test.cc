/*
 * Drives whole servers over the fake platform and checks the history records they leave behind.
 * Each test first scripts the requests and the end its command will report, then runs the server,
 * and reads what the fakes kept only after the run has returned. A run ends when the fake queue's
 * script is used up or the fake stop signal is pending. The last test also calls set_job_outcome
 * directly, so the mapping from a job's end to a record is checked both by itself and through a
 * server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/job_history.h"
#include "server_fixture.h"

namespace vorn::server {

using lib::CalendarTime;
using queue::HistoryOutcome;
using queue::HistoryRecord;
using queue::JobRequest;
using queue::QueueNotice;
using queue::kErrorDiskFull;

namespace {

using JobHistory = ServerTest;

// Keeps the records' order, so one comparison checks their number, order and identity before a
// test indexes into them.
std::vector<std::string> ids_of(const std::vector<HistoryRecord>& records) {
  std::vector<std::string> ids;
  for (const HistoryRecord& record : records) ids.push_back(record.id);
  return ids;
}

TEST_F(JobHistory, AFinishedJobIsRecordedWithWhatItWasAndHowItEnded) {
  // The fake directory enters listed paths only; without this the job would not be run.
  fake_.directory.enterable.insert("/srv/build");
  fake_.queue.post(make_request("make all", "/srv/build", job_log_.string(), 3), 5);
  // Copied before the run because the hook below moves the clock: started must be this time and
  // not the one 65 seconds later.
  const CalendarTime taken = fake_.clock.time;
  fake_.command.during_run = [this] { fake_.clock.time += 65; };
  fake_.command.outcome = {true, 2, 0};
  EXPECT_EQ(run_logged(), 0);

  ASSERT_EQ(fake_.queue.history.size(), 1u);
  const HistoryRecord& record = fake_.queue.history[0];
  EXPECT_EQ(record.id, "id-make all");
  EXPECT_EQ(record.priority, 5);
  EXPECT_EQ(record.priority_class, 3);
  EXPECT_EQ(record.command, "make all");
  EXPECT_EQ(record.directory, "/srv/build");
  EXPECT_EQ(record.log_file, job_log_.string());
  EXPECT_EQ(record.started, taken);
  EXPECT_EQ(record.duration, 65);
  EXPECT_EQ(record.outcome, HistoryOutcome::kExited);
  EXPECT_EQ(record.value, 2);
  // The logs are as they were, the end of a failed job added: the history
  // is beside them.
  std::vector<std::string> log = log_texts(job_log_);
  EXPECT_EQ(log, (std::vector<std::string>{"QP:05 PC:T C:\"make all\" D:\"/srv/build\" ",
                                           "DONE in 65 seconds, exit 2"}));
}

TEST_F(JobHistory, AJobKilledByTheStopIsRecordedAsInterrupted) {
  fake_.queue.post(make_request("long job"), 0);
  // The stop has to be pending when the job ends by its signal. A signal with no stop pending is
  // recorded as kSignal instead.
  fake_.command.during_run = [] { FakeStopSignal::pending = true; };
  fake_.command.outcome = {true, 0, 15};
  EXPECT_EQ(run_logged(), 0);
  ASSERT_EQ(fake_.queue.history.size(), 1u);
  EXPECT_EQ(fake_.queue.history[0].outcome, HistoryOutcome::kInterrupted);
  EXPECT_EQ(fake_.queue.history[0].value, 15);
  // Never finished, so the queue still holds the request when the server ends.
  EXPECT_EQ(fake_.queue.held_commands(), std::vector<std::string>{"long job"});
}

TEST_F(JobHistory, SpecialCommandsAndForeignLayoutsAreRecordedToo) {
  fake_.queue.post(make_request("::NOP"), 1);
  fake_.queue.post(make_request("::HALT"), 2);
  JobRequest foreign = make_request("rm -rf something");
  // Only the version differs, yet the record's command stays empty. Its id and priority are still
  // there, since the queue gives them apart from the request's own fields.
  foreign.version = 2;
  fake_.queue.post(foreign, 3);
  fake_.queue.post(make_request("::STOP"), 4);
  EXPECT_EQ(run(), 0);

  const std::vector<HistoryRecord>& history = fake_.queue.history;
  ASSERT_EQ(ids_of(history),
            (std::vector<std::string>{"id-::NOP", "id-::HALT", "id-rm -rf something", "id-::STOP"}));
  EXPECT_EQ(history[0].outcome, HistoryOutcome::kSpecial);
  EXPECT_EQ(history[1].outcome, HistoryOutcome::kUnknownCommand);
  EXPECT_EQ(history[2].outcome, HistoryOutcome::kWrongVersion);
  EXPECT_EQ(history[2].priority, 3);
  EXPECT_EQ(history[2].command, "");  // another layout's bytes mean nothing here
  EXPECT_EQ(history[3].outcome, HistoryOutcome::kSpecial);
  EXPECT_EQ(history[3].command, "::STOP");
}

TEST_F(JobHistory, AHistoryThatCannotBeWrittenIsSaidAndTheServerGoesOn) {
  fake_.queue.post(make_request("first"), 0);
  fake_.queue.post(make_request("second"), 0);
  // The fault stays set for the whole run, so it meets both jobs' records: the notice is shown and
  // logged twice, while both jobs still run and are freed.
  fake_.queue.history_result = kErrorDiskFull;
  fake_.queue.fault_notices = {{QueueNotice::Kind::kFailure, "", "cannot write history: disk full"}};
  EXPECT_EQ(run_logged(), 0);
  EXPECT_EQ(fake_.command.runs.size(), 2u);
  EXPECT_EQ(fake_.queue.freed, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(fake_.console.writes_in(kAttrError),
            std::vector<std::string>(2, bar("cannot write history: disk full")));
  std::vector<std::string> log = log_texts(server_log_);
  EXPECT_EQ(std::count(log.begin(), log.end(), "cannot write history: disk full"), 2);
}

// Each way a job ends, as set_job_outcome records it and as the server's
// history then holds it.
TEST(JobOutcomeRecord, EachEndSetsOutcomeAndValue) {
  struct {
    JobOutcome ended;
    HistoryOutcome outcome;
    int value;
  } cases[] = {
      {{true, 0, 0}, HistoryOutcome::kExited, 0},
      {{true, 3, 0}, HistoryOutcome::kExited, 3},
      {{true, 0, 9}, HistoryOutcome::kSignal, 9},
      {{false, 0, 0}, HistoryOutcome::kNotStarted, 0},
      {{true, -1, 0}, HistoryOutcome::kUnknown, 0},
  };
  for (const auto& c : cases) {
    // Exit status, then signal: {true, 0, 9} is labelled "0/9". The first and fourth cases share
    // "0/0", as started is not part of the label.
    const std::string name = std::to_string(c.ended.exit_status) + "/" + std::to_string(c.ended.signal);
    HistoryRecord record;
    // A value that no case expects, so an end whose value is 0 passes only if set_job_outcome
    // writes that 0.
    record.value = 77;
    set_job_outcome(c.ended, &record);
    EXPECT_EQ(record.outcome, c.outcome) << name;
    EXPECT_EQ(record.value, c.value) << name;

    // A new platform for each case keeps its history to the one record checked below.
    FakePlatform fake;
    fake.queue.post(make_request("job"), 0);
    fake.command.outcome = c.ended;
    EXPECT_EQ(run_server_on(fake, {}), 0);
    ASSERT_EQ(fake.queue.history.size(), 1u) << name;
    EXPECT_EQ(fake.queue.history[0].outcome, c.outcome) << name;
    EXPECT_EQ(fake.queue.history[0].value, c.value) << name;
  }
}

}  // namespace

}  // namespace vorn::server
