// A team's spool: root's, its posting areas the posting group's. Members
// post as themselves, see each other's requests and who posted them, and
// can neither act on another's request nor do an operator's part, through
// vorn or around it (their own files planted in the shared areas).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "queue/faulty_file_system.h"
#include "queue/spool/history_file.h"
#include "queue/spool/kept_aside.h"
#include "queue/spool/spool_layout.h"
#include "queue/spool/spool_lock.h"
#include "reliability/harness.h"
#include "support/posted_line.h"
#include "support/scoped_environment.h"
#include "support/test_users.h"

namespace vorn {

using queue::HistoryRecord;
using queue::SpoolArea;
using queue::append_history;
using queue::area_path;
using queue::is_posting_area;
using queue::kAllAreas;
using queue::real_file_system;

namespace reliability {
namespace {

constexpr char kPostingGroup[] = "vornd";

// Every entry of the queue directory, deep, with what would show a change:
// kind, owner, mode, size and change time. The areas where operators ask
// the server and it answers are left out, and the times of the temporaries'
// area an ask passes through: what comes and goes there is the exchange
// itself; and the server's journal of posts, whose checkpoint it writes
// on its own whenever its socket has been idle a moment.
std::map<std::string, std::string> snapshot(const fs::path& queue) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(queue)) {
    const fs::path relative = fs::relative(entry.path(), queue);
    const std::string top = relative.begin()->string();
    if (top == "asks" || top == "answers" || relative == "tmp" || relative == "journal") continue;
    struct stat info{};
    if (lstat(entry.path().c_str(), &info) != 0) continue;
    entries[fs::relative(entry.path(), queue).string()] =
        std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + " " + std::to_string(info.st_size) +
        " " + std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
  }
  return entries;
}

class TeamSpool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a team's spool and run as its members";
    const group* posting = getgrnam(kPostingGroup);
    std::string problem;
    for (const char* name : {kTeamMemberA, kTeamMemberB, kTeamOperator}) {
      if (!find_test_user(name, &problem) || posting == nullptr) GTEST_SKIP() << problem;
    }
    ASSERT_EQ(chmod(scratch_.path().c_str(), 0755), 0);
    // As an administrator sets one up: root's, of the posting group.
    ASSERT_EQ(mkdir(spool_.c_str(), 0755), 0);
    ASSERT_EQ(chown(spool_.c_str(), 0, posting->gr_gid), 0);
    ASSERT_EQ(run_vorn(spool_, {"COUNT"}).exit_code, 0);
  }

  // vorn as the user, with the user's groups, as a login gives them.
  ProgramResult as(const char* user, const std::vector<std::string>& arguments) {
    ChildLaunch launch;
    launch.arguments = {"/usr/bin/setpriv", std::string("--reuid=") + user, std::string("--regid=") + user,
                        "--init-groups", VORN_PATH};
    launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
    launch.environment = {{"VORND_SPOOL", spool_.string()}};
    launch.directory = "/tmp";
    return run_program(launch, kLongPatience);
  }

  // A shell command line run as the user, around vorn; its exit code.
  int shell_as(const char* user, const std::string& command) {
    ChildLaunch launch;
    launch.arguments = {"/usr/bin/setpriv", std::string("--reuid=") + user, std::string("--regid=") + user,
                        "--init-groups", "/bin/sh", "-c", command};
    launch.directory = queue_.string();
    return run_program(launch, kLongPatience).exit_code;
  }

  // A root server serving the queue until the test ends, its console and
  // log in the scratch directory; started once it has said who it is, the
  // last of its start.
  std::unique_ptr<ServerProcess> serve() {
    auto server = std::make_unique<ServerProcess>(spool_, scratch_ / "console",
                                                  std::vector<std::string>{"LOG=" + log_.string()});
    EXPECT_TRUE(wait_until([this] {
      std::error_code error;
      return queue::queue_is_served(queue_.string()) && fs::file_size(queue_ / "server", error) > 0 && !error;
    }));
    return server;
  }

  // A request of A's kept aside by the server: an element it cannot read.
  std::string aside_request_of_a() {
    const std::string name = "fe-00000000000000aa-" + std::to_string(find_test_user(kTeamMemberA, nullptr)->uid);
    EXPECT_EQ(shell_as(kTeamMemberA, "printf short > waiting/" + name), 0);
    EXPECT_TRUE(wait_until([&] { return fs::exists(queue_ / "rejected" / name / "element"); }));
    return name;
  }

  // A request of A's kept aside as a server of an earlier release kept it:
  // a readable element of A's in a directory private to root.
  std::string kept_aside_as_before(const std::vector<std::string>& arguments) {
    const std::string id = posted_by(kTeamMemberA, arguments);
    const fs::path aside = queue_ / "rejected" / id;
    EXPECT_EQ(mkdir(aside.c_str(), 0700), 0);
    fs::rename(queue_ / "waiting" / id, aside / "element");
    std::ofstream(aside / "reason") << "kept aside by the test\n";
    return id;
  }

  // Until the server has taken every ask: it answers or removes each.
  bool asks_taken() {
    return wait_until([this] { return names_in(queue_ / "asks").empty(); });
  }

  std::string posted_by(const char* user, const std::vector<std::string>& arguments) {
    const ProgramResult posted = as(user, arguments);
    EXPECT_EQ(posted.exit_code, 0) << posted.err;
    return parse_posted_line(posted.out).id;
  }

  Scratch scratch_;
  fs::path spool_ = scratch_ / "spool";
  fs::path queue_ = spool_ / "queues" / "job001.que";
  fs::path log_ = scratch_ / "server.log";
};

TEST_F(TeamSpool, RootMakesThePostingAreasTheGroupsAndStickyTheRestOnlyReadable) {
  const group* posting = getgrnam(kPostingGroup);
  for (SpoolArea area : kAllAreas) {
    struct stat info{};
    const std::string path = area_path(queue_.string(), area);
    ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_uid, 0u) << path;
    EXPECT_EQ(info.st_gid, posting->gr_gid) << path;
    EXPECT_EQ(info.st_mode & 07777, is_posting_area(area) ? 03770u : 0750u) << path;
  }
  // Kept so when the server cuts the history down to its newest half.
  HistoryRecord record;
  record.id = "ff-1-1";
  record.command = std::string(100, 'x');
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(append_history(queue_.string(), record, real_file_system(), 400).ok());
  struct stat info{};
  ASSERT_EQ(lstat((queue_ / "history").c_str(), &info), 0);
  EXPECT_LT(info.st_size, 400);
  EXPECT_EQ(info.st_mode & 07777, 0640u) << "only the server writes the history";
  EXPECT_EQ(info.st_gid, posting->gr_gid) << "members read it";
}

