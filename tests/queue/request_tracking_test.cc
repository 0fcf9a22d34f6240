// Following one request through the real programs, on every backend of
// store_backend.h: the real vornd on a pseudo-terminal runs the jobs, the
// real vorn posts them and asks where they are (STATUS=), waits for them
// (WAIT=, WAIT), posts them again (REPOST=) and discards them (DISCARD=).
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/exit_codes.h"
#include "lib/date_format.h"
#include "queue/request_conditions.h"
#include "queue/server_identity.h"
#include "store_backend.h"
#include "support/posted_line.h"
#include "support/pty_session.h"
#include "support/scratch_directory.h"

namespace vorn::queue {

using lib::format_local_seconds;
using client::kExitDone;
using client::kExitNoStatus;
using client::kExitRefused;

namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

template <typename Backend>
class RequestTracking : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = backend_.unavailable(); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(home_);
    fs::create_directories(work_);
  }
  void TearDown() override {
    // A job left waiting for its file by a failed test ends now.
    for (const std::string& name : jobs_) release(name);
    servers_.clear();
  }

  ProgramResult vorn(const std::vector<std::string>& arguments) const {
    return run_program(vorn_launch(backend_.setting(), arguments, work_));
  }

  // vorn, run beside the test until it ends.
  std::future<ProgramResult> vorn_beside(const std::vector<std::string>& arguments) const {
    return std::async(std::launch::async, [this, arguments] { return vorn(arguments); });
  }

  // Posts and gives the new id.
  std::string post(const std::vector<std::string>& arguments) const {
    const ProgramResult run = vorn(arguments);
    EXPECT_EQ(run.exit_code, kExitDone) << run.err;
    return parse_posted_line(run.out).id;
  }

  PtySession& start_server() {
    ChildLaunch launch;
    launch.arguments = {VORND_PATH};
    launch.environment = {{"TERM", "xterm"}, {"NO_COLOR", "1"}, {"LC_ALL", "C.UTF-8"},
                          {"VORND_SPOOL", backend_.setting()}};
    launch.directory = home_;
    servers_.push_back(std::make_unique<PtySession>(launch));
    return *servers_.back();
  }

  // Ends the server at once, as a crash would; its job runs on.
  static void kill_server(PtySession& server) {
    ASSERT_EQ(kill(server.pid(), SIGKILL), 0);
    EXPECT_EQ(server.wait_exit(), 128 + SIGKILL);
  }

  // A command line that says "<name>-started" (in words its request's bar
  // does not show), then waits for release(name), for half a minute at most.
  std::string job_until_released(const std::string& name) {
    jobs_.push_back(name);
    return "printf '%s-%s\\n' " + name + " started; i=0; while [ ! -e " + name +
           ".go ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done";
  }
  void release(const std::string& name) const { std::ofstream(work_ + "/" + name + ".go") << "go\n"; }

  Backend backend_;
  ScratchDirectory scratch_{"vorn-tracking"};
  std::string home_ = scratch_ / "home";
  std::string work_ = scratch_ / "work";
  std::vector<std::string> jobs_;
  std::vector<std::unique_ptr<PtySession>> servers_;
};

TYPED_TEST_SUITE(RequestTracking, StoreBackends, StoreBackendName);

