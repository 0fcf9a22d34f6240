#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace vorn::server {

using queue::HistoryOutcome;
using queue::JobRequest;
using queue::QueueNotice;
using queue::hold_notice;
using queue::kErrorAccessDenied;
using queue::TakeOutcome;
using queue::kErrorReadFault;
using queue::kErrorWriteFault;
using queue::kJobRequestVersion;

namespace fs = std::filesystem;

namespace {

using RequestLoop = ServerTest;

const std::string kFormatError =
    "Error in format of queue structure. VORN and VORND not the same version?";

TEST_F(RequestLoop, AltF4TypedDuringAJobStopsTheServerAfterIt) {
  fake_.queue.post(make_request("make all"), 5);
  fake_.queue.post(make_request("never run"), 5);
  fake_.command.during_run = [this] { fake_.console.keys = {0, 107}; };
  EXPECT_EQ(run_logged(), 0);

  ASSERT_EQ(fake_.command.runs.size(), 1u);
  EXPECT_EQ(fake_.queue.freed, std::vector<std::string>{"make all"});
  EXPECT_EQ(fake_.queue.reads, 1);  // the second request stays queued
  EXPECT_EQ(fake_.queue.closes, 1);
  const std::string text = fake_.console.text();
  EXPECT_TRUE(text.ends_with("\n\rQueue closing stopping...\n\r")) << text;
  // The job's DONE line was written before the server stopped.
  const std::vector<std::string> log = log_texts(server_log_);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "DONE in 0 seconds");
}

TEST_F(RequestLoop, OtherKeysAreSwallowedOneKeyOrPairPerPass) {
  // A letter, then F1 as a pair, then Alt+F4: each pass looks at one of them.
  fake_.console.keys = {'x', 0, 59, 0, 107};
  fake_.queue.post(make_request("first"), 1);
  fake_.queue.post(make_request("second"), 1);
  fake_.queue.post(make_request("third"), 1);
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(fake_.command.runs.size(), 2u);
  EXPECT_EQ(fake_.command.runs[1].command, "second");
  EXPECT_EQ(fake_.console.keys_read, 5);
  EXPECT_EQ(fake_.queue.reads, 2);
}

TEST_F(RequestLoop, EmptyQueueWaitsTwoSecondsAndReadsAgain) {
  fake_.queue.take_nothing(TakeOutcome::kEmpty);
  fake_.queue.post(make_request("late"), 0);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(fake_.clock.sleeps, std::vector<unsigned>{2});
  EXPECT_NE(fake_.console.text().find("Waiting...\n\r"), std::string::npos);
  ASSERT_EQ(fake_.command.runs.size(), 1u);
}

TEST_F(RequestLoop, FailingReadEndsTheServerWithCodeTwo) {
  fake_.queue.fail_read(kErrorReadFault);
  EXPECT_EQ(run(), 2);
  const std::string text = fake_.console.text();
  EXPECT_TRUE(text.ends_with("DosReadQueue error. Error code: 30\n\t")) << text;
  EXPECT_EQ(fake_.queue.closes, 0);
}

TEST_F(RequestLoop, WrongVersionIsReportedLoggedAndReleasedWithoutRedraw) {
  for (uint32_t version : {2u, 4u}) {
    JobRequest request = make_request("old client", "/work", (dir_ / "job.log").string());
    request.version = version;
    fake_.queue.post(request, 3);
  }
  fake_.queue.post(make_request("good"), 3);
  EXPECT_EQ(run_logged(), 0);

  EXPECT_EQ(fake_.console.writes_in(kAttrError), (std::vector<std::string>{bar(kFormatError), bar(kFormatError)}));
  EXPECT_EQ(fake_.queue.freed, (std::vector<std::string>{"old client", "old client", "good"}));
  EXPECT_EQ(fake_.command.runs.size(), 1u);
  const std::vector<std::string> log = log_texts(server_log_);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "ERROR in format of queue structure. VORN and VORND not the same version?");
  EXPECT_EQ(log[1], log[0]);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "job.log"));
  // One banner at start-up and one after the good request only.
  EXPECT_EQ(fake_.console.writes_in(kAttrBanner).size(), 3u);
}

