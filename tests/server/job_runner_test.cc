#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/date_format.h"
#include "server/job_output.h"
#include "server_fixture.h"

namespace vorn::server {

using lib::format_log_time;
using queue::HistoryOutcome;
using queue::QueueNotice;
using queue::ApiResult;
using queue::kErrorDiskFull;

namespace {

using JobRunner = ServerTest;

TEST_F(JobRunner, AnnouncesLogsAndRunsInTheRequestedDirectoryAndClass) {
  fake_.directory.enterable.insert("/srv/build");
  fake_.queue.post(make_request("make all", "/srv/build", job_log_.string(), 3), 5);
  EXPECT_EQ(run_logged(), 0);

  const std::string time = format_log_time(fake_.clock.time);
  EXPECT_EQ(fake_.console.writes_in(kAttrRequest),
            (std::vector<std::string>{
                bar("TIME: " + time + "   QUEUE PRIORITY: 5   CPU PRIORITY: TIME CRITICAL"),
                bar("CMD:  \"make all\""), bar("DIR:  \"/srv/build\"")}));

  ASSERT_EQ(fake_.command.runs.size(), 1u);
  EXPECT_EQ(fake_.command.runs[0].command, "make all");
  EXPECT_EQ(fake_.command.runs[0].directory, "/srv/build");
  EXPECT_EQ(fake_.command.runs[0].priority_class, 3);
  // Back home and at the default class afterwards.
  EXPECT_EQ(fake_.directory.current, "/home/operator");
  EXPECT_EQ(fake_.priority.current_class(), 2);
  EXPECT_EQ(fake_.priority.requested, (std::vector<uint32_t>{2, 3, 2}));
  EXPECT_EQ(fake_.queue.started, std::vector<std::string>{"make all"});
  // The queue learns the job's process group, for a server after a crash.
  EXPECT_EQ(fake_.queue.job_processes,
            (std::vector<std::pair<std::string, int>>{{"make all", FakeCommand::kProcessGroup}}));

  const std::vector<std::string> expected = {"QP:05 PC:T C:\"make all\" D:\"/srv/build\" ",
                                             "DONE in 0 seconds"};
  std::vector<std::string> server_log = log_texts(server_log_);
  server_log.pop_back();  // the stop signal that ended the test's server
  EXPECT_EQ(server_log, expected);
  EXPECT_EQ(log_texts(job_log_), expected);
}

// Run anywhere else, a "rm -rf *" posted for a directory since removed
// would run in the server's home.
TEST_F(JobRunner, JobWhoseDirectoryCannotBeEnteredIsNotRun) {
  for (const char* directory : {"", "/no/such/place", "Q:\\DATA"}) {
    fake_.queue.post(make_request("rm -rf *", directory, job_log_.string()), 0);
  }
  fake_.queue.post(make_request("next job", "/work"), 0);
  EXPECT_EQ(run_logged(), 0);
  ASSERT_EQ(fake_.command.runs.size(), 1u);
  EXPECT_EQ(fake_.command.runs[0].command, "next job");
  EXPECT_EQ(fake_.console.writes_in(kAttrError), std::vector<std::string>(3, bar("ChDir error")));
  const std::vector<std::string> log = log_texts(server_log_);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(log.at(i * 3 + 1), "ChDir error") << i;
    EXPECT_EQ(log.at(i * 3 + 2), "NOT RUN: its directory cannot be entered (code 3)") << i;
  }
  EXPECT_EQ(log_texts(job_log_).at(1), "NOT RUN: its directory cannot be entered (code 3)");
  ASSERT_EQ(fake_.queue.history.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fake_.queue.history[i].outcome, HistoryOutcome::kNoDirectory) << i;
    EXPECT_EQ(fake_.queue.history[i].value, 3) << i;
  }
  EXPECT_EQ(fake_.queue.history[3].outcome, HistoryOutcome::kExited);
  EXPECT_EQ(fake_.directory.current, "/home/operator");
}