TYPED_TEST(RequestTracking, StatusSaysWhereARequestIsInTextAndJson) {
  const std::string running = this->post({this->job_until_released("a")});
  const std::string failing = this->post({"exit 3"});
  const std::string last = this->post({"echo", "last"});

  ProgramResult status = this->vorn({"STATUS=" + last});
  EXPECT_EQ(status.exit_code, kExitDone) << status.err;
  EXPECT_EQ(status.out.rfind("3 (" + last + "): waiting, 3rd of 3 in line (posted ", 0), 0u) << status.out;
  EXPECT_TRUE(contains(status.out, "; no server serves queue 1 now\n")) << status.out;
  status = this->vorn({"status=" + last, "json"});
  EXPECT_TRUE(contains(status.out, "{\"id\":\"" + last + "\",\"number\":3,\"state\":\"waiting\",\"place\":3,\"waiting\":3,"))
      << status.out;
  EXPECT_TRUE(contains(status.out, "\"served\":false,")) << status.out;
  EXPECT_TRUE(contains(status.out, "\"command\":\"echo last\"")) << status.out;
  ASSERT_EQ(this->vorn({"HOLD"}).exit_code, kExitDone);
  EXPECT_TRUE(this->vorn({"STATUS=" + last}).out.ends_with(
      "; queue 1 is held: no new job starts until vorn RELEASE\n"));
  EXPECT_TRUE(contains(this->vorn({"STATUS=" + last, "JSON"}).out, "\"served\":false,\"held\":true,"));
  ASSERT_EQ(this->vorn({"RELEASE"}).exit_code, kExitDone);

  PtySession& server = this->start_server();
  ASSERT_TRUE(server.wait_for("a-started")) << server.output();
  const std::string on_server =
      " on " + this_server().host + " (pid " + std::to_string(server.pid()) + ")\n";
  status = this->vorn({"STATUS=" + running});
  EXPECT_EQ(status.out.rfind("1 (" + running + "): running since ", 0), 0u) << status.out;
  EXPECT_TRUE(status.out.ends_with(on_server)) << status.out;
  status = this->vorn({"STATUS=" + running, "JSON"});
  EXPECT_TRUE(contains(status.out, "\"state\":\"running\",\"place\":null,\"waiting\":null,\"since\":"))
      << status.out;
  EXPECT_TRUE(contains(status.out, "\"host\":\"" + this_server().host + "\",\"pid\":" +
                                       std::to_string(server.pid()) + ",\"served\":true,"))
      << status.out;
  EXPECT_EQ(this->vorn({"STATUS=" + last}).out.rfind("3 (" + last + "): waiting, 2nd of 2 in line", 0), 0u);

  this->release("a");
  ASSERT_TRUE(server.wait_for("last")) << server.output();
  ASSERT_TRUE(server.wait_for("last")) << server.output();  // the bar, then the output
  status = this->vorn({"STATUS=" + failing});
  EXPECT_EQ(status.out.rfind("2 (" + failing + "): ended: exit 3, started ", 0), 0u) << status.out;
  // A quick job can still straddle a second's tick.
  EXPECT_TRUE(status.out.ends_with(", ran 0 s\n") || status.out.ends_with(", ran 1 s\n")) << status.out;
  status = this->vorn({"STATUS=" + failing, "JSON"});
  EXPECT_TRUE(contains(status.out, "\"state\":\"ended\",")) << status.out;
  EXPECT_TRUE(contains(status.out, "\"outcome\":\"exited\",\"exit_status\":3,\"signal\":null,"))
      << status.out;

  status = this->vorn({"STATUS=ff-0000000000000000-1"});
  EXPECT_EQ(status.exit_code, kExitRefused);
  EXPECT_EQ(status.out, "");
  EXPECT_TRUE(contains(status.err, "no request ff-0000000000000000-1 waits, runs or is kept aside"))
      << status.err;
  EXPECT_EQ(this->vorn({"STATUS=" + last, "LIST"}).exit_code, kExitRefused);
}

TYPED_TEST(RequestTracking, ARequestWhoseServerDiedIsToldOfByStatusAndEndsAWaitWith125) {
  const std::string request = this->post({this->job_until_released("b")});
  PtySession& first = this->start_server();
  ASSERT_TRUE(first.wait_for("b-started")) << first.output();
  auto waited = this->vorn_beside({"WAIT=" + request});
  this->kill_server(first);
  ProgramResult status = this->vorn({"STATUS=" + request});
  EXPECT_TRUE(contains(status.out, "; no server holds queue 1 now: the next one keeps it aside as interrupted\n"))
      << status.out;
  this->release("b");

  this->post({"::NOP"});
  PtySession& second = this->start_server();
  ASSERT_TRUE(second.wait_for("::NOP")) << second.output();  // taken after the one kept aside
  status = this->vorn({"STATUS=" + request});
  EXPECT_EQ(status.out.rfind("1 (" + request + "): kept aside, interrupted: its server stopped while it ran", 0), 0u)
      << status.out;
  status = this->vorn({"STATUS=" + request, "JSON"});
  EXPECT_TRUE(contains(status.out, "\"state\":\"interrupted\",")) << status.out;
  EXPECT_TRUE(contains(status.out, "\"reason\":\"its server stopped while it ran")) << status.out;

  const ProgramResult wait = waited.get();
  EXPECT_EQ(wait.exit_code, kExitNoStatus);
  EXPECT_EQ(wait.out, "");
  EXPECT_TRUE(contains(wait.err, "vorn: 1 (" + request + "): kept aside, interrupted: its server stopped")) << wait.err;
}