// Whether its job ran or its layout was refused, an element the queue
// cannot let go ends the server after the queue's reason.
TEST_F(RequestLoop, FailingReleaseSaysWhyAndEndsTheServer) {
  struct {
    const char* label;
    uint32_t version;
    std::size_t runs;
  } cases[] = {
      {"a job run", kJobRequestVersion, 1},
      {"an element of another version", 2, 0},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    JobRequest request = make_request("true");
    request.version = c.version;
    fake.queue.post(request, 0);
    fake.queue.post(make_request("never run"), 0);
    fake.queue.free_result = kErrorAccessDenied;
    fake.queue.fault_notices = {{QueueNotice::Kind::kFailure, "", "cannot remove taken/x: Permission denied"}};
    const fs::path log = dir_ / (std::to_string(c.version) + ".log");
    EXPECT_EQ(run_server_on(fake, {"LOG=" + log.string()}), 2) << c.label;
    EXPECT_TRUE(fake.console.trace().ends_with("[4E]" + bar("cannot remove taken/x: Permission denied") +
                                               "\n\rDosFreeMem error. Error code: 5\n\t"))
        << c.label << ": " << fake.console.trace();
    EXPECT_EQ(log_texts(log).back(), "cannot remove taken/x: Permission denied") << c.label;
    EXPECT_EQ(fake.command.runs.size(), c.runs) << c.label;
    EXPECT_EQ(fake.queue.reads, 1) << c.label;
  }
}

TEST_F(RequestLoop, FailingCloseAtShutdownEndsWithCodeTwo) {
  fake_.queue.close_result = kErrorWriteFault;
  EXPECT_EQ(run(), 2);
  const std::string text = fake_.console.text();
  EXPECT_TRUE(text.ends_with("DosCloseQueue error. Error code: 29\n\t")) << text;
}

TEST_F(RequestLoop, NoticesOfAReadAreShownAndLoggedBeforeTheRequest) {
  fake_.queue.post(make_request("make"), 0);
  fake_.queue.script.front().notices = {
      {QueueNotice::Kind::kSetAside, "12", "element 12 shorter than 783 bytes: set aside"}};
  EXPECT_EQ(run_logged(), 0);
  const std::string trace = fake_.console.trace();
  const std::size_t notice = trace.find(bar("element 12 shorter than 783 bytes: set aside"));
  ASSERT_NE(notice, std::string::npos);
  EXPECT_LT(notice, trace.find("CMD:  \"make\""));
  EXPECT_EQ(log_texts(server_log_).at(0), "element 12 shorter than 783 bytes: set aside");
}

// What the queue set aside while it was idle is told then, not when the
// next request arrives; the take goes on without a pause.
TEST_F(RequestLoop, NoticesOfAnIdleQueueAreShownAtOnceAndTheTakeGoesOn) {
  fake_.queue.take_nothing(TakeOutcome::kNoticesWaiting);
  fake_.queue.script.back().notices = {
      {QueueNotice::Kind::kSetAside, "12", "Set 12 aside: element longer than 783 bytes"}};
  fake_.queue.post(make_request("make"), 0);
  EXPECT_EQ(run_logged(), 0);
  EXPECT_EQ(fake_.queue.reads, 3);  // the notices, the request, the stop that ends the script
  EXPECT_TRUE(fake_.clock.sleeps.empty());
  const std::string trace = fake_.console.trace();
  EXPECT_EQ(trace.find("Waiting..."), std::string::npos) << trace;
  EXPECT_EQ(trace.find("error"), std::string::npos) << trace;
  EXPECT_EQ(log_texts(server_log_).at(0), "Set 12 aside: element longer than 783 bytes");
  ASSERT_EQ(fake_.command.runs.size(), 1u);
}

// A request whose end a poster asked for before it started is not run; the
// server says so, keeps it as cancelled and goes on with the next.
TEST_F(RequestLoop, ARequestCancelledBeforeItStartedIsNotRunAndTheNextIs) {
  fake_.queue.post(make_request("never run", "/work"), 0);
  fake_.queue.post(make_request("next"), 0);
  fake_.queue.end_asked_commands = {"never run"};
  EXPECT_EQ(run_logged(), 0);
  ASSERT_EQ(fake_.command.runs.size(), 1u);
  EXPECT_EQ(fake_.command.runs[0].command, "next");
  EXPECT_EQ(fake_.queue.started, std::vector<std::string>{"next"});
  EXPECT_EQ(fake_.queue.freed, (std::vector<std::string>{"never run", "next"}));
  ASSERT_EQ(fake_.queue.history.size(), 2u);
  EXPECT_EQ(fake_.queue.history[0].outcome, HistoryOutcome::kCancelled);
  EXPECT_EQ(fake_.queue.history[0].value, 0);
  EXPECT_EQ(fake_.console.writes_in(kAttrError),
            std::vector<std::string>{bar("CANCELLED before it started: \"never run\"")});
  EXPECT_EQ(log_texts(server_log_).at(0), "CANCELLED before it started: C:\"never run\" D:\"/work\"");
}