TEST_F(JobRunner, RefusedClassIsReportedShownAsUnknownAndTheDefaultIsSetAgain) {
  fake_.queue.post(make_request("job", "/work", "NUL", 9), 0);
  EXPECT_EQ(run_logged({"PRTYC=1"}), 0);
  EXPECT_EQ(fake_.console.standard_output, "DosSetPriority error: return code = 307\n");
  EXPECT_NE(fake_.console.writes_in(kAttrRequest).at(0).find("CPU PRIORITY: ???"), std::string::npos);
  EXPECT_EQ(fake_.command.runs.at(0).priority_class, 1);
  EXPECT_EQ(fake_.priority.requested, (std::vector<uint32_t>{1, 9, 1}));
  EXPECT_EQ(log_texts(server_log_).at(0), "QP:00 PC:? C:\"job\" D:\"/work\" ");
}

// The refusal ends its line, so the job's output starts on a line of its
// own; the history records the class the job ran at, not the refused one.
TEST_F(JobRunner, AClassTheSystemRefusesIsToldOnItsOwnLineAndNotRecordedAsTheJobs) {
  fake_.priority.refused = {4};
  fake_.queue.post(make_request("job", "/work", "NUL", 4), 0);
  EXPECT_EQ(run({"PRTYC=1"}), 0);
  EXPECT_EQ(fake_.console.standard_output, "DosSetPriority error: return code = 5\n");
  EXPECT_EQ(fake_.command.runs.at(0).priority_class, 1);
  ASSERT_EQ(fake_.queue.history.size(), 1u);
  EXPECT_EQ(fake_.queue.history[0].priority_class, 1);
}

TEST_F(JobRunner, AJobLearnsItsQueueAndItsRequestId) {
  fake_.queue.post(make_request("job"), 0);
  EXPECT_EQ(run({"QUEUE=12"}), 0);
  ASSERT_EQ(fake_.command.runs.size(), 1u);
  EXPECT_EQ(fake_.command.runs[0].environment,
            (JobEnvironment{"VORN_QUEUE=12", "VORN_JOB_ID=id-job"}));
}

// An unprivileged server may not take its default class 3: after an IDLE
// job it must not stay idle for the jobs that follow.
TEST_F(JobRunner, AJobsClassNeverOutlivesItWhenTheDefaultIsRefused) {
  fake_.priority.refused = {3};
  fake_.queue.post(make_request("idle job", "/work", "NUL", 1), 0);
  fake_.queue.post(make_request("default job", "/work", "NUL", 0), 0);
  EXPECT_EQ(run({"PRTYC=3"}), 0);
  ASSERT_EQ(fake_.command.runs.size(), 2u);
  EXPECT_EQ(fake_.command.runs[0].priority_class, 1);
  EXPECT_EQ(fake_.command.runs[1].priority_class, 2);  // the class the server had
  EXPECT_EQ(fake_.priority.requested, (std::vector<uint32_t>{3, 1, 3, 0}));
}

TEST_F(JobRunner, NegativeClassIsRefusedLikeAnyOther) {
  fake_.queue.post(make_request("job", "/work", "NUL", -1), 0);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(fake_.console.standard_output, "DosSetPriority error: return code = 307\n");
  EXPECT_NE(fake_.console.writes_in(kAttrRequest).at(0).find("CPU PRIORITY: ???"), std::string::npos);
}

TEST_F(JobRunner, ClassZeroRunsAtTheDefaultWithNoChangeAfter) {
  fake_.queue.post(make_request("job", "/work", "NUL", 0), 0);
  EXPECT_EQ(run({"PRTYC=4"}), 0);
  EXPECT_EQ(fake_.command.runs.at(0).priority_class, 4);
  EXPECT_EQ(fake_.priority.requested, (std::vector<uint32_t>{4, 0}));
  EXPECT_NE(fake_.console.writes_in(kAttrRequest).at(0).find("CPU PRIORITY: DEFAULT"), std::string::npos);
  EXPECT_TRUE(fake_.console.standard_output.empty());
}

