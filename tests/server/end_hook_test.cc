/*
 * Runs the server over scripted fakes and checks the ONEND command: when it runs, what its
 * environment holds and what a failure of it leaves behind. A test posts requests on the fake
 * queue, sets how the fake job command or hook ends, lets the server work through the script and
 * then reads what the fakes recorded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/end_hook.h"
#include "server/presentation.h"
#include "server_fixture.h"

namespace vorn::server {

namespace {

using EndHook = ServerTest;

// Matches a whole NAME=value entry, so a variable that is present with another value counts as
// missing.
bool has(const JobEnvironment& environment, const std::string& entry) {
  return std::find(environment.begin(), environment.end(), entry) != environment.end();
}

// The hook runs once a job is done with: its record kept and its element
// released; it is told the job's id, how it ended and its status.
TEST_F(EndHook, RunsAfterEachJobWithItsEndInTheEnvironment) {
  fake_.queue.post(make_request("make all", "/work", job_log_.string()), 0);
  fake_.command.outcome = {true, 3, 0};
  // The clock moves by 7 while the job runs, which is what VORN_JOB_SECONDS=7 below measures.
  fake_.command.during_run = [this] { fake_.clock.time += 7; };
  std::size_t freed_then = 0;
  std::size_t recorded_then = 0;
  // The counts are read while the hook runs. After the run both would be 1 whatever the order had
  // been.
  fake_.hook.during_run = [&] {
    freed_then = fake_.queue.freed.size();
    recorded_then = fake_.queue.history.size();
  };
  EXPECT_EQ(run({"QUEUE=4", "ONEND=notify \"$VORN_JOB_ID\""}), 0);
  ASSERT_EQ(fake_.hook.runs.size(), 1u);
  const FakeHook::Run& hook = fake_.hook.runs[0];
  EXPECT_EQ(hook.command, "notify \"$VORN_JOB_ID\"");
  EXPECT_EQ(hook.limit_seconds, kEndHookLimitSeconds);
  EXPECT_EQ(freed_then, 1u);
  EXPECT_EQ(recorded_then, 1u);
  for (const char* entry : {"VORN_QUEUE=4", "VORN_JOB_ID=id-make all", "VORN_JOB_OUTCOME=exited",
                            "VORN_JOB_STATUS=3", "VORN_JOB_SECONDS=7", "VORN_JOB_COMMAND=make all",
                            "VORN_JOB_DIRECTORY=/work"}) {
    EXPECT_TRUE(has(hook.environment, entry)) << entry;
  }
  EXPECT_TRUE(has(hook.environment, "VORN_JOB_LOG=" + job_log_.string()));
}

// Jobs only, each way one ends: not the server's own special commands.
TEST_F(EndHook, RunsForEveryEndOfAJobAndForNoSpecialCommand) {
  fake_.queue.post(make_request("::NOP"), 0);
  fake_.queue.post(make_request("cancelled before"), 0);
  fake_.queue.post(make_request("nowhere", "/gone"), 0);
  fake_.queue.post(make_request("killed"), 0);
  // The fake queue finds this by command text, so only the second request is seen as asked to end.
  fake_.queue.end_asked_commands = {"cancelled before"};
  fake_.command.outcome = {true, 0, 9};
  EXPECT_EQ(run({"ONEND=hook"}), 0);
  std::vector<std::string> outcomes;
  for (const FakeHook::Run& hook : fake_.hook.runs) {
    for (const std::string& entry : hook.environment) {
      // Keeps two entries per hook run, in the order they were set. A run for ::NOP would
      // therefore show up as an extra pair. The status 3 cannot come from the fake command, whose
      // outcome here is signal 9.
      if (entry.starts_with("VORN_JOB_OUTCOME=") || entry.starts_with("VORN_JOB_STATUS=")) outcomes.push_back(entry);
    }
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"VORN_JOB_OUTCOME=cancelled", "VORN_JOB_STATUS=0",
                                                "VORN_JOB_OUTCOME=no_directory", "VORN_JOB_STATUS=3",
                                                "VORN_JOB_OUTCOME=signal", "VORN_JOB_STATUS=9"}));
}

TEST_F(EndHook, NoneRunsWithoutOnEnd) {
  fake_.queue.post(make_request("make"), 0);
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(fake_.hook.runs.empty());
}

// A hook that fails is told, and never stops the queue.
TEST_F(EndHook, AFailingHookIsShownAndLoggedAndTheQueueGoesOn) {
  const struct {
    HookOutcome outcome;
    std::string why;
  } cases[] = {
      {{true, 4}, "exit 4"},
      {{true, 0, 9}, "signal 9"},
      {{true, 0, 15, true}, "it ran past 60 seconds and was ended"},
      {{false, 0, 0, false, EAGAIN}, "it could not be started: Resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    // A new platform for each case starts the write and run counts at zero; the log is removed so
    // that no earlier line can be found in it.
    FakePlatform fake;
    std::filesystem::remove(server_log_);
    fake.queue.post(make_request("first"), 0);
    fake.queue.post(make_request("second"), 0);
    fake.hook.outcome = c.outcome;
    EXPECT_EQ(run_server_on(fake, {"LOG=" + server_log_.string(), "ONEND=hook"}), 0);
    const std::string text = "ONEND command for id-first failed: " + c.why;
    std::vector<std::string> bars;
    for (std::string_view piece : bar_pieces(text)) bars.push_back(bar(std::string(piece)));
    // The hook fails after both jobs, hence twice the bars of one message. Just the first half is
    // compared below, as the second half names id-second.
    EXPECT_EQ(fake.console.writes_in(kAttrError).size(), 2 * bars.size()) << c.why;
    EXPECT_TRUE(std::equal(bars.begin(), bars.end(), fake.console.writes_in(kAttrError).begin())) << c.why;
    const std::vector<std::string> log = log_texts(server_log_);
    EXPECT_NE(std::find(log.begin(), log.end(), text), log.end()) << c.why;
    EXPECT_EQ(fake.command.runs.size(), 2u) << c.why;
    EXPECT_EQ(fake.hook.runs.size(), 2u) << c.why;
  }
}

}  // namespace

}  // namespace vorn::server