TYPED_TEST(RequestTracking, WaitGivesTheExitStatusOfEachJob) {
  const struct {
    const char* command;
    int exit_code;
  } cases[] = {{"true", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM}};
  std::vector<std::future<ProgramResult>> waits;
  for (const auto& c : cases) waits.push_back(this->vorn_beside({"WAIT=" + this->post({c.command})}));
  this->start_server();
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const ProgramResult wait = waits[i].get();
    EXPECT_EQ(wait.exit_code, cases[i].exit_code) << cases[i].command << ": " << wait.err;
    EXPECT_EQ(wait.out, "") << cases[i].command;
  }
  const ProgramResult unknown = this->vorn({"WAIT=ff-0000000000000000-1"});
  EXPECT_EQ(unknown.exit_code, kExitRefused);
  EXPECT_TRUE(contains(unknown.err, "no request ff-0000000000000000-1")) << unknown.err;
}

TYPED_TEST(RequestTracking, WaitAloneReturnsOnceNothingWaitsOrRuns) {
  const std::string running = this->post({this->job_until_released("c")});
  const std::string after = this->post({"echo", "after"});
  auto drained = this->vorn_beside({"WAIT"});
  PtySession& server = this->start_server();
  ASSERT_TRUE(server.wait_for("c-started")) << server.output();
  EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "WAIT returned while a job ran";
  this->release("c");
  const ProgramResult wait = drained.get();
  EXPECT_EQ(wait.exit_code, kExitDone) << wait.err;
  const std::string ended[] = {"1 (" + running + "): ended: exit 0", "2 (" + after + "): ended: exit 0"};
  EXPECT_EQ(this->vorn({"STATUS=" + running}).out.rfind(ended[0], 0), 0u);
  EXPECT_EQ(this->vorn({"STATUS=" + after}).out.rfind(ended[1], 0), 0u);
}

