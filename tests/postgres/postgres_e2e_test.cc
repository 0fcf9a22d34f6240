// The real vornd on a pseudo-terminal and the real vorn, with queues in a
// real database: the same console lines as on a spool, and the faults a
// database brings (a session ended, the database restarted).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/followed_job.h"
#include "support/posted_line.h"
#include "support/pty_session.h"
#include "support/test_users.h"
#include "scratch_cluster.h"

namespace vorn::queue {

namespace {

namespace fs = std::filesystem;

// Matched byte for byte: 0 resets, 93 on 41 is bright yellow on red, and 96 on 44 is bright cyan
// on blue.
const std::string kErrorColour = "\x1b[0;93;41m";
const std::string kBannerColour = "\x1b[0;96;44m";

// A file that cannot be opened reads as empty, so a loop may ask for the log before the server has
// made it.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Times differ from run to run; the rest must not. Every "YY/MM/DD HH:MM"
// becomes those letters, and the seconds of a DONE line an N.
std::string without_times(std::string text) {
  constexpr std::string_view kDone = "DONE in ";
  // "DONE in 12 seconds" becomes "DONE in N seconds", so that a run of 9 seconds and one of 10
  // compare equal. If the digits end the text, end is npos and replace stops at the end of the
  // text.
  for (std::size_t at = text.find(kDone); at != std::string::npos; at = text.find(kDone, at + 1)) {
    const std::size_t digits = at + kDone.size();
    const std::size_t end = text.find_first_not_of("0123456789", digits);
    text.replace(digits, end - digits, "N");
  }
  // A 9 in the shape matches any digit and the other characters match themselves, so "24/01/31
  // 08:15" fits. The replacement is 14 characters long like the shape, so the rest of the text
  // keeps its place.
  constexpr std::string_view kShape = "99/99/99 99:99";
  auto matches_at = [&text, kShape](std::size_t at) {
    for (std::size_t i = 0; i < kShape.size(); ++i) {
      const char c = text[at + i];
      if (kShape[i] == '9' ? (c < '0' || c > '9') : c != kShape[i]) return false;
    }
    return true;
  };
  // Written as a sum because size() is unsigned: subtracting the shape's length from that of a
  // shorter text would wrap round and read past its end.
  for (std::size_t at = 0; at + kShape.size() <= text.size(); ++at) {
    if (matches_at(at)) text.replace(at, kShape.size(), "YY/MM/DD HH:MM");
  }
  return text;
}

// The search moves on by one character, so overlapping matches count too: "aa" is found twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Gives each test a temporary directory and a database of its own in the shared cluster. Servers
// and clients find each other through the store passed to both as VORND_SPOOL, and the servers of
// one test write to the same server.log.
class DatabaseEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SCRATCH_CLUSTER();
    // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
    // path of the new directory.
    std::string pattern = (fs::temp_directory_path() / "vornd_pg_e2e.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "work");
    store_ = ScratchCluster::shared().uri(ScratchCluster::shared().make_database());
  }
  void TearDown() override {
    // The servers go first, since they run and log inside the directory removed next. dir_ is
    // still empty if SetUp ended early, and then there is nothing to remove.
    servers_.clear();
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  // The terminal type, colour setting and locale are fixed here because the tests compare escape
  // sequences and message texts. Extra arguments follow LOG, and a test may still change the
  // returned launch before it starts the server.
  ChildLaunch server_launch(const std::string& store, std::vector<std::string> arguments) const {
    ChildLaunch launch;
    launch.arguments = {VORND_PATH, "LOG=" + (dir_ / "server.log").string()};
    launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
    launch.environment = {{"TERM", "xterm"}, {"NO_COLOR", std::nullopt}, {"LC_ALL", "C.UTF-8"},
                          {"VORND_SPOOL", store}};
    launch.directory = (dir_ / "home").string();
    return launch;
  }

  // A server on the database, once it waits for its first request.
  PtySession& start_server(std::vector<std::string> arguments = {}) {
    // Held by pointer so that the returned reference stays valid when a second server makes the
    // vector grow.
    servers_.push_back(std::make_unique<PtySession>(server_launch(store_, arguments)));
    PtySession& server = *servers_.back();
    EXPECT_TRUE(wait_until_waiting(server)) << server.output();
    return server;
  }

  // Takes what follows the last slash, so a URI ending in "/q1" gives "q1". This needs a store_
  // that ends with the database name, without parameters.
  std::string database() const { return store_.substr(store_.rfind('/') + 1); }

  // True once `count` clients are connected, idle (their process then
  // polls only in a wait).
  bool wait_until_clients_idle(int count) {
    // Tries for at least 20 seconds (2000 times 10 ms). The count must match exactly, and
    // pg_stat_activity lists the sessions of the whole cluster, so an idle vorn session on another
    // database counts as well.
    for (int tries = 0; tries < 2000; ++tries) {
      PgResult rows;
      if (ScratchCluster::shared().sql(database(),
                                       "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'vorn' "
                                       "AND state = 'idle'",
                                       &rows) &&
          rows.number(0, 0, 0) == count) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // True once the servers' log holds text (a console wraps long lines).
  bool log_shows(const std::string& text) const {
    // Allows at least 30 seconds (3000 times 10 ms) and reads the whole file anew each time. Text
    // from an earlier server of the same test matches too, unless the test removed the log in
    // between.
    for (int tries = 0; tries < 3000; ++tries) {
      if (read_file(dir_ / "server.log").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // True once a server's session is idle after a take that found nothing
  // and the server sleeps: it waits for a post. (Its process polls while it
  // connects too, so polling alone says nothing.)
  bool wait_until_waiting(PtySession& server) {
    // For an idle session pg_stat_activity shows the last statement it ran, so the pattern must
    // match the beginning of the server's take query; a change of that statement makes this wait
    // time out. The row may belong to any vornd session in the cluster: only the polling check is
    // tied to this server's process.
    for (int tries = 0; tries < 2000; ++tries) {
      PgResult rows;
      if (ScratchCluster::shared().sql(database(),
                                       "SELECT 1 FROM pg_stat_activity WHERE application_name = 'vornd' "
                                       "AND state = 'idle' AND query LIKE 'WITH hold AS %'",
                                       &rows) &&
          rows.rows() > 0) {
        return wait_until_polling(server.pid());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Runs the client to its end and returns its exit code and both outputs. It works in a directory
  // other than the server's.
  ProgramResult vorn(const std::string& store, std::vector<std::string> arguments) const {
    ChildLaunch launch;
    launch.arguments = {VORN_PATH};
    launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
    launch.environment = {{"VORND_SPOOL", store}};
    launch.directory = (dir_ / "work").string();
    return run_program(launch);
  }
  ProgramResult vorn(std::vector<std::string> arguments) const { return vorn(store_, arguments); }

  // An empty store means the test's own database. There must be at least one argument, as the
  // failure message prints the last one. A failed post is reported but does not end the test.
  void post(std::vector<std::string> arguments, const std::string& store = "") const {
    const ProgramResult result = vorn(store.empty() ? store_ : store, arguments);
    EXPECT_EQ(result.exit_code, 0) << arguments.back() << "\n" << result.out << result.err;
  }

  // A command that waits for a file the test creates.
  std::string job_waiting_for(const std::string& name) const {
    const std::string go = (dir_ / name).string();
    // The quotes split the marker: the command's own text reads "busy"-started with the quotes in
    // it, and only the shell's output reads busy-started. Waiting for the plain form therefore
    // proves that the job ran, not merely that the console showed its command. The other tests
    // write their echo commands the same way.
    return "echo \"" + name + "\"-started; while [ ! -e '" + go + "' ]; do sleep 0.02; done; echo \"" +
           name + "\"-ended";
  }
  // The stream is a temporary, closed at the end of the statement. The job tests only that the
  // file exists, not what it holds.
  void release(const std::string& name) const { std::ofstream(dir_ / name) << "go\n"; }

  // The second argument makes pg_terminate_backend wait up to 10,000 ms for each session to end,
  // so the old sessions are normally gone when this returns.
  void terminate_server_sessions() {
    PgResult rows;
    ASSERT_TRUE(ScratchCluster::shared().sql(
        database(),
        "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE application_name = 'vornd'",
        &rows));
  }

  fs::path dir_;
  std::string store_;
  // Servers kept here live until TearDown; a PtySession that is local to a test ends with its
  // scope.
  std::vector<std::unique_ptr<PtySession>> servers_;
};

TEST_F(DatabaseEndToEnd, TheConsoleAndTheLogReadAsOnASpool) {
  std::string consoles[2];
  std::string logs[2];
  const std::string stores[2] = {(dir_ / "spool").string(), store_};
  for (int i = 0; i < 2; ++i) {
    // Both rounds log to the same path, so the first round's log must go before the second begins.
    fs::remove(dir_ / "server.log");
    PtySession server(server_launch(stores[i], {}));
    // A spool has no database session to look at, so for the first round the polling check has to
    // do.
    ASSERT_TRUE(i == 0 ? wait_until_polling(server.pid()) : wait_until_waiting(server)) << server.output();
    post({"PRTY=3", "echo \"hello\"-there"}, stores[i]);
    ASSERT_TRUE(server.wait_for("hello-there")) << server.output();
    post({"::HALT"}, stores[i]);
    post({"PRTY=9", "::STOP"}, stores[i]);
    EXPECT_EQ(server.wait_exit(), 0) << server.output();
    consoles[i] = without_times(server.output());
    logs[i] = without_times(read_file(dir_ / "server.log"));
  }
  EXPECT_EQ(consoles[1], consoles[0]);
  EXPECT_EQ(logs[1], logs[0]);
  // Two empty logs would be equal as well. This shows that a job was logged and that its seconds
  // were replaced.
  EXPECT_NE(logs[1].find("DONE in N seconds"), std::string::npos) << logs[1];

  const ProgramResult history = vorn({"HISTORY"});
  EXPECT_EQ(history.exit_code, 0) << history.err;
  EXPECT_NE(history.out.find("exit 0"), std::string::npos) << history.out;
}

// A server run as root runs a member's job as the local user named like
// the role the database stamped on the post.
TEST_F(DatabaseEndToEnd, ARootServerRunsAMembersJobAsThatMember) {
  ScratchCluster& cluster = ScratchCluster::shared();
  PtySession& server = start_server();
  // CREATE ROLE has no IF NOT EXISTS, hence the DO block. Roles belong to the cluster and not to
  // one database, so the role may be there already from an earlier test.
  ASSERT_TRUE(cluster.sql(database(), std::string("DO $$ BEGIN IF to_regrole('") + kTeamMemberA +
                                          "') IS NULL THEN CREATE ROLE \"" + kTeamMemberA +
                                          "\" LOGIN; END IF; END $$; GRANT vornd_posters TO \"" + kTeamMemberA +
                                          "\";"));
  std::string problem;
  const std::optional<TestUser> member = find_test_user(kTeamMemberA, &problem);
  ASSERT_TRUE(member) << problem;
  // The job's shell expands $(id -un), so the member's name after "ran-as-" can come only from the
  // running job and not from the command's text. The post starts in /tmp because mkdtemp makes the
  // test's directory accessible to its owner alone.
  ChildLaunch launch = vorn_launch(cluster.uri(database(), kTeamMemberA), {"echo", "ran-as-$(id -un)"}, "/tmp");
  launch.user = member->uid;
  launch.group = member->gid;
  const ProgramResult posted = run_program(launch);
  ASSERT_EQ(posted.exit_code, 0) << posted.err;
  EXPECT_TRUE(server.wait_for(std::string("ran-as-") + kTeamMemberA)) << server.output();
}

TEST_F(DatabaseEndToEnd, ASecondServerIsRefusedAndTheFirstGoesOn) {
  PtySession& first = start_server();
  // Launched directly, since start_server would expect it to reach its wait for requests, and this
  // server must exit instead.
  PtySession second(server_launch(store_, {}));
  EXPECT_EQ(second.wait_exit(), 2);
  EXPECT_NE(second.output().find(kErrorColour +
                                 "Error: Queue already exists. Another server already running with same queue #?"),
            std::string::npos)
      << second.output();
  EXPECT_EQ(count_of(second.output(), "\a"), 3u);

  // The post learns on its way that its queue is served, and says nothing of it.
  const ProgramResult served = vorn({"echo \"still\"-served"});
  EXPECT_EQ(served.exit_code, 0) << served.err;
  EXPECT_EQ(served.err, "");
  EXPECT_TRUE(first.wait_for("still-served")) << first.rest();
  const ProgramResult list = vorn({"LIST"});
  EXPECT_NE(list.out.find("served by a running server"), std::string::npos) << list.out << list.err;
}

TEST_F(DatabaseEndToEnd, StopLeavesTheRequestsBehindItInOrderForTheNextServer) {
  PtySession& first = start_server();
  // The busy job holds the server while three requests gather behind it. The stop is posted last
  // but at priority 9, so it is taken before the two at priority 1: the server ends after the busy
  // job with neither of them run.
  post({job_waiting_for("busy")});
  ASSERT_TRUE(first.wait_for("busy-started"));
  post({"PRTY=1", "echo \"ran\"-1"});
  post({"PRTY=1", "echo \"ran\"-2"});
  post({"PRTY=9", "::STOP"});
  release("busy");
  EXPECT_EQ(first.wait_exit(), 0) << first.rest();
  // The commands contain ran"-1 and ran"-2 with a quote in the middle, so "ran-" would appear only
  // if one of them had run. LIST below shows the command text and is searched for the quoted form.
  EXPECT_EQ(count_of(first.output(), "ran-"), 0u);
  const ProgramResult list = vorn({"LIST"});
  EXPECT_NE(list.out.find("no server is serving it"), std::string::npos) << list.out << list.err;
  EXPECT_NE(list.out.find("ran\"-1"), std::string::npos) << list.out;
  const ProgramResult unserved = vorn({"echo \"ran\"-3"});
  EXPECT_NE(unserved.err.find("no server is serving queue 1: the request waits for one"), std::string::npos)
      << unserved.err;

  PtySession& second = start_server();
  EXPECT_TRUE(second.wait_for("ran-1")) << second.output();
  EXPECT_TRUE(second.wait_for("ran-2")) << second.output();
}

TEST_F(DatabaseEndToEnd, TheFirstServerMakesTheQueuesAndAPostersWordsAreClearWithout) {
  // Must come before any server starts on this database, while it has no queues. The refusal goes
  // to the error output only, so a script that reads the posted line gets nothing.
  const ProgramResult refused = vorn({"echo never"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.err.find("holds no queues yet: start vornd on it once to make them"), std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.out, "");

  start_server();
  const ProgramResult posted = vorn({"echo now"});
  EXPECT_EQ(posted.exit_code, 0) << posted.err;
  // rfind with position 0 looks only at the start, so this checks that the output begins with
  // "posted ".
  EXPECT_EQ(posted.out.rfind("posted ", 0), 0u) << posted.out;
}

TEST_F(DatabaseEndToEnd, AnEndedSessionIsToldAndTheServerConnectsAgainAndGoesOn) {
  PtySession& server = start_server();
  // The server is idle at this point, so the session ends between jobs; the next test covers an
  // outage during one.
  terminate_server_sessions();
  EXPECT_TRUE(server.wait_for("; connecting again")) << server.output();
  // Found again is news, not a fault; and nothing was waited for meanwhile.
  EXPECT_TRUE(server.wait_for(kBannerColour + "Connected again to " + store_)) << server.output();
  post({"echo \"after\"-reconnect"});
  EXPECT_TRUE(server.wait_for("after-reconnect")) << server.rest();
  EXPECT_EQ(server.output().find("Waiting..."), std::string::npos) << server.output();
  const std::string log = read_file(dir_ / "server.log");
  EXPECT_NE(log.find("lost the connection to " + store_ +
                     ": FATAL: terminating connection due to administrator command; connecting again"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Connected again to"), std::string::npos) << log;
}

TEST_F(DatabaseEndToEnd, AJobThatEndsWhileTheDatabaseRestartsIsRecordedOnceItIsBack) {
  PtySession& server = start_server();
  // This job cannot end before its file appears, so the restart is certain to fall while it runs.
  post({job_waiting_for("busy")});
  ASSERT_TRUE(server.wait_for("busy-started"));
  ASSERT_TRUE(ScratchCluster::shared().restart());
  // The outage is told while the job runs, not once it ends.
  EXPECT_TRUE(server.wait_for("connecting again")) << server.output();
  // Checked before the release: the outage must be told while the job is still held.
  EXPECT_EQ(server.output().find("busy-ended"), std::string::npos);
  release("busy");
  EXPECT_TRUE(server.wait_for("busy-ended")) << server.output();
  EXPECT_TRUE(server.wait_for("Connected again to")) << server.output();
  post({"echo \"next\"-job"});
  EXPECT_TRUE(server.wait_for("next-job")) << server.rest();
  const ProgramResult history = vorn({"HISTORY"});
  // One success for the busy job and one for the job after it. A result lost in the restart would
  // give fewer, and one recorded twice would give more.
  EXPECT_EQ(count_of(history.out, "exit 0"), 2u) << history.out << history.err;
  const ProgramResult list = vorn({"LIST"});
  EXPECT_NE(list.out.find("Nothing waits."), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("busy"), std::string::npos) << list.out;
}

TEST_F(DatabaseEndToEnd, AStandbyWaitsForTheQueueAndTakesItOverWhenItsServerDies) {
  PtySession& first = start_server();
  post({job_waiting_for("busy")});
  ASSERT_TRUE(first.wait_for("busy-started"));
  PtySession standby(server_launch(store_, {"STANDBY"}));
  // Posted while the first server is busy, so it is still waiting in the queue when that server is
  // killed.
  post({"echo \"after\"-takeover"});
  // The standby waits rather than refusing, and runs nothing meanwhile.
  ASSERT_TRUE(wait_until_polling(standby.pid()));
  EXPECT_EQ(standby.output().find("Queue already exists"), std::string::npos) << standby.output();

  // SIGKILL gives the server no chance to record its job or hand over the queue, so the standby
  // has to find out for itself.
  kill(first.pid(), SIGKILL);
  EXPECT_TRUE(standby.wait_for("aside: it was running when its server stopped")) << standby.output();
  EXPECT_TRUE(standby.wait_for("after-takeover")) << standby.output();
  // The interrupted job is set aside and not started again, since it may have done part of its
  // work already.
  EXPECT_EQ(standby.output().find("busy-started"), std::string::npos) << standby.output();
  // Lets the job's shell end if it is still looping after its server's death.
  release("busy");

  // Stopped while it waits, a standby ends cleanly.
  PtySession waiting(server_launch(store_, {"STANDBY"}));
  ASSERT_TRUE(wait_until_polling(waiting.pid()));
  kill(waiting.pid(), SIGTERM);
  EXPECT_EQ(waiting.wait_exit(), 0) << waiting.output();
}

// Nor given to a job: it gets the setting without the password, and no
// PGPASSWORD of its server's.
TEST_F(DatabaseEndToEnd, APasswordInTheSettingIsNeverShown) {
  const std::string at_host = store_.substr(store_.find('@') + 1);
  const std::string with_password = "postgresql://vornd:secret@" + at_host + "?sslmode=disable&password=secret";
  ChildLaunch launch = server_launch(with_password, {});
  launch.environment["PGPASSWORD"] = "secret";
  PtySession server(launch);
  ASSERT_TRUE(wait_until_waiting(server)) << server.output();
  post({"echo \"listed\"-one"}, with_password);
  ASSERT_TRUE(server.wait_for("listed-one"));
  // printenv fails for a variable that is not set, so the marker after || appears only if the job
  // has no PGPASSWORD.
  post({"printenv VORND_SPOOL; printenv PGPASSWORD || echo \"no\"-PGPASSWORD"}, with_password);
  ASSERT_TRUE(server.wait_for("no-PGPASSWORD")) << server.output();
  // A terminal turns the job's newline into \r\n. Matching up to the line's end proves that
  // nothing follows sslmode=disable: for a job the password parameter is dropped, whereas WHERE
  // below shows it masked with ***.
  EXPECT_NE(server.output().find("postgresql://vornd@" + at_host + "?sslmode=disable\r\n"), std::string::npos)
      << server.output();
  const ProgramResult where = vorn(with_password, {"WHERE"});
  EXPECT_EQ(where.out, "queue 1: the database postgresql://vornd:***@" + at_host + "?sslmode=disable&password=***\n");
  // Losing the session makes the server print its store again when it reconnects, which gives the
  // later searches for the password messages to look through.
  terminate_server_sessions();
  ASSERT_TRUE(server.wait_for("Connected again to"));
  ProgramResult outputs[] = {vorn(with_password, {"LIST"}), vorn(with_password, {"HISTORY"})};
  for (const ProgramResult& shown : outputs) {
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_EQ((shown.out + shown.err).find("secret"), std::string::npos) << shown.out << shown.err;
  }
  EXPECT_EQ(server.output().find("secret"), std::string::npos) << server.output();
  EXPECT_NE(server.output().find("vornd:***@"), std::string::npos) << server.output();
  EXPECT_EQ(read_file(dir_ / "server.log").find("secret"), std::string::npos);
}


// FOLLOW and OUTPUT on a database as on a spool: the output as it comes,
// bounded, kept across a restart, FOLLOW exiting as its job did.
TEST_F(DatabaseEndToEnd, FollowAndOutputReadAJobsOutputAsOnASpool) {
  PtySession& first = start_server({"OUTMAX=1"});
  // The blocker keeps the server busy, so the followed job is still waiting when FOLLOW is started
  // on it.
  post({job_waiting_for("blocker")});
  const std::string id = posted_id(vorn({followed_job((dir_ / "second").string())}));
  ASSERT_FALSE(id.empty());
  ChildLaunch follow;
  follow.arguments = {VORN_PATH, "FOLLOW=" + id};
  follow.environment = {{"VORND_SPOOL", store_}};
  PtySession follower(follow);
  ASSERT_TRUE(first.wait_for("blocker-started"));
  release("blocker");
  // The callback creates the file that the followed job waits for, so the helper decides when the
  // rest of the output may come.
  expect_follow_of_followed_job(follower, [this] { release("second"); });

  const std::string long_id = posted_id(vorn({"head -c 3000 /dev/zero | tr '\\0' y; echo done-writing"}));
  ASSERT_TRUE(first.wait_for("done-writing")) << first.rest();
  post({"::STOP"});
  EXPECT_EQ(first.wait_exit(), 0);
  start_server();
  const ProgramResult kept = vorn({"OUTPUT=" + long_id});
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  // The head and the tail, as on a spool.
  EXPECT_EQ(kept.out, std::string(256, 'y') +
                          "\n[vornd: ... 1,989 bytes cut here (OUTMAX keeps the first quarter and the last three "
                          "quarters) ...]\n" +
                          std::string(755, 'y') + "done-writing\n");
  // This output is well below the bound, so it comes back whole, and from a job that ran under the
  // server before.
  EXPECT_EQ(vorn({"OUTPUT=" + id}).out, "first-line\nsecond-line\n");
}

TEST_F(DatabaseEndToEnd, AHoldIsSeenByTheWaitingServerAndKeptThroughARestartUntilReleased) {
  const std::string held_line = "The queue is held: no new job starts until it is released (vorn RELEASE)";
  PtySession& first = start_server();
  // The server has already gone to sleep waiting for a post, so its message shows that a hold
  // reaches it there too.
  const ProgramResult hold = vorn({"HOLD"});
  EXPECT_EQ(hold.exit_code, 0) << hold.err;
  EXPECT_NE(hold.out.find("queue 1 held"), std::string::npos) << hold.out;
  ASSERT_TRUE(first.wait_for(held_line)) << first.output();
  post({"echo \"first\"-ran"});
  post({"echo \"second\"-ran"});
  ASSERT_TRUE(wait_until_polling(first.pid()));
  ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.wait_exit(), 0) << first.output();

  // Awaited by its held line and not through start_server, which looks for a take that found
  // nothing; here two requests are waiting.
  servers_.push_back(std::make_unique<PtySession>(server_launch(store_, {})));
  PtySession& second = *servers_.back();
  ASSERT_TRUE(second.wait_for(held_line)) << second.output();
  ASSERT_TRUE(wait_until_polling(second.pid()));
  EXPECT_NE(vorn({"LIST", "JSON"}).out.find("\"queue_held\":true"), std::string::npos);
  EXPECT_NE(vorn({"RELEASE"}).out.find("queue 1 released"), std::string::npos);
  ASSERT_TRUE(second.wait_for("The queue is released: jobs start again")) << second.rest();
  ASSERT_TRUE(second.wait_for("first-ran")) << second.rest();
  ASSERT_TRUE(second.wait_for("second-ran")) << second.rest();
  // "-ran" is part of the commands' text as well as of their output, so this rules out that the
  // first server even announced one of the jobs.
  EXPECT_EQ(first.output().find("-ran"), std::string::npos) << first.output();
}

TEST_F(DatabaseEndToEnd, CancelOfARunningJobReachesItsServerThroughTheDatabase) {
  PtySession& server = start_server();
  // Sleeps far longer than the test should take, so its end must come from the cancel. The job
  // posted after it shows that the server goes on.
  const ProgramResult posted = vorn({"sleep 300"});
  ASSERT_EQ(posted.exit_code, 0) << posted.err;
  const std::string id = parse_posted_line(posted.out).id;
  post({"echo \"next\"-ran"});
  // The command line on the console tells that the job has started; a cancel sent earlier could
  // meet a request that is still waiting.
  ASSERT_TRUE(server.wait_for("CMD:  \"sleep 300\"")) << server.output();
  const ProgramResult cancel = vorn({"CANCEL=" + id});
  EXPECT_EQ(cancel.exit_code, 0) << cancel.err;
  EXPECT_EQ(cancel.out.rfind("ending " + id + " in queue 1: ", 0), 0u) << cancel.out;
  ASSERT_TRUE(server.wait_for("CANCELLED: ended on request by signal 15")) << server.rest();
  ASSERT_TRUE(server.wait_for("next-ran")) << server.rest();
  const std::string history = vorn({"HISTORY", "JSON"}).out;
  EXPECT_NE(history.find("{\"id\":\"" + id + "\","), std::string::npos) << history;
  // A job ended by a signal has no exit status, hence the null beside signal 15, which is SIGTERM.
  EXPECT_NE(history.find("\"outcome\":\"cancelled\",\"exit_status\":null,\"signal\":15}"), std::string::npos)
      << history;
  // The job is finished by now, so a second cancel has nothing to end and exits 1.
  const ProgramResult again = vorn({"CANCEL=" + id});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find(id + " has finished already"), std::string::npos) << again.err;
}

// A primary with a replica that is not synchronous can lose answered posts
// in a failover: the server says so on its console; with the replica
// synchronous, it says nothing.
TEST_F(DatabaseEndToEnd, AServerSaysSoWhenItsDatabaseStreamsToNoSynchronousStandby) {
  // Clusters of its own, because the test changes the primary's replication settings, which would
  // affect other tests on the shared one.
  ScratchCluster primary{ClusterPlace{}};
  ASSERT_TRUE(primary.problem().empty()) << primary.problem();
  ScratchCluster replica{primary, ScratchCluster::Replica::kStreaming};
  ASSERT_TRUE(replica.problem().empty()) << replica.problem();
  const std::string database = primary.make_database();
  const std::string store = primary.uri(database);
  // Asks for exactly one streaming replica in the given state, for at least 20 seconds (1000 times
  // 20 ms). A replica needs a moment to connect, and a changed setting a moment to show.
  auto replication_is = [&primary](const std::string& state) {
    for (int tries = 0; tries < 1000; ++tries) {
      PgResult rows;
      if (primary.sql("postgres", "SELECT sync_state FROM pg_stat_replication WHERE state = 'streaming'", &rows) &&
          rows.rows() == 1 && rows.text(0, 0) == state) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  const std::string warning = store + " streams to 1 replica, none of them synchronous: a failover to one "
                                      "can lose answered posts (synchronous_standby_names)";
  ASSERT_TRUE(replication_is("async"));
  PtySession asynchronous(server_launch(store, {}));
  // Only a short piece is looked for on the console, which may wrap the line; the whole sentence
  // is checked in the log.
  EXPECT_TRUE(asynchronous.wait_for("streams to 1 replica, none of them")) << asynchronous.output();
  // The first server has to be gone before the next one starts, as a queue takes only one.
  kill(asynchronous.pid(), SIGTERM);
  EXPECT_EQ(asynchronous.wait_exit(), 0);
  EXPECT_NE(read_file(dir_ / "server.log").find(warning), std::string::npos) << read_file(dir_ / "server.log");

  // '*' accepts any standby as synchronous. The reload applies the setting without a restart, but
  // not at once, so the state is awaited before the next server starts.
  ASSERT_TRUE(primary.sql("postgres", "ALTER SYSTEM SET synchronous_standby_names = '*'"));
  ASSERT_TRUE(primary.sql("postgres", "SELECT pg_reload_conf()"));
  ASSERT_TRUE(replication_is("sync"));
  fs::remove(dir_ / "server.log");
  PtySession synchronous(server_launch(store, {}));
  // Once this job has run, the server is past its start, so a missing warning means that none was
  // given and not that it is still to come.
  post({"echo \"served\"-synchronously"}, store);
  EXPECT_TRUE(synchronous.wait_for("served-synchronously")) << synchronous.output();
  EXPECT_EQ(synchronous.output().find("none of them synchronous"), std::string::npos) << synchronous.output();
}

// A real failover: a streaming replica made with pg_basebackup -R, both
// programs on a multi-host URI that asks for the read-write one. The
// primary crashes while a job runs, with posts waiting behind it; the
// replica is promoted. The server finds it, records the job that ran
// through, runs what waited and what is posted after: nothing twice, and
// with the replica synchronous no answered post lost. (An asynchronous one
// may lack the last answered posts, as the README says; here it had them
// all, which the test does not require.)
TEST_F(DatabaseEndToEnd, AFailoverToAPromotedReplicaRunsEveryAnsweredPostOnce) {
  // Each round builds its own primary and replica, since a failover uses them up.
  for (const bool synchronous : {true, false}) {
    SCOPED_TRACE(synchronous ? "synchronous" : "asynchronous");
    ScratchCluster primary{ClusterPlace{}};
    ASSERT_TRUE(primary.problem().empty()) << primary.problem();
    const std::string database = primary.make_database();
    ScratchCluster replica{primary, ScratchCluster::Replica::kStreaming};
    ASSERT_TRUE(replica.problem().empty()) << replica.problem();
    if (synchronous) {
      ASSERT_TRUE(primary.sql("postgres", "ALTER SYSTEM SET synchronous_standby_names = '*'"));
      ASSERT_TRUE(primary.sql("postgres", "SELECT pg_reload_conf()"));
    }
    // True once the query's first row says "t".
    auto comes_true = [&primary](const std::string& on, const std::string& query) {
      for (int tries = 0; tries < 1000; ++tries) {
        PgResult rows;
        if (primary.sql(on, query, &rows) && rows.rows() > 0 && rows.flag(0, 0)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return false;
    };
    ASSERT_TRUE(comes_true("postgres", std::string("SELECT sync_state = '") + (synchronous ? "sync" : "async") +
                                           "' FROM pg_stat_replication WHERE state = 'streaming'"));
    // libpq tries the hosts in order and, with read-write, takes only one that accepts writes: the
    // primary at first, and the replica once it is promoted. Server and clients can keep the same
    // URI throughout.
    const std::string store = "postgresql://vornd@" + primary.host_and_port() + "," + replica.host_and_port() +
                              "/" + database + "?target_session_attrs=read-write";
    const std::string mode = synchronous ? "sync" : "async";
    // Each job appends its token to a plain file outside both databases, so the runs can be
    // counted without relying on the records under test. The mode is in the name because both
    // rounds share the directory.
    const fs::path ledger = dir_ / ("ledger-" + mode);
    auto to_ledger = [&ledger](const std::string& token) {
      return "echo " + token + " >> '" + ledger.string() + "'";
    };
    PtySession server(server_launch(store, {}));
    ASSERT_TRUE(comes_true(database, "SELECT count(*) > 0 FROM pg_stat_activity WHERE application_name = 'vornd' "
                                     "AND state = 'idle' AND query LIKE 'WITH hold AS %'"))
        << server.output();
    // Keeps the server busy across the failover, so the ten posts that follow are answered but
    // cannot run before the crash.
    post({job_waiting_for("through-" + mode)}, store);
    ASSERT_TRUE(server.wait_for("through-" + mode + "-started")) << server.output();
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) {
      expected.push_back("before-" + std::to_string(i));
      post({to_ledger(expected.back())}, store);
    }
    // The primary is down before the replica is promoted, so there are never two servers that
    // accept writes. The job is released only afterwards, and its end has to be recorded in the
    // promoted database.
    primary.crash();
    ASSERT_TRUE(replica.promote());
    release("through-" + mode);
    EXPECT_TRUE(server.wait_for("through-" + mode + "-ended")) << server.output();
    for (int i = 0; i < 5; ++i) {
      expected.push_back("after-" + std::to_string(i));
      post({to_ledger(expected.back())}, store);
    }
    std::vector<std::string> ran;
    // Waits for 15 lines, ten from before and five from after, for at least 60 seconds. In the
    // asynchronous round a lost post would leave the count short, and the loop then uses up its
    // tries without failing.
    for (int tries = 0; tries < 3000 && ran.size() < expected.size(); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ifstream in(ledger);
      ran.clear();
      for (std::string line; std::getline(in, line);) ran.push_back(line);
    }
    // Sorting brings equal tokens together, which adjacent_find needs to see a job that ran twice.
    // The order of the runs is not checked here.
    std::sort(ran.begin(), ran.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(std::adjacent_find(ran.begin(), ran.end()), ran.end()) << testing::PrintToString(ran);
    if (synchronous) {
      EXPECT_EQ(ran, expected) << server.output();
    }
    // The job that ran through the failover has its one record.
    const ProgramResult history = vorn(store, {"HISTORY"});
    // HISTORY shows the command as it was posted, so the marker is searched for with its quotes.
    EXPECT_EQ(count_of(history.out, "\"through-" + mode + "\"-started"), 1u) << history.out << history.err;
    kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << server.output();
  }
}

// A server started while its database is down, and a standby whose session
// a restart ends, wait for the database (saying so) rather than exit.
TEST_F(DatabaseEndToEnd, AServerAndAStandbyWaitForADatabaseThatIsDown) {
  ScratchCluster& cluster = ScratchCluster::shared();
  cluster.stop();
  // start_server would not do here: it waits for a session on the database, which is down.
  PtySession& server = *servers_.emplace_back(std::make_unique<PtySession>(server_launch(store_, {})));
  EXPECT_TRUE(log_shows("cannot connect to " + store_)) << read_file(dir_ / "server.log");
  EXPECT_TRUE(log_shows("; trying again, with a growing pause (up to 30 s)")) << read_file(dir_ / "server.log");
  ASSERT_TRUE(cluster.start());
  EXPECT_TRUE(log_shows("Connected to " + store_)) << read_file(dir_ / "server.log");
  ASSERT_TRUE(wait_until_waiting(server)) << server.output();
  PtySession standby(server_launch(store_, {"STANDBY"}));
  ASSERT_TRUE(wait_until_polling(standby.pid()));
  // The first half of the test has logged the same message already, so without a new log the next
  // check would pass at once.
  fs::remove(dir_ / "server.log");
  ASSERT_TRUE(cluster.restart());
  EXPECT_TRUE(log_shows("; trying again, with a growing pause")) << read_file(dir_ / "server.log");
  // After the restart either server may win the queue. A file shows that the job ran without the
  // test having to know whose console to watch.
  const fs::path ran = dir_ / "ran";
  post({"touch '" + ran.string() + "'"});
  for (int tries = 0; tries < 2000 && !fs::exists(ran); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(fs::exists(ran)) << read_file(dir_ / "server.log");
  ASSERT_EQ(kill(standby.pid(), SIGTERM), 0);
  EXPECT_EQ(standby.wait_exit(), 0) << standby.output();
}

// WAIT and FOLLOW ride out a restart of the database: they connect again
// and end as the job did.
TEST_F(DatabaseEndToEnd, WaitAndFollowRideOutARestartOfTheDatabase) {
  PtySession& server = start_server();
  const std::string id = posted_id(vorn({job_waiting_for("busy")}));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(server.wait_for("busy-started"));
  std::unique_ptr<PtySession> clients[2];
  const char* actions[] = {"WAIT=", "FOLLOW="};
  for (int i = 0; i < 2; ++i) {
    ChildLaunch launch;
    launch.arguments = {VORN_PATH, actions[i] + id};
    launch.environment = {{"VORND_SPOOL", store_}};
    clients[i] = std::make_unique<PtySession>(launch);
  }
  // Both clients must be connected and in their wait before the restart; otherwise it could catch
  // one still connecting, which is a different case.
  ASSERT_TRUE(wait_until_clients_idle(2));
  for (auto& client : clients) ASSERT_TRUE(wait_until_polling(client->pid()));
  ASSERT_TRUE(ScratchCluster::shared().restart());
  release("busy");
  EXPECT_TRUE(server.wait_for("busy-ended")) << server.output();
  EXPECT_EQ(clients[0]->wait_exit(), 0) << clients[0]->output();
  // (What the job wrote while its server was away from the database is on
  // the server's console only.)
  EXPECT_EQ(clients[1]->wait_exit(), 0) << clients[1]->output();
  // The follower was shown this before the outage or after reconnecting; either way the restart
  // must not cost it the early output.
  EXPECT_NE(clients[1]->output().find("busy-started"), std::string::npos) << clients[1]->output();

  // A database that stays away longer than VORN_RECONNECT_SECONDS ends them.
  const std::string second = posted_id(vorn({job_waiting_for("second")}));
  ASSERT_TRUE(server.wait_for("second-started"));
  ChildLaunch launch;
  launch.arguments = {VORN_PATH, "WAIT=" + second};
  // Shortens the client's patience to 3 seconds so that the test need not sit out the usual one.
  launch.environment = {{"VORND_SPOOL", store_}, {"VORN_RECONNECT_SECONDS", "3"}};
  PtySession impatient(launch);
  // One and not three: the two clients from before have exited, and only the impatient one is
  // still connected.
  ASSERT_TRUE(wait_until_clients_idle(1));
  ASSERT_TRUE(wait_until_polling(impatient.pid()));
  ScratchCluster::shared().stop();
  // The job is still running, so 2 reports the client's own failure and not the job's exit status.
  EXPECT_EQ(impatient.wait_exit(), 2) << impatient.output();
  EXPECT_NE(impatient.output().find("not connected again within 3 s (VORN_RECONNECT_SECONDS)"), std::string::npos)
      << impatient.output();
  // Later tests use the same cluster, so it has to be up again when this one ends.
  ASSERT_TRUE(ScratchCluster::shared().start());
  release("second");
}

// A server whose database stays away while a job runs ends the job itself
// once VORND_FENCE_SECONDS have passed, so that it cannot run on for long
// beside the job of a server that took the queue over.
TEST_F(DatabaseEndToEnd, AServerAwayFromItsDatabaseEndsItsJobOnceTheBoundHasPassed) {
  ChildLaunch launch = server_launch(store_, {});
  launch.environment["VORND_FENCE_SECONDS"] = "3";
  PtySession& server = *servers_.emplace_back(std::make_unique<PtySession>(launch));
  ASSERT_TRUE(wait_until_waiting(server)) << server.output();
  // This job's file is never created, so it would loop for ever: its end can come only from the
  // server.
  post({job_waiting_for("fenced")});
  ASSERT_TRUE(server.wait_for("fenced-started"));
  ScratchCluster::shared().stop();
  EXPECT_TRUE(log_shows("No database for 3 s (VORND_FENCE_SECONDS): ending ")) << read_file(dir_ / "server.log");
  EXPECT_TRUE(server.wait_for("ended on request by signal 15")) << server.output();
  // The job was cut short by the signal and did not reach its last echo.
  EXPECT_EQ(server.output().find("fenced-ended"), std::string::npos);
  // Brings the shared cluster back for the other tests, and shows that the server returns to its
  // database after ending the job.
  ASSERT_TRUE(ScratchCluster::shared().start());
  EXPECT_TRUE(log_shows("Connected again to")) << read_file(dir_ / "server.log");
}

}  // namespace

}  // namespace vorn::queue