// A hold found while idle (at start, or later) shows in the banner at once,
// not only after the next job; so does the release.
TEST_F(RequestLoop, AHoldOrReleaseWhileIdleRedrawsTheBannerAtOnce) {
  for (const bool held : {true, false}) {
    fake_.queue.take_nothing(TakeOutcome::kNoticesWaiting);
    fake_.queue.script.back().notices = {hold_notice(held)};
    fake_.queue.script.back().during = [this, held] { fake_.queue.queue_held = held; };
  }
  EXPECT_EQ(run_logged(), 0);
  const std::string status = banner("Harrowvane #1 R  Ver. 1.10");
  EXPECT_EQ(fake_.console.writes_in(kAttrBanner),
            (std::vector<std::string>{banner("Harrowvane  Ver. 1.10"), status, bar(hold_notice(true).text),
                                      banner("Harrowvane #1 R  Ver. 1.10  HELD"),
                                      bar(hold_notice(false).text), status}));
  EXPECT_TRUE(fake_.console.writes_in(kAttrError).empty());
  EXPECT_EQ(log_texts(server_log_).at(0), hold_notice(true).text);
}

// A store found again, a hold or an operator's ask done is news; a failure
// or a request set aside is a fault.
TEST_F(RequestLoop, ANoticeIsShownInTheColoursOfItsKind) {
  const struct {
    QueueNotice::Kind kind;
    uint8_t attribute;
  } cases[] = {{QueueNotice::Kind::kConnected, kAttrBanner},
               {QueueNotice::Kind::kAsked, kAttrBanner},
               {QueueNotice::Kind::kFailure, kAttrError},
               {QueueNotice::Kind::kSetAside, kAttrError},
               {QueueNotice::Kind::kInterrupted, kAttrError}};
  for (const auto& c : cases) {
    FakePlatform fake;
    fake.queue.take_nothing(TakeOutcome::kNoticesWaiting);
    fake.queue.script.back().notices = {{c.kind, "", "the news"}};
    EXPECT_EQ(run_server_on(fake, {}), 0);
    const std::vector<std::string> shown = fake.console.writes_in(c.attribute);
    EXPECT_NE(std::find(shown.begin(), shown.end(), bar("the news")), shown.end()) << static_cast<int>(c.kind);
  }
}

// The wait watches the keyboard: Alt+F4 on an idle queue stops the server
// then, and the request posted after it is left for the next server.
TEST_F(RequestLoop, AltF4WhileIdleWakesTheWaitAndStopsAtOnce) {
  fake_.console.keyboard_fd = 9;
  fake_.queue.take_nothing(TakeOutcome::kWoken);
  fake_.queue.script.back().during = [this] { fake_.console.keys = {0, 107}; };
  fake_.queue.post(make_request("never run"), 0);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(fake_.queue.wake_fds, std::vector<int>{9});
  EXPECT_TRUE(fake_.command.runs.empty());
  EXPECT_EQ(fake_.queue.closes, 1);
  EXPECT_TRUE(fake_.console.text().ends_with("Queue closing stopping...\n\r")) << fake_.console.text();
  EXPECT_EQ(fake_.console.text().find("Waiting..."), std::string::npos);
}

TEST_F(RequestLoop, ClearScreenSwitchClearsAfterEveryHandledRequestBeforeTheBanner) {
  fake_.queue.post(make_request("job"), 0);
  fake_.queue.post(make_request("::NOP"), 0);
  fake_.queue.post(make_request("::STOP"), 0);
  EXPECT_EQ(run({"CLS"}), 0);
  // One clear at start-up, one after the job and one after NOP; none for STOP.
  EXPECT_EQ(fake_.console.clears(), 3);
  const std::vector<FakeConsole::Event>& events = fake_.console.events;
  for (std::size_t i = 1; i < events.size(); ++i) {
    if (events[i].kind == FakeConsole::Event::Kind::kClear) {
      ASSERT_LT(i + 1, events.size());
      EXPECT_EQ(events[i + 1].attribute, kAttrBanner) << "a clear not followed by the banner at " << i;
    }
  }
}

TEST_F(RequestLoop, WithoutClearScreenOnlyStartUpClears) {
  fake_.queue.post(make_request("job"), 0);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(fake_.console.clears(), 1);
}

TEST_F(RequestLoop, StopSignalShutsDownAndLogsWhy) {
  fake_.queue.post(make_request("job"), 0);
  EXPECT_EQ(run_logged(), 0);
  EXPECT_EQ(fake_.queue.closes, 1);
  EXPECT_EQ(log_texts(server_log_).back(), "Stop signal received");
}

}  // namespace

}  // namespace vorn::server