TYPED_TEST(RequestTracking, AnInterruptedRequestIsRepostedOrDiscardedAndACancelIsRecorded) {
  // Two requests interrupted, each by the death of the server running it.
  const std::string reposted = this->post({this->job_until_released("d")});
  const std::string discarded = this->post({this->job_until_released("e")});
  PtySession& first = this->start_server();
  ASSERT_TRUE(first.wait_for("d-started")) << first.output();
  this->kill_server(first);
  this->release("d");
  PtySession& second = this->start_server();
  ASSERT_TRUE(second.wait_for("e-started")) << second.output();
  this->kill_server(second);
  this->release("e");
  ASSERT_EQ(this->vorn({"HOLD"}).exit_code, kExitDone);
  PtySession& server = this->start_server();
  // What the last server found is kept aside at its first read, which a
  // held queue's server does too.
  for (const std::string& id : {reposted, discarded}) {
    for (int look = 0; look < 2000 && !contains(this->vorn({"STATUS=" + id}).out, "kept aside"); ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(contains(this->vorn({"STATUS=" + id}).out, ": kept aside, interrupted: ")) << id;
  }

  // A waiting request cancelled ends a wait for it, and a follower of it,
  // with 125.
  const std::string cancelled = this->post({"echo", "never"});
  auto waited = this->vorn_beside({"WAIT=" + cancelled});
  auto followed = this->vorn_beside({"FOLLOW=" + cancelled});
  ProgramResult run = this->vorn({"REPOST=" + cancelled});
  EXPECT_EQ(run.exit_code, kExitRefused);
  EXPECT_TRUE(contains(run.err, "only a request kept aside or ended can be reposted: "))
      << run.err;
  EXPECT_TRUE(contains(run.err, " (" + cancelled + "): waiting"))
      << run.err;
  ASSERT_EQ(this->vorn({"CANCEL=" + cancelled}).exit_code, kExitDone);
  ProgramResult wait = waited.get();
  EXPECT_EQ(wait.exit_code, kExitNoStatus);
  // Before it, the word that the queue is held, if the wait looked in time.
  EXPECT_TRUE(wait.err.ends_with("vorn: " + cancelled + ": cancelled before it started\n")) << wait.err;
  const ProgramResult follow = followed.get();
  EXPECT_EQ(follow.exit_code, kExitNoStatus) << follow.err;
  EXPECT_EQ(follow.out, "");

  run = this->vorn({"REPOST=" + reposted});
  ASSERT_EQ(run.exit_code, kExitDone) << run.err;
  const PostedLine again_line = parse_posted_line(run.out);
  const std::string again = again_line.id;
  EXPECT_NE(again, reposted);
  EXPECT_EQ(run.out, "posted " + std::to_string(again_line.number) + " (" + again + ") to queue 1\n");
  // Posted again once: its record of the interruption is no second copy.
  run = this->vorn({"REPOST=" + reposted});
  EXPECT_EQ(run.exit_code, kExitRefused) << run.err;
  EXPECT_TRUE(contains(run.err, reposted + " is not posted again: it was interrupted")) << run.err;
  ASSERT_EQ(this->vorn({"RELEASE"}).exit_code, kExitDone);
  EXPECT_EQ(this->vorn({"WAIT=" + again}).exit_code, 0);
  EXPECT_TRUE(server.wait_for("d-started")) << server.output();

  run = this->vorn({"DISCARD=" + discarded});
  EXPECT_EQ(run.exit_code, kExitDone) << run.err;
  EXPECT_EQ(run.out, "discarded " + discarded + " in queue 1\n");
  run = this->vorn({"DISCARD=" + discarded});
  EXPECT_EQ(run.exit_code, kExitRefused);
  EXPECT_TRUE(contains(run.err, "only a request kept aside can be discarded: 2 (" + discarded + "): ended: discarded"))
      << run.err;
  EXPECT_EQ(this->vorn({"WAIT=" + discarded}).exit_code, kExitNoStatus);

  const std::string list = this->vorn({"LIST", "JSON"}).out;
  for (const std::string& id : {reposted, discarded, cancelled}) EXPECT_FALSE(contains(list, id)) << list;
  const std::string history = this->vorn({"HISTORY", "ALL", "JSON"}).out;
  const struct {
    const std::string& id;
    const char* outcome;
  } recorded[] = {{reposted, "interrupted"}, {discarded, "discarded"}, {cancelled, "cancelled"}, {again, "exited"}};
  for (const auto& r : recorded) {
    EXPECT_TRUE(contains(history, "{\"id\":\"" + r.id + "\"")) << r.id << "\n" << history;
    EXPECT_TRUE(contains(history, "\"outcome\":\"" + std::string(r.outcome) + "\"")) << r.outcome;
  }
  // Interrupted once, and not recorded again when it was reposted.
  EXPECT_EQ(history.find("\"id\":\"" + reposted + "\""), history.rfind("\"id\":\"" + reposted + "\""));
}

// Every keyword that takes an id takes a short id and `last`; the numbers
// go on across a server's death and are never given twice.
TYPED_TEST(RequestTracking, ShortIdsAndLastNameRequestsInEveryKeywordAndAcrossARestart) {
  std::vector<PostedLine> posted;
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"echo", "one"}, {this->job_until_released("s")}, {"echo", "three"}}) {
    const ProgramResult run = this->vorn(arguments);
    ASSERT_EQ(run.exit_code, kExitDone) << run.err;
    posted.push_back(parse_posted_line(run.out));
  }
  for (std::size_t i = 0; i < posted.size(); ++i) EXPECT_EQ(posted[i].number, i + 1) << posted[i].id;
  const std::string& first = posted[0].id;
  const std::string& stuck = posted[1].id;
  const std::string& third = posted[2].id;

  EXPECT_EQ(this->vorn({"STATUS=3"}).out.rfind("3 (" + third + "): waiting, 3rd of 3 in line", 0), 0u);
  EXPECT_EQ(this->vorn({"STATUS=LAST"}).out.rfind("3 (" + third + "): waiting", 0), 0u);
  ProgramResult run = this->vorn({"PRTY=5", "MOVE=3"});
  EXPECT_EQ(run.out, "moved " + third + " in queue 1 to priority 5\n") << run.err;
  run = this->vorn({"CANCEL=1"});
  EXPECT_EQ(run.out, "cancelled " + first + " in queue 1\n") << run.err;
  const std::string list = this->vorn({"LIST"}).out;
  EXPECT_TRUE(contains(list, "\n    3 " + third + " ")) << list;
  EXPECT_TRUE(contains(this->vorn({"LIST", "JSON"}).out, "{\"id\":\"" + stuck + "\",\"number\":2,"));

  PtySession& server = this->start_server();
  EXPECT_EQ(this->vorn({"WAIT=3"}).exit_code, 0);
  // A follower ends once the output is whole, which may be just after the wait.
  EXPECT_EQ(this->vorn({"FOLLOW=3"}).out, "three\n");
  EXPECT_EQ(this->vorn({"OUTPUT=3"}).out, "three\n");
  ASSERT_TRUE(server.wait_for("s-started")) << server.output();
  this->kill_server(server);
  this->release("s");

  // The next server keeps the one it left aside; numbers go on past every
  // one given, whatever left the queue.
  ASSERT_EQ(this->vorn({"HOLD"}).exit_code, kExitDone);
  PtySession& next = this->start_server();
  for (int look = 0; look < 2000 && !contains(this->vorn({"STATUS=2"}).out, "kept aside"); ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(this->vorn({"STATUS=2"}).out.rfind("2 (" + stuck + "): kept aside, interrupted", 0), 0u);
  run = this->vorn({"REPOST=2"});
  const PostedLine again = parse_posted_line(run.out);
  EXPECT_GT(again.number, 3u) << run.out << run.err;
  EXPECT_EQ(this->vorn({"DISCARD=" + std::to_string(again.number)}).exit_code, kExitRefused);
  EXPECT_EQ(this->vorn({"CANCEL=last"}).out, "cancelled " + again.id + " in queue 1\n");
  (void)next;

  const std::string history = this->vorn({"HISTORY", "JSON"}).out;
  for (const auto& [id, number] : std::vector<std::pair<std::string, int>>{{first, 1}, {stuck, 2}, {third, 3}}) {
    EXPECT_TRUE(contains(history, "{\"id\":\"" + id + "\",\"number\":" + std::to_string(number) + ","))
        << history;
  }
  EXPECT_TRUE(contains(this->vorn({"HISTORY"}).out, "    3 " + third)) << this->vorn({"HISTORY"}).out;
  run = this->vorn({"STATUS=99"});
  EXPECT_EQ(run.exit_code, kExitRefused);
  EXPECT_EQ(run.err, "vorn: queue 1: no request 99 is in this queue or its history\n");
}