TEST_F(JobRunner, DoneCountsTheRunsSecondsAndReadsTheClockAgainForTheJobLog) {
  fake_.queue.post(make_request("sleep 65", "/work", job_log_.string()), 0);
  fake_.command.during_run = [this] {
    fake_.clock.time += 65;
    fake_.clock.tick = 1;  // a second turns between the two DONE lines
  };
  EXPECT_EQ(run_logged(), 0);
  EXPECT_EQ(log_texts(server_log_).at(1), "DONE in 65 seconds");
  EXPECT_EQ(log_texts(job_log_).at(1), "DONE in 66 seconds");
}

// The system's DONE line is left as it is for a job that exited with 0;
// any other end is added to it in both logs and shown as a red line, but
// for a cancel, whose own red line has said so.
TEST_F(JobRunner, ADoneLineSaysHowAJobThatFailedEnded) {
  const struct {
    JobOutcome outcome;
    const char* done;
    std::vector<std::string> red;
  } cases[] = {
      {{true, 0, 0}, "DONE in 3 seconds", {}},
      {{true, 3, 0}, "DONE in 3 seconds, exit 3", {bar("DONE in 3 seconds, exit 3")}},
      {{true, 0, 15}, "DONE in 3 seconds, signal 15", {bar("DONE in 3 seconds, signal 15")}},
      {{false, 0, 0}, "DONE in 3 seconds, not started", {bar("DONE in 3 seconds, not started")}},
      {{true, -1, 0}, "DONE in 3 seconds, end unknown", {bar("DONE in 3 seconds, end unknown")}},
      {{true, 0, 15, true}, "DONE in 3 seconds, cancelled", {bar("CANCELLED: ended on request by signal 15")}},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    std::filesystem::remove(job_log_);
    std::filesystem::remove(server_log_);
    fake.queue.post(make_request("job", "/work", job_log_.string()), 0);
    fake.command.outcome = c.outcome;
    fake.command.during_run = [&fake] { fake.clock.time += 3; };
    EXPECT_EQ(run_server_on(fake, {"LOG=" + server_log_.string()}), 0);
    EXPECT_EQ(log_texts(job_log_).back(), c.done);
    EXPECT_EQ(log_texts(server_log_).at(c.outcome.ended_on_request ? 2 : 1), c.done);
    EXPECT_EQ(fake.console.writes_in(kAttrError), c.red) << c.done;
  }
}

TEST_F(JobRunner, ClockSetBackDuringTheRunGivesZeroSeconds) {
  fake_.queue.post(make_request("job"), 0);
  fake_.command.during_run = [this] { fake_.clock.time -= 3600; };
  EXPECT_EQ(run_logged(), 0);
  EXPECT_EQ(log_texts(server_log_).at(1), "DONE in 0 seconds");
}

TEST_F(JobRunner, ClearKeyboardDiscardsKeysTypedDuringThePreviousRun) {
  struct {
    std::vector<std::string> arguments;
    std::size_t keys_left_for_second_job;
  } cases[] = {{{}, 1}, {{"CKB"}, 0}};
  for (const auto& c : cases) {
    FakePlatform fake;
    fake.queue.post(make_request("first"), 0);
    fake.queue.post(make_request("second"), 0);
    std::vector<std::size_t> keys_at_start;
    fake.command.during_run = [&] {
      keys_at_start.push_back(fake.console.keys.size());
      if (keys_at_start.size() == 1) fake.console.keys = {'a', 'b'};
    };
    // The pass between the jobs swallows 'a'; only the switch discards 'b'.
    EXPECT_EQ(run_server_on(fake, c.arguments), 0);
    EXPECT_EQ(keys_at_start, (std::vector<std::size_t>{0, c.keys_left_for_second_job}))
        << (c.arguments.empty() ? "no switch" : c.arguments[0]);
  }
}

