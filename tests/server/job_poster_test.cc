/*
 * Checks whose rights a server uses for each request, and what it withholds from posters who are
 * not operators. The fake queue looks a poster up by the request's command, so each test lists the
 * poster before the run that takes the request. The server then runs the job as that user or as
 * itself, sets the request aside, or refuses it, and the fakes show which by their runs, directory
 * changes, history and console text. Tests with a table of cases build a new FakePlatform for each
 * one and copy the fixture's users into it, so no count or record carries over.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/settings.h"
#include "server_fixture.h"
#include "support/scoped_environment.h"

namespace vorn::server {

using queue::HistoryOutcome;
using queue::Poster;
using queue::QueueNotice;
using queue::kErrorWriteFault;
using queue::kLeastUidVariable;

namespace {

// A server run as root serving a team: members' jobs run as the members.
class TeamQueue : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    fake_.accounts.uid = 0;
    // With daemon and root listed, a refusal of either comes from its uid and not from a missing
    // account.
    fake_.accounts.users = {
        {"member-a", 1001, 1001, {1001, 992}, "/home/member-a", "/bin/bash"},
        {"boss", 1003, 1003, {1003, 991}, "/home/boss", "/bin/sh"},
        {"daemon", 2, 2, {2}, "/usr/sbin", "/usr/sbin/nologin"},
        {"root", 0, 0, {0}, "/root", "/bin/sh"},
    };
    fake_.directory.enterable.insert("/home/member-a/build");
  }

  // Posts the command as poster, to its job log.
  void post_as(const std::string& command, const Poster& poster, int32_t priority_class = 0,
               const std::string& directory = "/home/member-a/build") {
    // Keyed by the command's text, so two requests with the same command would share the later
    // poster. A command not listed gets default_poster, whose name equals own_poster by default,
    // and so counts as the server's own.
    fake_.queue.posters[command] = poster;
    fake_.queue.post(make_request(command, directory, job_log_.string(), priority_class), 0);
  }

  // Compares whole lines: text that is only part of a longer line is not found.
  bool log_has(const std::filesystem::path& log, const std::string& text) const {
    const std::vector<std::string> lines = log_texts(log);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  // The first carries a uid to look the account up by; the second has a name alone.
  const Poster member_{"member-a", 1001, false};
  const Poster member_role_{"member-a", std::nullopt, false};
};

// On a spool the element file's owner is the poster; on a database the
// local user named like the posting role. The job's directory is entered
// as the member, the server's home again as the server.
TEST_F(TeamQueue, AMembersJobRunsAsTheMemberWithItsAccountInItsEnvironment) {
  post_as("spool job", member_);
  post_as("database job", member_role_);
  EXPECT_EQ(run_logged(), 0);
  ASSERT_EQ(fake_.command.runs.size(), 2u);
  for (const FakeCommand::Run& run : fake_.command.runs) {
    EXPECT_EQ(run.user, "member-a") << run.command;
    EXPECT_EQ(run.directory, "/home/member-a/build") << run.command;
    for (const char* entry : {"HOME=/home/member-a", "USER=member-a", "LOGNAME=member-a", "SHELL=/bin/bash"}) {
      // Searched for one by one because the environment holds other entries too, such as the job's
      // queue and id.
      EXPECT_NE(std::find(run.environment.begin(), run.environment.end(), entry), run.environment.end())
          << run.command << ": " << entry;
    }
  }
  // Two changes for each job: into its directory with the member's rights, then home with the
  // server's, shown as "".
  EXPECT_EQ(fake_.directory.changed_as,
            (std::vector<std::string>{"member-a", "", "member-a", ""}));
  EXPECT_EQ(fake_.accounts.acting, "");
  EXPECT_TRUE(log_has(job_log_, "QP:00 PC:D C:\"spool job\" D:\"/home/member-a/build\" "));
  EXPECT_TRUE(fake_.queue.set_aside.empty());
}

// The server's own requests run as the server, as on a queue of one user.
TEST_F(TeamQueue, TheServersOwnRequestRunsAsTheServer) {
  // The fake decides ownership by comparing names, and own_poster starts as "operator"; unchanged,
  // root's request would count as someone else's.
  fake_.queue.own_poster = "root";
  post_as("own job", {"root", 0, true}, 0, "/work");
  EXPECT_EQ(run_logged(), 0);
  ASSERT_EQ(fake_.command.runs.size(), 1u);
  EXPECT_EQ(fake_.command.runs[0].user, "");
  // Both the way in and the way home are made with the server's own rights.
  EXPECT_EQ(fake_.directory.changed_as, (std::vector<std::string>{"", ""}));
}

// Each is kept aside with its reason, never run, and the server goes on.
TEST_F(TeamQueue, APosterThatMayNotRunIsSetAsideWithItsReason) {
  // The first four cases run under a root server, the last under uid 1000. A poster without a name
  // is described by its uid, and one without a uid by its role.
  struct {
    const char* command;
    Poster poster;
    uid_t server_uid;
    const char* reason;
  } cases[] = {
      {"unknown uid", {"", 1500, false}, 0, "its poster, uid 1500, has no local account to run it as"},
      {"unknown role", {"ghost", std::nullopt, false}, 0,
       "its poster, role ghost, has no local account to run it as"},
      {"root's role", {"root", std::nullopt, false}, 0,
       "its poster, role root, is root, and a server run as root runs no other's job as root"},
      {"system account", {"daemon", 2, false}, 0,
       "its poster, daemon, has uid 2, below VORND_LEAST_UID (1000): system accounts run no jobs"},
      {"another user's", {"member-a", 1001, false}, 1000,
       "it was posted by member-a (uid 1001), and a server not run by root runs only its own user's requests"},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    fake.accounts.uid = c.server_uid;
    fake.accounts.users = fake_.accounts.users;
    fake.queue.posters[c.command] = c.poster;
    fake.queue.post(make_request(c.command), 0);
    // Not listed in posters, so it is the server's own request and runs even under uid 0, where no
    // account named "operator" exists.
    fake.queue.post(make_request("next"), 0);
    EXPECT_EQ(run_server_on(fake, {}), 0) << c.command;
    const std::vector<std::pair<std::string, std::string>> expected = {{c.command, c.reason}};
    EXPECT_EQ(fake.queue.set_aside, expected) << c.command;
    ASSERT_EQ(fake.command.runs.size(), 1u) << c.command;
    EXPECT_EQ(fake.command.runs[0].command, "next") << c.command;
    EXPECT_NE(fake.console.text().find("Set id-" + std::string(c.command) + " aside:"), std::string::npos)
        << c.command;
    // The size is tested first in the same expression, so an empty history fails the check without
    // being indexed. A request set aside leaves no record: the one found is that of "next".
    EXPECT_TRUE(fake.queue.history.size() == 1u && fake.queue.history[0].id == "id-next") << c.command;
  }
}

TEST_F(TeamQueue, ARequestThatCannotBeSetAsideEndsTheServerAfterTheQueuesReason) {
  post_as("unknown uid", {"", 1500, false});
  fake_.queue.post(make_request("never run"), 0);
  fake_.queue.aside_result = kErrorWriteFault;
  const std::string why = "cannot move taken/x to rejected/: Read-only file system";
  fake_.queue.fault_notices = {{QueueNotice::Kind::kFailure, "", why}};
  // A request that can be neither run nor set aside ends the server with 2, before it takes the
  // second one.
  EXPECT_EQ(run(), 2);
  // The queue's own reason comes first on a red bar, then the failed call with its code. Only the
  // end of the trace is compared, as the server writes other things before it.
  EXPECT_TRUE(fake_.console.trace().ends_with("[4E]" + bar(why) + "\n\rSetAside error. Error code: 29\n\t"))
      << fake_.console.trace();
  EXPECT_TRUE(fake_.command.runs.empty());
  EXPECT_EQ(fake_.queue.reads, 1);
}

TEST_F(TeamQueue, TheLeastUidIsASettingAndABadOneStopsTheServer) {
  {
    // The limit is inclusive: with 2 as the least uid, daemon's uid 2 is not below it and its job
    // runs.
    const ScopedEnvironment lower({{kLeastUidVariable, "2"}});
    post_as("system job", {"daemon", 2, false}, 0, "/work");
    EXPECT_EQ(run_logged(), 0);
    ASSERT_EQ(fake_.command.runs.size(), 1u);
    EXPECT_EQ(fake_.command.runs[0].user, "daemon");
  }
  // 4294967295 is one past the largest uid accepted; as a 32-bit uid_t it equals -1, which calls
  // such as setreuid take to mean "leave unchanged".
  for (const char* bad : {"", "12x", "-1", "4294967295", " 5"}) {
    const ScopedEnvironment setting({{kLeastUidVariable, bad}});
    ServerSettings settings;
    const char* argv[] = {"vornd"};
    EXPECT_EQ(read_server_settings(1, argv, settings),
              std::vector<std::string>{std::string("VORND_LEAST_UID=\"") + bad +
                                       "\" is not a uid (a number 0-4294967294)"})
        << bad;
  }
}

// Rights that cannot be taken enter nothing and write nothing for the poster.
TEST_F(TeamQueue, WithoutThePostersRightsNothingIsDoneOnItsBehalf) {
  // act_as fails for this user, so the directory is never entered and the job ends as
  // kNoDirectory. The reason goes to the server's log alone, because writing the job log would
  // need the same rights.
  fake_.accounts.refused_rights = {"member-a"};
  post_as("job", member_);
  EXPECT_EQ(run_logged(), 0);
  EXPECT_TRUE(fake_.command.runs.empty());
  ASSERT_EQ(fake_.queue.history.size(), 1u);
  EXPECT_EQ(fake_.queue.history[0].outcome, HistoryOutcome::kNoDirectory);
  EXPECT_TRUE(log_has(server_log_, "ChDir error: the poster's rights cannot be taken"));
  EXPECT_TRUE(log_texts(job_log_).empty());
}

// Stopping, beeping at or clearing the team's server is for its operators:
// anyone else's special command is told of, logged and recorded, not done.
TEST_F(TeamQueue, ASpecialCommandFromANonOperatorIsRefused) {
  // A server that runs just the ordinary job gives the number of screen clears to expect. A
  // refused ::CLS must not add one to it.
  FakePlatform plain;
  plain.queue.post(make_request("after it"), 0);
  ASSERT_EQ(run_server_on(plain, {}), 0);
  for (const char* command : {"::STOP", "::BEEP", "::CLS", "::NOP", "::WHAT"}) {
    FakePlatform fake;
    // The refusal is reached only on a server run as root; one with uid 1000 would set a member's
    // request aside instead.
    fake.accounts.uid = 0;
    fake.accounts.users = fake_.accounts.users;
    fake.queue.posters[command] = member_;
    fake.queue.post(make_request(command, "/work", job_log_.string()), 0);
    fake.queue.post(make_request("after it"), 0);
    EXPECT_EQ(run_server_on(fake, {"LOG=" + server_log_.string()}), 0) << command;
    const std::string text = std::string("Special cmd \"") + command +
                             "\" refused: its poster, member-a (uid 1001), is no operator";
    EXPECT_NE(fake.console.trace().find("[4E]" + bar(text)), std::string::npos) << command;
    EXPECT_TRUE(log_has(server_log_, text)) << command;
    EXPECT_TRUE(log_has(job_log_, text)) << command;
    // One record for the refused command and one for the job after it.
    ASSERT_EQ(fake.queue.history.size(), 2u) << command;
    EXPECT_EQ(fake.queue.history[0].outcome, HistoryOutcome::kRefused) << command;
    EXPECT_TRUE(fake.tones.tones.empty()) << command;
    EXPECT_EQ(fake.console.clears(), plain.console.clears()) << command;
    EXPECT_EQ(fake.command.runs.size(), 1u) << command;  // the server went on
  }
}

TEST_F(TeamQueue, ASpecialCommandFromAnOperatorIsCarriedOut) {
  // The third field makes the poster an operator; that flag, and not the account, lets the command
  // through.
  post_as("::BEEP", {"boss", 1003, true});
  EXPECT_EQ(run_logged(), 0);
  EXPECT_EQ(fake_.tones.tones.size(), 9u);
  ASSERT_EQ(fake_.queue.history.size(), 1u);
  EXPECT_EQ(fake_.queue.history[0].outcome, HistoryOutcome::kSpecial);
}

// The classes above REGULAR take the machine from the rest of the team.
TEST_F(TeamQueue, AClassAboveRegularIsAnOperatorsAlone) {
  // Class 2 is the highest a member gets: 3 and 4 come down to it, while 1 stays 1. Class 0 asks
  // for no change and runs at the server's default, here 2.
  struct {
    int32_t requested;
    bool is_operator;
    int32_t ran_at;
  } cases[] = {{3, false, 2}, {4, false, 2}, {1, false, 1}, {0, false, 2}, {3, true, 3}, {4, true, 4}};
  for (const auto& c : cases) {
    FakePlatform fake;
    fake.accounts.uid = 0;
    fake.accounts.users = fake_.accounts.users;
    fake.queue.posters["job"] = {"member-a", 1001, c.is_operator};
    fake.queue.post(make_request("job", "/work", "NUL", c.requested), 0);
    EXPECT_EQ(run_server_on(fake, {}), 0);
    const std::string label = std::to_string(c.requested) + (c.is_operator ? " operator" : " member");
    ASSERT_EQ(fake.command.runs.size(), 1u) << label;
    EXPECT_EQ(fake.command.runs[0].priority_class, c.ran_at) << label;
    ASSERT_EQ(fake.queue.history.size(), 1u) << label;
    // The record holds the class the job ran at, so a member's 3 is kept as 2. A request for 0 is
    // kept as 0, though it too ran at 2.
    EXPECT_EQ(fake.queue.history[0].priority_class, c.requested == 0 ? 0 : c.ran_at) << label;
    // Only a lowered class is announced; a member's 0 or 1 and an operator's 3 or 4 must leave the
    // message out.
    const bool demoted = c.requested > 2 && !c.is_operator;
    EXPECT_EQ(fake.console.text().find("is for operators: the job runs at REGULAR") != std::string::npos, demoted)
        << label;
  }
}

}  // namespace

}  // namespace vorn::server