// AFTER= and AFTEROK= hold a request back until those it names have
// ended, and the server takes the next one ready meanwhile, in delivery
// order; the conditions hold across a server's death, and a failed link
// ends the AFTEROK after it unrun.
TYPED_TEST(RequestTracking, AfterAndAfterOkChainsHoldAcrossAServerKill) {
  const std::vector<std::vector<std::string>> posts = {
      {"PRTY=0", this->job_until_released("x")},       // 1
      {"PRTY=9", "AFTER=1", "echo", "y-ran"},          // 2: first in line, waits for 1
      {"PRTY=5", "echo", "z-ran"},                     // 3: runs while 2 waits
      {"AFTER=1", "exit 3"},                           // 4: the failing link
      {"AFTEROK=4", "echo", "c-ran"},                  // 5: never runs
      {"AFTER=4,LAST", "echo", "d-ran"},               // 6: after 4 and 5, whatever their ends
      {"afterok=3", "echo", "e-ran"},                  // 7: 3 exits 0
  };
  for (std::size_t i = 0; i < posts.size(); ++i) {
    const ProgramResult run = this->vorn(posts[i]);
    ASSERT_EQ(run.exit_code, kExitDone) << run.err;
    ASSERT_EQ(parse_posted_line(run.out).number, i + 1) << run.out;
  }
  ProgramResult run = this->vorn({"AFTER=3,99", "echo", "never"});
  EXPECT_EQ(run.exit_code, kExitRefused);
  EXPECT_TRUE(contains(run.err, "nothing posted: no request 99 is in this queue or its history")) << run.err;
  EXPECT_TRUE(contains(this->vorn({"STATUS=2"}).out, "; waiting for 1; no server serves queue 1 now"));
  EXPECT_TRUE(contains(this->vorn({"STATUS=5", "JSON"}).out, "\"after\":\"4\",\"after_ok\":true,\"at\":null}"));
  EXPECT_TRUE(contains(this->vorn({"LIST"}).out, "    waiting for 4, 5\n"));

  PtySession& first = this->start_server();
  ASSERT_TRUE(first.wait_for("x-started")) << first.output();
  EXPECT_TRUE(contains(first.output(), "z-ran")) << first.output();
  this->kill_server(first);
  this->release("x");

  PtySession& second = this->start_server();
  EXPECT_EQ(this->vorn({"WAIT=7"}).exit_code, 0);
  run = this->vorn({"WAIT=5"});
  EXPECT_EQ(run.exit_code, kExitNoStatus);
  EXPECT_TRUE(contains(run.err, "did not exit 0: 4")) << run.err;
  EXPECT_EQ(this->vorn({"WAIT=6"}).exit_code, 0);
  EXPECT_FALSE(contains(second.output(), "c-ran")) << second.output();
  EXPECT_TRUE(contains(this->vorn({"STATUS=5"}).out, "ended: dependency failed, 4")) << this->vorn({"STATUS=5"}).out;

  // In the order they ended: 1 found interrupted, so 2 and 4 may go.
  std::vector<std::string> numbers;
  for (const std::string& line : lines_of(this->vorn({"HISTORY", "JSON"}).out)) {
    const std::size_t at = line.find("\"number\":");
    numbers.push_back(line.substr(at + 9, line.find(',', at) - at - 9));
  }
  EXPECT_EQ(numbers, (std::vector<std::string>{"3", "1", "2", "4", "5", "6", "7"}));
  EXPECT_TRUE(contains(this->vorn({"HISTORY", "JSON"}).out, "\"outcome\":\"dependency_failed\""));
}