TEST_F(JobRunner, JobKilledAsTheServerStopsIsInterruptedNotDone) {
  fake_.queue.post(make_request("make", "/work", job_log_.string()), 0);
  fake_.queue.post(make_request("never run"), 0);
  fake_.command.outcome.signal = 15;
  fake_.command.during_run = [] { FakeStopSignal::pending = true; };
  EXPECT_EQ(run_logged(), 0);
  // Still held when the queue closed: the queue keeps it aside as interrupted.
  EXPECT_EQ(fake_.queue.held_commands(), std::vector<std::string>{"make"});
  EXPECT_TRUE(fake_.queue.freed.empty());
  EXPECT_EQ(fake_.queue.closes, 1);
  EXPECT_EQ(fake_.queue.reads, 1);
  // Its output complete after its record and before the close.
  EXPECT_EQ(fake_.queue.completed_after_records, std::vector<std::size_t>{1});
  const std::string start = "QP:00 PC:D C:\"make\" D:\"/work\" ";
  const std::string interrupted = "INTERRUPTED by signal 15 as the server stopped";
  EXPECT_EQ(log_texts(server_log_),
            (std::vector<std::string>{start, interrupted, "Stop signal received"}));
  EXPECT_EQ(log_texts(job_log_), (std::vector<std::string>{start, interrupted}));
  EXPECT_EQ(fake_.directory.current, "/home/operator");
}

TEST_F(JobRunner, JobThatFinishesOrIsKilledAloneIsDone) {
  struct {
    int signal;
    bool stop;
    const char* done;
    const char* label;
  } cases[] = {
      {0, true, "DONE in 0 seconds", "a stop signal while the job ran: it finishes, the server stops after"},
      {2, false, "DONE in 0 seconds, signal 2", "Ctrl+C reached the job alone"},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    FakeStopSignal::pending = false;
    fake.queue.post(make_request("job", "/work", job_log_.string()), 0);
    fake.queue.post(make_request("next"), 0);
    fake.command.outcome.signal = c.signal;
    const bool stop = c.stop;
    fake.command.during_run = [stop] { FakeStopSignal::pending = stop; };
    EXPECT_EQ(run_server_on(fake, {}), 0) << c.label;
    EXPECT_EQ(fake.queue.freed.at(0), "job") << c.label;
    EXPECT_EQ(log_texts(job_log_).back(), c.done) << c.label;
    EXPECT_EQ(fake.command.runs.size(), c.stop ? 1u : 2u) << c.label;
  }
}

TEST_F(JobRunner, LongLinesGoOnFurtherBarsAndRequestTextIsNeverAFormat) {
  const std::string ys(200, 'y');
  const std::string command = "echo %s%n%x " + ys;
  fake_.queue.post(make_request(command, "/work", job_log_.string()), 0);
  EXPECT_EQ(run_logged(), 0);
  const std::vector<std::string> bars = fake_.console.writes_in(kAttrRequest);
  ASSERT_GE(bars.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(bars.begin() + 1, bars.begin() + 6),
            (std::vector<std::string>{bar("CMD:  \"echo %s%n%x"), bar(ys.substr(0, 79)), bar(ys.substr(79, 79)),
                                      bar(ys.substr(158) + "\""), bar("DIR:  \"/work\"")}));
  EXPECT_EQ(log_texts(job_log_).at(0), "QP:00 PC:D C:\"" + command + "\" D:\"/work\" ");
  EXPECT_EQ(fake_.command.runs.at(0).command, command);
}

// The queue learns that a job starts, and then its process, before its
// command runs: failing either, nothing runs, nothing is recorded, and the
// server ends at once with the request still held as not started.
TEST_F(JobRunner, FailureToMarkTheRequestStartedEndsTheServerBeforeTheRun) {
  struct {
    const char* label;
    ApiResult FakeQueue::*failing;
  } cases[] = {
      {"the start", &FakeQueue::mark_result},
      {"the job's process", &FakeQueue::record_result},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    fake.queue.post(make_request("job"), 0);
    fake.queue.post(make_request("never run"), 0);
    fake.queue.*c.failing = kErrorDiskFull;
    bool ran = false;
    fake.command.during_run = [&ran] { ran = true; };
    EXPECT_EQ(run_server_on(fake, {}), 2) << c.label;
    EXPECT_FALSE(ran) << c.label;
    const std::string text = fake.console.text();
    EXPECT_TRUE(text.ends_with("MarkStarted error. Error code: 112\n\t")) << c.label << ": " << text;
    EXPECT_TRUE(fake.queue.history.empty()) << c.label;
    EXPECT_EQ(fake.queue.held_commands(), std::vector<std::string>{"job"}) << c.label;
    EXPECT_EQ(fake.queue.reads, 1) << c.label;
  }
}

}  // namespace