TEST_F(TeamSpool, MembersPostAsThemselvesAndSeeWhoPostedEachRequest) {
  const std::string a = posted_by(kTeamMemberA, {"echo", "from-a"});
  const std::string b = posted_by(kTeamMemberB, {"echo", "from-b"});
  struct stat info{};
  ASSERT_EQ(lstat((queue_ / "waiting" / a).c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, find_test_user(kTeamMemberA, nullptr)->uid) << "the kernel names the poster";
  EXPECT_TRUE(a.ends_with("-" + std::to_string(info.st_uid))) << "a team's ids carry their poster: " << a;

  const ProgramResult list = as(kTeamMemberB, {"LIST"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("USER"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("from-b"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("from-a"), std::string::npos) << "another's command is its poster's to see\n" << list.out;
  EXPECT_NE(list.out.find("posted by " + std::string(kTeamMemberA)), std::string::npos) << list.out;
  const ProgramResult json = as(kTeamMemberA, {"LIST", "JSON"});
  EXPECT_NE(json.out.find("\"user\":\"" + std::string(kTeamMemberA) + "\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"user\":\"" + std::string(kTeamMemberB) + "\""), std::string::npos) << json.out;
  const ProgramResult status = as(kTeamMemberA, {"STATUS=" + b});
  EXPECT_NE(status.out.find("; posted by " + std::string(kTeamMemberB)), std::string::npos) << status.out;
  EXPECT_EQ(as(kTeamMemberB, {"COUNT"}).out, "2\n");

  // The root server records each request's poster in the history.
  ASSERT_EQ(run_vorn(spool_, {"::STOP"}).exit_code, 0);
  ServerProcess server(spool_, scratch_ / "console", {"LOG=" + (scratch_ / "server.log").string()});
  ASSERT_EQ(server.wait_exit(), 0) << read_file(scratch_ / "console");
  const ProgramResult history = as(kTeamMemberB, {"HISTORY", "JSON"});
  EXPECT_NE(history.out.find("\"id\":\"" + a + "\""), std::string::npos) << history.out;
  EXPECT_NE(history.out.find("\"outcome\":\"exited\",\"exit_status\":0"), std::string::npos) << history.out;
  EXPECT_EQ(count_of(history.out, "\"user\":\"" + std::string(kTeamMemberA) + "\""), 1u) << history.out;
  EXPECT_EQ(count_of(history.out, "\"user\":\"root\""), 1u) << history.out;
  // Each job's output is its poster's to read, and nobody else's.
  const ProgramResult output = as(kTeamMemberA, {"OUTPUT=" + a});
  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_NE(output.out.find("from-a"), std::string::npos) << output.out;
  struct stat kept{};
  ASSERT_EQ(lstat((queue_ / "output" / a).c_str(), &kept), 0);
  EXPECT_EQ(kept.st_uid, info.st_uid);
  EXPECT_EQ(kept.st_mode & 0077, 0u);
  EXPECT_EQ(as(kTeamMemberB, {"OUTPUT=" + a}).exit_code, 1);
}

// Posters' names differ in length: the USER column is as wide as the
// longest shown, so the directories line up under their heading, in the
// listing and in the history.
TEST_F(TeamSpool, TheUserColumnIsAsWideAsTheLongestPosterShown) {
  posted_by(kTeamMemberA, {"true"});
  ASSERT_EQ(run_vorn(spool_, {"::STOP"}).exit_code, 0);
  for (const char* action : {"LIST", "HISTORY"}) {
    SCOPED_TRACE(action);
    if (std::string(action) == "HISTORY") {
      ServerProcess server(spool_, scratch_ / "console", {});
      ASSERT_EQ(server.wait_exit(), 0) << read_file(scratch_ / "console");
    }
    const std::string table = run_vorn(spool_, {action}).out;
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < table.size();) {
      const std::size_t end = table.find('\n', start);
      lines.push_back(table.substr(start, end - start));
      start = end + 1;
    }
    const auto head = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("USER") != std::string::npos;
    });
    ASSERT_NE(head, lines.end()) << table;
    const std::size_t column = head->find("DIRECTORY");
    std::size_t rows = 0;
    for (auto row = head + 1; row != lines.end() && row->size() > column; ++row, ++rows) {
      EXPECT_EQ(row->compare(column, 5, "/tmp "), 0) << table;
    }
    EXPECT_EQ(rows, 2u) << "A's and root's\n" << table;
    EXPECT_NE(table.find(kTeamMemberA), std::string::npos) << table;
  }
}

// A root server runs each member's job as that member, in the queue's
// order: its uid, its login's groups, its account's home, and its job log
// written as the member.
TEST_F(TeamSpool, EachMembersJobRunsAsThatMemberInTheQueuesOrder) {
  const std::string probe = "echo \"RAN uid=$(id -u) groups=$(id -G) home=$HOME user=$USER\"";
  struct Member {
    const char* name;
    TestUser user;
    fs::path log;
    std::string id;
  };
  std::vector<Member> members;
  for (const char* name : {kTeamMemberA, kTeamMemberB}) {
    const TestUser user = *find_test_user(name, nullptr);
    const fs::path own = scratch_ / name;
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(chown(own.c_str(), user.uid, user.gid), 0);
    members.push_back({name, user, own / "job.log", ""});
  }
  for (Member& member : members) {
    member.id = posted_by(member.name, {"LOG=" + member.log.string(), "DIR=" + member.log.parent_path().string(), probe});
  }
  ASSERT_EQ(run_vorn(spool_, {"::STOP"}).exit_code, 0);
  ServerProcess server(spool_, scratch_ / "console", {});
  ASSERT_EQ(server.wait_exit(), 0) << read_file(scratch_ / "console");

  const std::string console = read_file(scratch_ / "console");
  std::size_t last = 0;
  for (const Member& member : members) {
    const passwd* account = getpwnam(member.name);
    ASSERT_NE(account, nullptr);
    std::string groups = std::to_string(member.user.gid);
    for (const char* extra : {kPostingGroup}) groups += " " + std::to_string(getgrnam(extra)->gr_gid);
    const std::string ran = "RAN uid=" + std::to_string(member.user.uid) + " groups=" + groups +
                            " home=" + account->pw_dir + " user=" + member.name;
    const std::size_t at = console.find(ran);
    ASSERT_NE(at, std::string::npos) << ran << "\n" << console;
    EXPECT_GT(at, last) << member.name << " ran out of the queue's order";
    last = at;
    const ProgramResult output = as(member.name, {"OUTPUT=" + member.id});
    EXPECT_NE(output.out.find(ran), std::string::npos) << output.out << output.err;

    struct stat info{};
    ASSERT_EQ(lstat(member.log.c_str(), &info), 0) << member.log;
    EXPECT_EQ(info.st_uid, member.user.uid) << "the job log is written as its poster";
    const std::string log = read_file(member.log);
    EXPECT_NE(log.find("QP:"), std::string::npos) << log;
    EXPECT_NE(log.find("DONE in"), std::string::npos) << log;
  }
}

// Every action of B on A's request, and every operator's part, refused
// with its reason; nothing in the queue changes.
TEST_F(TeamSpool, AMemberCanNeitherActOnAnothersRequestNorDoAnOperatorsPart) {
  const std::string a = posted_by(kTeamMemberA, {"echo", "from-a"});
  const std::string others = "posted by " + std::string(kTeamMemberA) + ": only its poster or an operator may";
  const struct {
    std::vector<std::string> arguments;
    std::string said;
  } cases[] = {
      {{"CANCEL=" + a}, others + " cancel it"},
      {{"CANCEL=1"}, others + " cancel it"},
      {{"PRTY=9", "MOVE=" + a}, others + " move it"},
      {{"REPOST=" + a}, others + " repost it"},
      {{"DISCARD=" + a}, others + " discard it"},
      {{"OUTPUT=" + a}, others + " read the output of it"},
      {{"FOLLOW=" + a}, others + " read the output of it"},
      {{"HOLD"}, "only an operator"},
      {{"RELEASE"}, "only an operator"},
      {{"::STOP"}, "only an operator may post a special command"},
      {{"::BEEP"}, "only an operator may post a special command"},
      {{"PRTYC=3", "true"}, "only an operator may post at a class above REGULAR"},
      {{"PRTYC=4", "true"}, "only an operator may post at a class above REGULAR"},
  };
  const auto before = snapshot(queue_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    const ProgramResult run = as(kTeamMemberB, c.arguments);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(snapshot(queue_), before);
  }
  // The poster and an operator may.
  EXPECT_EQ(as(kTeamOperator, {"PRTYC=4", "true"}).exit_code, 0);
  const ProgramResult moved = as(kTeamMemberA, {"PRTY=9", "MOVE=" + a});
  EXPECT_EQ(moved.exit_code, 0) << moved.err;
  const ProgramResult cancelled = as(kTeamOperator, {"CANCEL=" + a});
  EXPECT_EQ(cancelled.exit_code, 0) << cancelled.err;
  ASSERT_EQ(run_vorn(spool_, {"::STOP"}).exit_code, 0);
  ServerProcess server(spool_, scratch_ / "console", {});
  ASSERT_EQ(server.wait_exit(), 0) << read_file(scratch_ / "console");
  const ProgramResult ended = as(kTeamMemberA, {"STATUS=" + a});
  EXPECT_NE(ended.out.find("ended: cancelled"), std::string::npos) << "an operator's ask counts\n" << ended.out;
}

// Members do not write the history: the server ends and records what a
// member cancels, and no job of it runs.
TEST_F(TeamSpool, AMembersCancelOfItsWaitingRequestIsCarriedOutAndRecordedByTheServer) {
  const fs::path ran = scratch_ / "ran";
  const std::string a = posted_by(kTeamMemberA, {"touch", ran.string()});
  const ProgramResult cancel = as(kTeamMemberA, {"CANCEL=" + a});
  EXPECT_EQ(cancel.exit_code, 0) << cancel.err;
  EXPECT_NE(cancel.out.find("its server does not start it"), std::string::npos) << cancel.out;
  EXPECT_TRUE(cancel.err.empty()) << cancel.err;
  ASSERT_EQ(run_vorn(spool_, {"::STOP"}).exit_code, 0);
  ServerProcess server(spool_, scratch_ / "console", {});
  ASSERT_EQ(server.wait_exit(), 0) << read_file(scratch_ / "console");
  EXPECT_FALSE(fs::exists(ran));
  const ProgramResult history = as(kTeamMemberB, {"HISTORY", "JSON"});
  EXPECT_NE(history.out.find("\"user\":\"" + std::string(kTeamMemberA) + "\",\"started\""), std::string::npos)
      << history.out;
  EXPECT_NE(history.out.find("\"outcome\":\"cancelled\""), std::string::npos) << history.out;
}

// While the root server listens, a member's post goes through its socket
// (0660, root's and the posting group's), and its element is the member's
// as the member's own file would be: owner and name.
TEST_F(TeamSpool, AMembersPostThroughTheServersSocketIsThatMembers) {
  ServerProcess server(spool_, scratch_ / "console", {});
  const fs::path socket = queue_ / "post.sock";
  ASSERT_TRUE(wait_until([&] { return fs::exists(socket); })) << read_file(scratch_ / "console");
  struct stat info{};
  ASSERT_EQ(lstat(socket.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, getgrnam(kPostingGroup)->gr_gid);
  EXPECT_EQ(info.st_mode & 0777, 0660u);

  const fs::path go = scratch_ / "go";
  posted_by(kTeamMemberB, {"while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done"});
  const std::string a = posted_by(kTeamMemberA, {"echo", "through-the-socket"});
  EXPECT_NE(read_file(queue_ / "journal").find("echo through-the-socket"), std::string::npos)
      << "posted through the socket";
  const uid_t uid = find_test_user(kTeamMemberA, nullptr)->uid;
  ASSERT_EQ(lstat((queue_ / "waiting" / a).c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, uid);
  EXPECT_TRUE(a.ends_with("-" + std::to_string(uid))) << a;

  std::ofstream(go) << "go\n";
  ASSERT_EQ(run_vorn(spool_, {"::STOP"}).exit_code, 0);
  ASSERT_EQ(server.wait_exit(), 0) << read_file(scratch_ / "console");
  const ProgramResult history = as(kTeamMemberA, {"HISTORY", "JSON"});
  const std::size_t line = history.out.find("\"id\":\"" + a + "\"");
  ASSERT_NE(line, std::string::npos) << history.out;
  const std::string record = history.out.substr(line, history.out.find('\n', line) - line);
  EXPECT_NE(record.find("\"user\":\"" + std::string(kTeamMemberA) + "\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"outcome\":\"exited\",\"exit_status\":0"), std::string::npos) << record;
}

// Posts the server would never run are refused at once.
TEST_F(TeamSpool, RootsAndSystemAccountsJobsAreRefusedAtPostTime) {
  const ProgramResult root = run_vorn(spool_, {"true"});
  EXPECT_EQ(root.exit_code, 1) << root.err;
  EXPECT_NE(root.err.find("runs no job as root"), std::string::npos) << root.err;
  EXPECT_EQ(names_in(queue_ / "waiting").size(), 0u);
  // Root still posts the server's own commands.
  EXPECT_EQ(run_vorn(spool_, {"::NOP"}).exit_code, 0);
}

// Reposted by an operator, root or not, a member's kept-aside request is
// still the member's: its element A's, named with A's uid, and its job runs
// as A, never as the operator or root.
TEST_F(TeamSpool, AnOperatorsRepostOfAMembersKeptAsideRequestIsThatMembers) {
  const TestUser a_user = *find_test_user(kTeamMemberA, nullptr);
  const std::string probe = "echo \"RAN uid=$(id -u)\"";
  const std::string by_operator = kept_aside_as_before({probe});
  const std::string by_root = kept_aside_as_before({probe});
  const auto server = serve();
  for (const std::string& id : {by_operator, by_root}) {
    SCOPED_TRACE(id);
    const ProgramResult run = id == by_root ? run_vorn(spool_, {"REPOST=" + id}) : as(kTeamOperator, {"REPOST=" + id});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const std::string reposted = parse_posted_line(run.out).id;
    EXPECT_TRUE(reposted.ends_with("-" + std::to_string(a_user.uid))) << reposted;
    EXPECT_FALSE(fs::exists(queue_ / "rejected" / id));
    ASSERT_TRUE(wait_until(
        [&] { return as(kTeamMemberA, {"STATUS=" + reposted}).out.find("ended") != std::string::npos; }));
    const ProgramResult output = as(kTeamMemberA, {"OUTPUT=" + reposted});
    EXPECT_EQ(output.out, "RAN uid=" + std::to_string(a_user.uid) + "\n") << output.err;
    const std::string history = as(kTeamMemberA, {"HISTORY", "JSON"}).out;
    const std::size_t line = history.find("\"id\":\"" + reposted + "\"");
    ASSERT_NE(line, std::string::npos) << history;
    const std::string record = history.substr(line, history.find('\n', line) - line);
    EXPECT_NE(record.find("\"user\":\"" + std::string(kTeamMemberA) + "\""), std::string::npos) << record;
  }
}

// A repost made for a poster claims only an element of that poster's: one
// of another's put in its place since the repost looked goes back, and
// nothing is posted.
TEST_F(TeamSpool, ARepostForAPosterClaimsNoElementOfAnothers) {
  const std::string a = kept_aside_as_before({"true"});
  const std::string b = posted_by(kTeamMemberB, {"echo", "from-b"});
  const fs::path element = queue_ / "rejected" / a / "element";
  class SwappingFileSystem : public queue::FaultyFileSystem {
   public:
    std::function<void()> before_claim;
    int rename_at(int from_at, const std::string& from, int to_at, const std::string& to) override {
      if (from.ends_with("/element") && before_claim) std::exchange(before_claim, nullptr)();
      return FaultyFileSystem::rename_at(from_at, from, to_at, to);
    }
  } swapping;
  swapping.before_claim = [&] { fs::rename(queue_ / "waiting" / b, element); };
  const queue::RepostOutcome outcome = queue::repost_kept_aside_for(queue_.string(), a, 0, swapping);
  EXPECT_EQ(outcome.result, queue::RepostResult::kSpent) << outcome.post.status.message;
  EXPECT_TRUE(names_in(queue_ / "waiting").empty()) << "nothing posted";
  struct stat info{};
  ASSERT_EQ(lstat(element.c_str(), &info), 0) << "B's element back in place";
  EXPECT_EQ(info.st_uid, find_test_user(kTeamMemberB, nullptr)->uid);
}

// A member sees its own kept-aside requests, the command included, and
// reposts and discards them through the server; the reposted request is
// its own and runs as it. The server lets the group into what an earlier
// release kept private to root as it opens the queue, and keeps what it
// sets aside itself so.
TEST_F(TeamSpool, AMemberSeesRepostsAndDiscardsItsOwnKeptAsideRequests) {
  const TestUser a_user = *find_test_user(kTeamMemberA, nullptr);
  const std::string readable = kept_aside_as_before({"echo \"again-a uid=$(id -u)\""});
  const auto server = serve();
  const std::string unreadable = aside_request_of_a();
  for (const std::string& id : {readable, unreadable}) {
    struct stat directory{};
    struct stat reason{};
    struct stat element{};
    const fs::path aside = queue_ / "rejected" / id;
    ASSERT_EQ(lstat(aside.c_str(), &directory), 0);
    ASSERT_EQ(lstat((aside / "reason").c_str(), &reason), 0);
    ASSERT_EQ(lstat((aside / "element").c_str(), &element), 0);
    EXPECT_EQ(directory.st_uid, 0u);
    EXPECT_EQ(directory.st_gid, getgrnam(kPostingGroup)->gr_gid);
    EXPECT_EQ(directory.st_mode & 07777, 0750u) << id;
    EXPECT_EQ(reason.st_mode & 07777, 0640u) << id;
    EXPECT_EQ(element.st_uid, a_user.uid) << "the element stays its poster's";
  }
  struct stat posted{};
  ASSERT_EQ(lstat((queue_ / "rejected" / readable / "element").c_str(), &posted), 0);
  EXPECT_EQ(posted.st_mode & 0077, 0u) << "a posted element is its poster's alone to read";
  const ProgramResult mine = as(kTeamMemberA, {"LIST"});
  EXPECT_EQ(mine.exit_code, 0) << mine.err;
  for (const std::string& seen : {readable, unreadable, std::string("again-a"), std::string("kept aside by the")}) {
    EXPECT_NE(mine.out.find(seen), std::string::npos) << seen << "\n" << mine.out;
  }
  const ProgramResult others = as(kTeamMemberB, {"LIST"});
  EXPECT_NE(others.out.find(readable), std::string::npos) << others.out;
  EXPECT_EQ(others.out.find("again-a"), std::string::npos) << "another's command is its poster's\n" << others.out;

  const ProgramResult reposted = as(kTeamMemberA, {"REPOST=" + readable});
  ASSERT_EQ(reposted.exit_code, 0) << reposted.out << reposted.err;
  const std::string id = parse_posted_line(reposted.out).id;
  EXPECT_TRUE(id.ends_with("-" + std::to_string(a_user.uid))) << id;
  EXPECT_FALSE(fs::exists(queue_ / "rejected" / readable));
  ASSERT_TRUE(wait_until([&] { return as(kTeamMemberA, {"STATUS=" + id}).out.find("ended") != std::string::npos; }));
  EXPECT_EQ(as(kTeamMemberA, {"OUTPUT=" + id}).out, "again-a uid=" + std::to_string(a_user.uid) + "\n");

  const ProgramResult discarded = as(kTeamMemberA, {"DISCARD=" + unreadable});
  EXPECT_EQ(discarded.exit_code, 0) << discarded.err;
  EXPECT_EQ(discarded.out, "discarded " + unreadable + " in queue 1\n");
  EXPECT_TRUE(names_in(queue_ / "rejected").empty());
  const std::string history = as(kTeamMemberB, {"HISTORY", "JSON"}).out;
  EXPECT_NE(history.find("\"id\":\"" + unreadable + "\""), std::string::npos) << history;
  EXPECT_NE(history.find("\"outcome\":\"discarded\""), std::string::npos) << history;
  EXPECT_NE(read_file(log_).find("Member " + std::string(kTeamMemberA) + " asked to repost " + readable + ": done"),
            std::string::npos)
      << read_file(log_);
}

// B's attempts on A's kept-aside requests, through vorn and around it,
// are all refused, and nothing of the queue changes.
TEST_F(TeamSpool, AMemberCanNeitherSeeNorActOnAnothersKeptAsideRequest) {
  const std::string a = kept_aside_as_before({"echo", "secret-of-a"});
  const auto server = serve();
  const std::string element = "rejected/" + a + "/element";
  // B's own link to A's element, which the server sets aside as B's.
  const std::string link = "fe-00000000000000bb-" + std::to_string(find_test_user(kTeamMemberB, nullptr)->uid);
  ASSERT_EQ(shell_as(kTeamMemberB, "ln -s " + (queue_ / element).string() + " waiting/" + link), 0);
  ASSERT_TRUE(wait_until([&] { return fs::is_symlink(queue_ / "rejected" / link / "element"); }));
  const std::string others = "posted by " + std::string(kTeamMemberA) + ": only its poster or an operator may";
  const auto before = snapshot(queue_);
  const struct {
    std::vector<std::string> arguments;
    std::string said;
  } through_vorn[] = {
      {{"REPOST=" + a}, others + " repost it"},
      {{"DISCARD=" + a}, others + " discard it"},
      {{"REPOST=" + link}, "cannot be read (it is a symbolic link"},
  };
  for (const auto& c : through_vorn) {
    SCOPED_TRACE(c.arguments[0]);
    const ProgramResult run = as(kTeamMemberB, c.arguments);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(snapshot(queue_), before);
  }
  const std::string refused[] = {
      "cat " + element,
      "rm -rf rejected/" + a,
      "mv " + element + " tmp/taken",
      "ln -s ../" + element + " rejected/" + a + "/link",
      "touch rejected/" + a + "/element.new",
      "echo x >> rejected/" + a + "/reason",
  };
  for (const std::string& command : refused) {
    SCOPED_TRACE(command);
    EXPECT_NE(shell_as(kTeamMemberB, command), 0);
    EXPECT_EQ(snapshot(queue_), before);
  }
  // Asked of the server around vorn, each written whole before it is in.
  const std::string asks[] = {
      "printf 'repost " + a + "\\n' > tmp/f && mv tmp/f asks/1-1",
      "printf 'discard " + a + "\\n' > tmp/f && mv tmp/f asks/1-2",
      "printf 'repost " + link + "\\n' > tmp/f && mv tmp/f asks/1-3",
  };
  for (const std::string& command : asks) {
    SCOPED_TRACE(command);
    ASSERT_EQ(shell_as(kTeamMemberB, command), 0);
    ASSERT_TRUE(asks_taken());
    EXPECT_EQ(snapshot(queue_), before);
  }
  // Told once the server is through with the last.
  const auto told = [&](const std::string& text) {
    return wait_until([&] { return count_of(read_file(log_), text) == 2; });
  };
  EXPECT_TRUE(told("was posted by " + std::string(kTeamMemberA))) << read_file(log_);
  EXPECT_TRUE(told("asked to repost " + link + ": not reposted: it is a symbolic link")) << read_file(log_);
  EXPECT_EQ(read_file(log_).find("secret-of-a"), std::string::npos) << read_file(log_);
}

// A member's vorn on a queue whose running server is of an earlier
// release (no areas for asks) lists as before, and an ask says what to do,
// changing nothing; once root restarts the server, the ask is carried out.
TEST_F(TeamSpool, AnAskOfAServerOfAnEarlierReleaseSaysToRestartIt) {
  const std::string a = kept_aside_as_before({"true"});
  {
    const auto server = serve();
    fs::remove(queue_ / "asks");
    fs::remove(queue_ / "answers");
    const auto before = snapshot(queue_);
    const ProgramResult listed = as(kTeamMemberA, {"LIST"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find(a), std::string::npos) << listed.out;
    for (const char* user : {kTeamMemberA, kTeamOperator}) {
      SCOPED_TRACE(user);
      const ProgramResult run = as(user, {"DISCARD=" + a});
      EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
      EXPECT_NE(run.err.find("of an earlier release, takes no asks"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("root must restart it; nothing was changed"), std::string::npos) << run.err;
      EXPECT_EQ(snapshot(queue_), before);
    }
    ASSERT_EQ(run_vorn(spool_, {"::STOP"}).exit_code, 0);
    ASSERT_EQ(server->wait_exit(), 0) << read_file(scratch_ / "console");
  }
  const auto server = serve();
  const ProgramResult run = as(kTeamMemberA, {"DISCARD=" + a});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(names_in(queue_ / "rejected").empty());
}

// Answers whose askers gave up go as the server opens the queue, and as it
// serves asks; a fresh one stays for its asker.
TEST_F(TeamSpool, StaleAnswersGoAsTheServerOpensTheQueueAndServesAsks) {
  const auto age = [](const fs::path& file, int seconds) {
    timespec times[2] = {{time(nullptr) - seconds, 0}, {time(nullptr) - seconds, 0}};
    return utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
  };
  const fs::path stale = queue_ / "answers" / "1-1-1";
  const fs::path fresh = queue_ / "answers" / "1-2-2";
  std::ofstream(stale) << "answer 0 0 1\n";
  std::ofstream(fresh) << "answer 0 0 1\n";
  ASSERT_TRUE(age(stale, 6));
  {
    const auto server = serve();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
    ASSERT_TRUE(age(fresh, 6));
    EXPECT_EQ(as(kTeamOperator, {"HOLD"}).exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return !fs::exists(fresh); }));
    EXPECT_EQ(names_in(queue_ / "answers").size(), 1u) << "the hold's own answer";
  }
}

// The least uid a server runs is its setting, which vorn learns from what
// the server published: a member below it is refused at once.
TEST_F(TeamSpool, APosterBelowTheServersLeastUidIsRefusedAtPostTime) {
  const uid_t a = find_test_user(kTeamMemberA, nullptr)->uid;
  const uid_t b = find_test_user(kTeamMemberB, nullptr)->uid;
  const uid_t least = std::max(a, b);
  const char* lower = a < b ? kTeamMemberA : kTeamMemberB;
  const char* higher = a < b ? kTeamMemberB : kTeamMemberA;
  {
    const std::string setting_text = std::to_string(least);
    const ScopedEnvironment setting({{"VORND_LEAST_UID", setting_text.c_str()}});
    ASSERT_EQ(run_vorn(spool_, {"::STOP"}).exit_code, 0);
    ServerProcess server(spool_, scratch_ / "console", {});
    ASSERT_EQ(server.wait_exit(), 0) << read_file(scratch_ / "console");
  }
  const ProgramResult refused = as(lower, {"true"});
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_NE(refused.err.find("below " + std::to_string(least)), std::string::npos) << refused.err;
  EXPECT_EQ(names_in(queue_ / "waiting").size(), 0u);
  EXPECT_EQ(as(higher, {"true"}).exit_code, 0);
}

// The server's bound on each poster's waiting requests, which vorn keeps.
TEST_F(TeamSpool, APosterPastTheServersBoundOnWaitingRequestsIsRefused) {
  {
    ScopedEnvironment bound({{"VORND_MOST_WAITING_PER_POSTER", "2"}});
    ASSERT_EQ(run_vorn(spool_, {"::STOP"}).exit_code, 0);
    ServerProcess server(spool_, scratch_ / "console", {});
    ASSERT_EQ(server.wait_exit(), 0) << read_file(scratch_ / "console");
  }
  posted_by(kTeamMemberA, {"true"});
  posted_by(kTeamMemberA, {"true"});
  const ProgramResult third = as(kTeamMemberA, {"true"});
  EXPECT_EQ(third.exit_code, 1) << third.err;
  EXPECT_NE(third.err.find("at most 2 waiting requests of each poster, and 2 of yours wait"), std::string::npos)
      << third.err;
  EXPECT_EQ(names_in(queue_ / "waiting").size(), 2u);
  // Each poster has a bound of its own; an operator has none.
  posted_by(kTeamMemberB, {"true"});
  posted_by(kTeamOperator, {"true"});
  posted_by(kTeamOperator, {"true"});
  EXPECT_EQ(as(kTeamOperator, {"true"}).exit_code, 0);
}

// A member who posts around vorn past the bound gets those past it set
// aside by the server, unrun, with the reason; the rest run.
TEST_F(TeamSpool, TheServerSetsAsideWhatAPosterPlantsPastTheBound) {
  const uid_t a_uid = find_test_user(kTeamMemberA, nullptr)->uid;
  const ScopedEnvironment bound({{"VORND_MOST_WAITING_PER_POSTER", "2"}});
  const std::string first = posted_by(kTeamMemberA, {"echo", "first"});
  const std::string second = posted_by(kTeamMemberA, {"echo", "second"});
  // Copies of A's own element, under names of A's later in line.
  std::vector<std::string> planted;
  for (const char* stamp : {"7fffffffffffff01", "7fffffffffffff02"}) {
    planted.push_back("ff-" + std::string(stamp) + "-" + std::to_string(a_uid));
    ASSERT_EQ(shell_as(kTeamMemberA, "cp waiting/" + second + " tmp/copy && mv tmp/copy waiting/" + planted.back()), 0);
  }
  // B's request under a name of A's, in line between A's two, counts
  // against nobody: it is set aside for its name alone.
  queue::ElementName forged;
  ASSERT_TRUE(queue::parse_element_name(first, &forged));
  ++forged.posted_nanoseconds;
  const std::string b = posted_by(kTeamMemberB, {"true"});
  ASSERT_EQ(shell_as(kTeamMemberB, "mv waiting/" + b + " waiting/" + queue::format_element_name(forged)), 0);
  ASSERT_EQ(run_vorn(spool_, {"::STOP"}).exit_code, 0);
  ServerProcess server(spool_, scratch_ / "console", {"LOG=" + log_.string()});
  ASSERT_EQ(server.wait_exit(), 0) << read_file(scratch_ / "console");

  const std::string history = as(kTeamMemberA, {"HISTORY", "JSON"}).out;
  for (const std::string& id : {first, second}) {
    EXPECT_NE(history.find("\"id\":\"" + id + "\""), std::string::npos) << id << "\n" << history;
  }
  EXPECT_EQ(count_of(history, "\"outcome\":\"exited\""), 2u) << "A's two alone\n" << history;
  std::vector<std::string> aside = planted;
  aside.insert(aside.begin(), queue::format_element_name(forged));
  EXPECT_EQ(names_in(queue_ / "rejected"), aside);
  const std::string reason = "its poster, " + std::string(kTeamMemberA) +
                             ", had more requests waiting than the 2 that VORND_MOST_WAITING_PER_POSTER lets each have";
  EXPECT_EQ(read_file(queue_ / "rejected" / planted[0] / "reason"), reason + "\n");
  EXPECT_EQ(count_of(read_file(log_), reason), 2u) << read_file(log_);
  for (const std::string& id : planted) {
    EXPECT_NE(read_file(scratch_ / "console").find("Set " + id + " aside: its poster, " + kTeamMemberA), std::string::npos)
        << read_file(scratch_ / "console");
  }
}

// B around vorn: its own files in the shared areas, and the calls vorn
// would refuse made directly. The kernel refuses what touches A's files;
// the server follows no link, runs nothing with a second name, and acts on
// no end that B asked of A's request.
TEST_F(TeamSpool, WhatAMemberPlantsInTheSharedAreasChangesNothingOfAnothers) {
  const std::string a = posted_by(kTeamMemberA, {"echo", "from-a"});
  const std::string waiting_a = "waiting/" + a;
  const struct {
    const char* what;
    std::string command;
  } refused[] = {
      {"remove A's element", "rm -f " + waiting_a},
      {"rename A's element", "mv " + waiting_a + " waiting/ff-0000000000000001-1"},
      {"write into A's element", "echo x >> " + waiting_a},
      {"replace A's notes", "echo 'number 99' > notes/" + a},
      {"remove A's short id", "rm -f numbers/1"},
      {"write the history", "echo forged >> history"},
      {"hold the queue", "touch held"},
      {"take A's element into taken/", "mv " + waiting_a + " taken/"},
      {"move the waiting area", "mv waiting waiting.old"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const auto before = snapshot(queue_);
    EXPECT_NE(shell_as(kTeamMemberB, c.command), 0);
    EXPECT_EQ(snapshot(queue_), before);
  }
  // Planted for the server to meet: each is B's own, none is A's.
  const std::string element = "waiting/" + a;
  const std::string planted[] = {
      "ln -s " + (queue_ / element).string() + " waiting/ff-0000000000000002-1",
      "mkfifo waiting/ff-0000000000000003-1",
      "ln " + element + " waiting/ff-0000000000000004-1 || true",  // the kernel may refuse it already
      "touch cancel/" + a,
      "ln -s /etc/passwd notes/ff-0000000000000002-1",
  };
  for (const std::string& command : planted) EXPECT_EQ(shell_as(kTeamMemberB, command), 0) << command;
  // A moves its request; B renames its own to the name A's had: run, it
  // would be recorded under A's id.
  ASSERT_EQ(as(kTeamMemberA, {"PRTY=9", "MOVE=" + a}).exit_code, 0);
  const std::string b = posted_by(kTeamMemberB, {"true"});
  ASSERT_EQ(shell_as(kTeamMemberB, "mv waiting/" + b + " waiting/" + a), 0);
  const std::string status = as(kTeamMemberA, {"STATUS=" + a}).out;
  EXPECT_NE(status.find(": waiting, "), std::string::npos) << status;
  EXPECT_EQ(status.find("posted by"), std::string::npos) << "A's own, not B's\n" << status;
  ASSERT_EQ(run_vorn(spool_, {"::STOP"}).exit_code, 0);
  ServerProcess server(spool_, scratch_ / "console", {"LOG=" + (scratch_ / "server.log").string()});
  ASSERT_EQ(server.wait_exit(), 0) << read_file(scratch_ / "console");

  const std::string history = as(kTeamMemberA, {"HISTORY", "JSON"}).out;
  EXPECT_NE(history.find("\"id\":\"" + a + "\",\"number\":1,"), std::string::npos) << history;
  EXPECT_NE(history.find("\"outcome\":\"exited\",\"exit_status\":0"), std::string::npos)
      << "B's ask to end it is no ask\n" << history;
  EXPECT_FALSE(fs::exists(queue_ / "cancel" / a));
  EXPECT_EQ(count_of(history, "\"id\":\"" + a + "\""), 1u) << history;
  const std::vector<std::string> rejected = names_in(queue_ / "rejected");
  EXPECT_EQ(rejected.size(), 3u + (fs::exists(queue_ / "rejected" / "ff-0000000000000004-1") ? 1u : 0u))
      << read_file(scratch_ / "console");
  const std::string log = read_file(scratch_ / "server.log");
  EXPECT_NE(log.find("its name is one of user " + std::string(kTeamMemberA) + "'s requests"), std::string::npos)
      << log;
  EXPECT_NE(log.find("it is a symbolic link"), std::string::npos) << log;
  EXPECT_NE(log.find("it is not a regular file"), std::string::npos) << log;
  struct stat info{};
  EXPECT_EQ(lstat("/etc/passwd", &info), 0);
}

// An operator who is not root asks the running server for what the sticky
// areas leave to root, also while a job runs: each is carried out as root
// would, every element keeping its poster, and vorn says what it says when
// it does the same itself.
TEST_F(TeamSpool, AnOperatorsAsksOfAnothersRequestsAreCarriedOutByTheServer) {
  const uid_t a_uid = find_test_user(kTeamMemberA, nullptr)->uid;
  const auto server = serve();
  const std::string aside = aside_request_of_a();
  const fs::path go = scratch_ / "go";
  const std::string running = posted_by(kTeamMemberA, {"while [ ! -e " + go.string() + " ]; do sleep 0.05; done"});
  ASSERT_TRUE(wait_until([&] { return !names_in(queue_ / "started").empty(); }));
  const ProgramResult held = as(kTeamOperator, {"HOLD"});
  EXPECT_EQ(held.exit_code, 0) << held.err;
  EXPECT_EQ(held.out, "queue 1 held: its server finishes the running job and starts no new one until vorn RELEASE\n");
  EXPECT_TRUE(fs::exists(queue_ / "held"));
  std::ofstream(go).close();
  ASSERT_TRUE(wait_until([&] { return names_in(queue_ / "started").empty(); }));

  const std::string a = posted_by(kTeamMemberA, {"echo", "from-a"});
  queue::ElementName moved;
  ASSERT_TRUE(queue::parse_element_name(a, &moved));
  moved.posted_priority = moved.priority;
  moved.priority = 9;
  const struct {
    std::vector<std::string> arguments;
    int exit_code;
    std::string said;  // on standard output for exit code 0, else on standard error
  } cases[] = {
      {{"HOLD"}, 0, "queue 1 was held already: its server finishes"},
      {{"PRTY=9", "MOVE=" + a}, 0, "moved " + a + " in queue 1 to priority 9\n"},
      {{"PRTY=9", "MOVE=" + aside}, 1, "vorn: " + aside + " does not wait: it is kept aside"},
      {{"DISCARD=" + aside}, 0, "discarded " + aside + " in queue 1\n"},
      {{"DISCARD=" + aside}, 1, "only a request kept aside can be discarded: " + aside + ": ended: discarded"},
      {{"RELEASE"}, 0, "queue 1 released: its server takes requests again\n"},
      {{"RELEASE"}, 0, "queue 1 was not held: nothing to release\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const ProgramResult run = as(kTeamOperator, c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    EXPECT_NE((c.exit_code == 0 ? run.out : run.err).find(c.said), std::string::npos) << run.out << run.err;
    EXPECT_TRUE(names_in(queue_ / "asks").empty());
    if (c.arguments.back() == "MOVE=" + a) {
      struct stat info{};
      ASSERT_EQ(lstat((queue_ / "waiting" / queue::format_element_name(moved)).c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, a_uid) << "a moved element keeps its poster";
    }
  }
  EXPECT_TRUE(names_in(queue_ / "rejected").empty()) << "an ask is never taken for a request";
  ASSERT_TRUE(wait_until([&] { return as(kTeamMemberA, {"STATUS=" + a}).out.find("ended") != std::string::npos; }));
  const std::string history = as(kTeamMemberA, {"HISTORY", "JSON"}).out;
  for (const std::string& id : {running, a, aside}) {
    EXPECT_NE(history.find("\"id\":\"" + id + "\""), std::string::npos) << id << "\n" << history;
  }
  EXPECT_EQ(count_of(history, "\"user\":\"" + std::string(kTeamMemberA) + "\""), 3u) << history;
  EXPECT_NE(history.find("\"outcome\":\"discarded\""), std::string::npos) << history;
  const ProgramResult output = as(kTeamMemberA, {"OUTPUT=" + a});
  EXPECT_NE(output.out.find("from-a"), std::string::npos) << "run as its poster, after the release\n" << output.err;
  const std::string log = read_file(log_);
  EXPECT_NE(log.find("Operator " + std::string(kTeamOperator) + " asked to move " + a + " to priority 9: done"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Skipped"), std::string::npos) << log;
}

// What B writes into the shared area of asks, around vorn, is no
// operator's ask: the server removes each unperformed, says why, and
// nothing of the queue changes.
TEST_F(TeamSpool, WhatAMemberForgesAsAnOperatorsAskIsRemovedUnperformed) {
  const auto server = serve();
  const std::string aside = aside_request_of_a();
  ASSERT_EQ(run_vorn(spool_, {"HOLD"}).exit_code, 0);
  const std::string a = posted_by(kTeamMemberA, {"true"});
  // An operator's own ask, which B can read and write but did not make.
  const fs::path operators = scratch_ / "operators-ask";
  std::ofstream(operators) << "release\n";
  const TestUser op = *find_test_user(kTeamOperator, nullptr);
  ASSERT_EQ(chown(operators.c_str(), op.uid, op.gid), 0);
  ASSERT_EQ(chmod(operators.c_str(), 0666), 0);
  const std::string no_operator = "is no operator";
  const struct {
    const char* what;
    std::string command;
    std::string logged;
  } cases[] = {
      {"B's own release", "printf 'release\\n' > asks/1-1", no_operator},
      {"B's move of A's request", "printf 'move " + a + " 9\\n' > tmp/f && mv tmp/f asks/1-2", no_operator},
      {"B's discard of A's kept-aside request", "printf 'discard " + aside + "\\n' > tmp/f && mv tmp/f asks/1-3",
       "was posted by " + std::string(kTeamMemberA) + ": only its poster or an operator may discard it"},
      {"B's repost of A's kept-aside request", "printf 'repost " + aside + "\\n' > tmp/f && mv tmp/f asks/1-8",
       "was posted by " + std::string(kTeamMemberA) + ": only its poster or an operator may repost it"},
      {"a link to an operator's ask", "ln -s " + operators.string() + " asks/1-4", "it is a symbolic link"},
      {"a second name of an operator's ask", "ln " + operators.string() + " asks/1-5", "no regular file of one name"},
      {"a directory", "mkdir asks/1-6", "no regular file of one name"},
      {"a name vorn never gives", "printf 'release\\n' > asks/.release", "it is no ask of vorn's"},
  };
  const auto before = snapshot(queue_);
  std::map<std::string, std::size_t> told;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(shell_as(kTeamMemberB, c.command), 0);
    ASSERT_TRUE(asks_taken());
    // Told once the server is through with it.
    EXPECT_TRUE(wait_until([&] { return count_of(read_file(log_), c.logged) > told[c.logged]; })) << read_file(log_);
    ++told[c.logged];
    EXPECT_EQ(snapshot(queue_), before);
  }
  EXPECT_TRUE(fs::exists(operators)) << "a link removed, not what it named";
  // Nor can B answer for the server, or stand in its way there.
  EXPECT_NE(shell_as(kTeamMemberB, "printf 'answer 0 0 1\\n' > answers/1-7"), 0);
  EXPECT_FALSE(fs::exists(queue_ / "answers" / "1-7"));
}

// With no server to ask, or one that does not take the ask, an operator
// who is not root is told so, and nothing changes.
TEST_F(TeamSpool, AnOperatorsAskWithoutAServerToCarryItOutChangesNothing) {
  const std::string a = posted_by(kTeamMemberA, {"true"});
  const auto before = snapshot(queue_);
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"HOLD"}, {"RELEASE"}, {"PRTY=9", "MOVE=" + a}}) {
    SCOPED_TRACE(arguments.back());
    const ProgramResult run = as(kTeamOperator, arguments);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("on a team's queue only root or its running server may"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("no server serves it now"), std::string::npos) << run.err;
    EXPECT_EQ(snapshot(queue_), before);
    EXPECT_TRUE(names_in(queue_ / "asks").empty());
  }
  // A server stopped in its tracks never takes the ask: it is withdrawn.
  ASSERT_EQ(run_vorn(spool_, {"HOLD"}).exit_code, 0);
  const auto server = serve();
  const auto held = snapshot(queue_);
  ASSERT_EQ(kill(server->pid(), SIGSTOP), 0);
  const ProgramResult run = as(kTeamOperator, {"RELEASE"});
  ASSERT_EQ(kill(server->pid(), SIGCONT), 0);
  EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
  EXPECT_NE(run.err.find("did not take the ask within 5 seconds"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("nothing was changed"), std::string::npos) << run.err;
  EXPECT_TRUE(names_in(queue_ / "asks").empty());
  EXPECT_EQ(snapshot(queue_), held);
}

// What B plants in the shared areas where A's next step will land, and the
// steps of A's that must work all the same.
class TeamSpoolPlants : public TeamSpool {
 protected:
  // vorn as A within a pid namespace of its own, where it is process 1:
  // the pid its temporaries are named with is known beforehand.
  ProgramResult as_first_process(const char* user, const std::vector<std::string>& arguments) {
    ChildLaunch launch;
    launch.arguments = {"/usr/bin/unshare", "--pid", "--fork", "/usr/bin/setpriv", std::string("--reuid=") + user,
                        std::string("--regid=") + user, "--init-groups", VORN_PATH};
    launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
    launch.environment = {{"VORND_SPOOL", spool_.string()}};
    launch.directory = "/tmp";
    return run_program(launch, kPlantPatience);
  }

  // A's post after B's plant: it succeeds, and the plant is still B's,
  // unread and untouched, beside it.
  std::string posts_despite(const std::string& planted, const ProgramResult& posted) {
    EXPECT_EQ(posted.exit_code, 0) << posted.out << posted.err;
    const std::string id = parse_posted_line(posted.out).id;
    struct stat info{};
    EXPECT_EQ(lstat((queue_ / "waiting" / id).c_str(), &info), 0) << id;
    EXPECT_EQ(info.st_uid, uid(kTeamMemberA));
    EXPECT_EQ(lstat((queue_ / planted).c_str(), &info), 0) << planted;
    EXPECT_EQ(info.st_uid, uid(kTeamMemberB)) << planted;
    return id;
  }

  static uid_t uid(const char* user) { return find_test_user(user, nullptr)->uid; }

  // The sequence as B rewrites it: a stamp of B's choosing, A's next
  // element's name then known to B.
  std::string next_name_after(const std::string& stamp, const std::string& posted) {
    EXPECT_EQ(shell_as(kTeamMemberB, "n=$(sed -n 2p sequence); printf '" + stamp + "\\n%s\\n' \"$n\" > sequence"), 0);
    queue::ElementName name;
    EXPECT_TRUE(queue::parse_element_name(posted, &name));
    name.posted_nanoseconds = std::stoull(stamp, nullptr, 16) + 1;
    return queue::format_element_name(name);
  }

  static constexpr std::chrono::seconds kPlantPatience{60};
};

// Nor can B refuse A's posts to the server's socket by making, first, the
// temporaries the server names with its pid.
TEST_F(TeamSpoolPlants, APostThroughTheSocketGoesPastTheServersTemporariesAnotherMade) {
  // Held, so that the post waits where it can be seen.
  ASSERT_EQ(run_vorn(spool_, {"HOLD"}).exit_code, 0);
  const auto server = serve();
  const std::string pid = std::to_string(server->pid());
  ASSERT_EQ(shell_as(kTeamMemberB, "for n in $(seq 0 63); do touch tmp/" + pid + "-$n; done"), 0);
  const std::string id = posts_despite("tmp/" + pid + "-0", as(kTeamMemberA, {"echo", "past-the-plants"}));
  EXPECT_NE(read_file(queue_ / "journal").find("echo past-the-plants"), std::string::npos)
      << "posted through the socket";
}

// A post lands where B cannot stand in its way: the short id, the
// notes, the temporary and the waiting name B made first are each
// passed over, also while another process holds the sequence's lock.
TEST_F(TeamSpoolPlants, APostGoesPastWhatAnotherMemberMadeWhereItWouldLand) {
  const std::string first = posted_by(kTeamMemberA, {"true"});
  // The next short id, read from the sequence anyone in the team can read.
  ASSERT_EQ(shell_as(kTeamMemberB, "n=$(sed -n 2p sequence); echo junk > numbers/$((n + 1))"), 0);
  const ProgramResult numbered = as(kTeamMemberA, {"true"});
  posts_despite("numbers/2", numbered);
  EXPECT_EQ(parse_posted_line(numbered.out).number, 3u) << numbered.out;

  // Nor is B's entry of a higher number the queue's last request.
  ASSERT_EQ(shell_as(kTeamMemberB, "echo " + first + " > numbers/999999"), 0);
  const ProgramResult last = as(kTeamMemberA, {"STATUS=last"});
  EXPECT_EQ(last.exit_code, 0) << last.err;
  EXPECT_NE(last.out.find(parse_posted_line(numbered.out).id), std::string::npos) << last.out;

  const std::string notes = "notes/" + next_name_after("7000000000000000", first);
  ASSERT_EQ(shell_as(kTeamMemberB, "touch " + notes), 0);
  posts_despite(notes, as(kTeamMemberA, {"true"}));

  ASSERT_EQ(shell_as(kTeamMemberB, "touch tmp/1-0"), 0);
  posts_despite("tmp/1-0", as_first_process(kTeamMemberA, {"true"}));

  // Without the sequence's lock a post draws the stamp after the last
  // written, as often as it must: B's name there is no end to it.
  const std::string waiting = "waiting/" + next_name_after("7100000000000000", first);
  ASSERT_EQ(shell_as(kTeamMemberB, "touch tmp/b && mv tmp/b " + waiting), 0);
  const int lock = open((queue_ / "sequence").c_str(), O_RDONLY);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  const ProgramResult unlocked = as(kTeamMemberA, {"true"});
  close(lock);
  posts_despite(waiting, unlocked);
}

// The asks B makes first for the end of A's request, under each name A's
// own could have, neither stand in the way of A's cancel nor count: the
// server ends A's request as A asked, and nothing of B's ask is left.
TEST_F(TeamSpoolPlants, AnothersAskMadeFirstStandsInTheWayOfNoCancel) {
  const fs::path ran = scratch_ / "ran";
  const std::string uid_a = std::to_string(uid(kTeamMemberA));
  const struct {
    const char* what;
    std::string name;  // of B's ask, after A's id
  } cases[] = {
      {"the name by id alone", ""},
      {"the name with A's uid", "." + uid_a},
      {"a name of A's form", "." + uid_a + ".0000000000000000"},
  };
  std::vector<std::string> cancelled;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string a = posted_by(kTeamMemberA, {"touch", ran.string()});
    ASSERT_EQ(shell_as(kTeamMemberB, "touch cancel/" + a + c.name), 0);
    const ProgramResult cancel = as(kTeamMemberA, {"CANCEL=" + a});
    EXPECT_EQ(cancel.exit_code, 0) << cancel.err;
    EXPECT_NE(cancel.out.find("its server does not start it"), std::string::npos) << cancel.out;
    cancelled.push_back(a);
  }
  ASSERT_EQ(run_vorn(spool_, {"::STOP"}).exit_code, 0);
  ServerProcess server(spool_, scratch_ / "console", {});
  ASSERT_EQ(server.wait_exit(), 0) << read_file(scratch_ / "console");
  EXPECT_FALSE(fs::exists(ran));
  const std::string history = as(kTeamMemberA, {"HISTORY", "JSON"}).out;
  EXPECT_EQ(count_of(history, "\"outcome\":\"cancelled\""), cancelled.size()) << history;
  EXPECT_TRUE(names_in(queue_ / "cancel").empty());
}

// A member's priority within its class is its own to choose, up to the
// highest vorn gives: a name above it would put the member before
// everyone. The server sets it aside unrun, with the reason, and runs A's.
TEST_F(TeamSpoolPlants, ANameAboveThePriorityAPosterMayChooseIsSetAside) {
  const std::string a = posted_by(kTeamMemberA, {"true"});
  const std::string b = posted_by(kTeamMemberB, {"true"});
  const std::string uid_b = std::to_string(uid(kTeamMemberB));
  const std::string planted[] = {"00-0000000000000001-" + uid_b, "ef-0000000000000002-" + uid_b + "-00"};
  for (const std::string& name : planted) {
    ASSERT_EQ(shell_as(kTeamMemberB, "cp waiting/" + b + " tmp/copy && mv tmp/copy waiting/" + name), 0);
  }
  ASSERT_EQ(run_vorn(spool_, {"::STOP"}).exit_code, 0);
  ServerProcess server(spool_, scratch_ / "console", {"LOG=" + log_.string()});
  ASSERT_EQ(server.wait_exit(), 0) << read_file(scratch_ / "console");
  EXPECT_EQ(names_in(queue_ / "rejected"), std::vector<std::string>(std::begin(planted), std::end(planted)));
  EXPECT_EQ(read_file(queue_ / "rejected" / planted[0] / "reason"),
            "its name's priority, 255, is above the 15 a poster may choose\n");
  const std::string history = as(kTeamMemberA, {"HISTORY", "JSON"}).out;
  EXPECT_EQ(count_of(history, "\"outcome\":\"exited\""), 2u) << "A's and B's own\n" << history;
  EXPECT_NE(history.find("\"id\":\"" + a + "\""), std::string::npos) << history;
}

// B's notes are B's to write, and could claim A's short id for B's own
// request: the number counts only where its numbers/ entry names the
// request, in the listing and in the history the server writes, so that
// A's number names A's request alone.
TEST_F(TeamSpoolPlants, ANumberAnotherClaimsInItsOwnNotesIsNone) {
  const std::string a = posted_by(kTeamMemberA, {"true"});
  const std::string b = posted_by(kTeamMemberB, {"true"});
  ASSERT_EQ(shell_as(kTeamMemberB, "printf 'number 1\\n' > notes/" + b), 0);
  const std::string listing = as(kTeamMemberA, {"LIST", "JSON"}).out;
  EXPECT_EQ(count_of(listing, "\"number\":1,"), 1u) << listing;
  EXPECT_NE(listing.find("\"id\":\"" + a + "\",\"number\":1,"), std::string::npos) << listing;
  ASSERT_EQ(run_vorn(spool_, {"::STOP"}).exit_code, 0);
  ServerProcess server(spool_, scratch_ / "console", {});
  ASSERT_EQ(server.wait_exit(), 0) << read_file(scratch_ / "console");
  const std::string history = as(kTeamMemberA, {"HISTORY", "JSON"}).out;
  EXPECT_EQ(count_of(history, "\"number\":1,"), 1u) << history;
  const ProgramResult status = as(kTeamMemberA, {"STATUS=1"});
  EXPECT_NE(status.out.find(a), std::string::npos) << status.out << status.err;
}

}  // namespace
}  // namespace reliability

}  // namespace vorn