// AT=: a time gone by runs at once; one to come is passed over while a
// later post runs, and the idle server wakes for it when it comes.
TYPED_TEST(RequestTracking, AtTimeWaitsUntilThenAndThePastRunsAtOnce) {
  PtySession& server = this->start_server();
  const std::string past = this->post({"AT=2001-01-01", "echo", "past-ran"});
  ASSERT_TRUE(server.wait_for("past-ran")) << server.output();

  // Far enough ahead for the next post to run first on a loaded machine.
  const int64_t due = calendar_seconds_now() + 4;
  const std::string future = this->post({"PRTY=9", "AT=" + format_local_seconds(due), "echo", "future-ran"});
  const std::string later = this->post({"echo", "later-ran"});
  ASSERT_TRUE(server.wait_for("later-ran")) << server.output();
  EXPECT_FALSE(contains(server.output(), "future-ran")) << server.output();
  const std::string status = this->vorn({"STATUS=" + future}).out;
  EXPECT_TRUE(contains(status, "; waiting until " + format_local_seconds(due).substr(0, 16))) << status;
  EXPECT_TRUE(contains(this->vorn({"STATUS=" + future, "JSON"}).out, ",\"at\":" + std::to_string(due) + "}"));
  EXPECT_TRUE(contains(this->vorn({"LIST"}).out, "    waiting until " + format_local_seconds(due).substr(0, 16)));

  // Nothing else is posted: only the server's own wake can start it.
  ASSERT_TRUE(server.wait_for("future-ran")) << server.output();
  EXPECT_GE(calendar_seconds_now(), due);
  EXPECT_EQ(this->vorn({"WAIT=" + future}).exit_code, 0);
  std::vector<std::string> ended;
  // Ids differ in length (the poster's pid is part of them).
  for (const std::string& line : lines_of(this->vorn({"HISTORY", "JSON"}).out)) {
    const std::size_t id = line.find("\"id\":\"") + 6;
    ended.push_back(line.substr(id, line.find('"', id) - id));
  }
  EXPECT_EQ(ended, (std::vector<std::string>{past, later, future}));
}

}  // namespace

}  // namespace vorn::queue