// The queue keeps all the job wrote when it fits in OUTMAX KiB; else the
// first quarter as it comes, a line saying how much was cut, and the last
// three quarters (however the pieces fall about the cut and the tail's
// ring), all of it before the history record; the output is complete only
// after the record, which a follower that saw the end reads next. OUTMAX=0
// keeps it empty.
TEST_F(JobRunner, OutputKeepsItsHeadAndTailThenIsCompletedAfterTheRecord) {
  const std::string kib(1024, 'x');
  const auto head_and_tail = [](const std::string& whole) {
    return whole.substr(0, 256) + output_cut_note(whole.size() - 1024) + whole.substr(whole.size() - 768);
  };
  std::string striped;
  for (char c = 'a'; c < 'h'; ++c) striped += std::string(300, c);
  struct {
    std::vector<std::string> arguments;
    std::vector<std::string> pieces;
    std::string kept;
  } cases[] = {
      {{}, {"one\n", "two\n"}, "one\ntwo\n"},
      {{"OUTMAX=1"}, {kib.substr(0, 1000), std::string(24, 'y')}, kib.substr(0, 1000) + std::string(24, 'y')},
      {{"OUTMAX=1"}, {kib, "more"}, head_and_tail(kib + "more")},
      {{"OUTMAX=1"}, {std::string(3000, 'z')}, head_and_tail(std::string(3000, 'z'))},
      {{"OUTMAX=1"}, {striped.substr(0, 300), striped.substr(300, 1100), striped.substr(1400)},
       head_and_tail(striped)},
      {{"OUTMAX=1"}, {striped.substr(0, 100), striped.substr(100, 900), striped.substr(1000, 700), striped.substr(1700)},
       head_and_tail(striped)},
      {{"OUTMAX=0"}, {"not kept"}, ""},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    fake.queue.post(make_request("job"), 0);
    fake.command.output = c.pieces;
    EXPECT_EQ(run_server_on(fake, c.arguments), 0);
    const std::string input = c.arguments.empty() ? "(none)" : c.arguments[0];
    EXPECT_EQ(fake.queue.output, c.kept) << input << " " << c.pieces.size();
    // The tail too is there before the record.
    EXPECT_EQ(fake.queue.output_at_records, std::vector<std::size_t>{c.kept.size()}) << input;
    // Also with nothing kept: a follower learns of the end from it.
    EXPECT_EQ(fake.queue.completed_after_records, std::vector<std::size_t>{1}) << input;
    EXPECT_FALSE(fake.queue.output_lost) << input;
    EXPECT_EQ(fake.queue.output_total, 256u << 20) << input;
  }
  EXPECT_EQ(grouped_number(999), "999");
  EXPECT_EQ(grouped_number(1000), "1,000");
  EXPECT_EQ(output_cut_note(4194304), "\n[vornd: ... 4,194,304 bytes cut here (OUTMAX keeps the first quarter "
                                      "and the last three quarters) ...]\n");
}

// A queue that cannot keep output is told of once; the job and its record
// are not harmed, and the output is still marked complete.
TEST_F(JobRunner, OutputThatCannotBeKeptIsToldOnceAndCostsOnlyOutput) {
  fake_.queue.post(make_request("job"), 0);
  fake_.queue.append_result = kErrorDiskFull;
  fake_.queue.fault_notices = {{QueueNotice::Kind::kFailure, "", "cannot keep the job's output"}};
  fake_.command.output = {"a", "b", "c"};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(fake_.queue.appends, 1);
  EXPECT_EQ(fake_.queue.history.size(), 1u);
  EXPECT_EQ(fake_.queue.completed_after_records, std::vector<std::size_t>{1});
  EXPECT_TRUE(fake_.queue.output_lost);
  const std::string trace = fake_.console.trace();
  const std::size_t first = trace.find("cannot keep the job's output");
  ASSERT_NE(first, std::string::npos) << trace;
  EXPECT_EQ(trace.find("cannot keep the job's output", first + 1), std::string::npos) << trace;
}

}  // namespace vorn::server
