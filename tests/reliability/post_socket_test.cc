// Posting through the running server's socket, as vorn does while a server
// listens: such a post waits, lists, cancels and runs like any; a server
// killed or stopped leaves vorn to post its own file, and so does a socket
// that someone else planted.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "reliability/harness.h"
#include "support/posted_line.h"
#include "support/test_users.h"

namespace vorn {

namespace reliability {
namespace {

// True once every thread of the process is stopped.
bool all_threads_stopped(pid_t pid) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : fs::directory_iterator(tasks)) {
    const std::string stat = read_file(task.path() / "stat");
    // The name in a stat line can itself hold spaces and parentheses, so the state is looked for
    // after the last ")". For "12 (a) b) T 1" the three characters from there are ") T", stopped
    // by a signal. Text without any ")" counts as not stopped.
    const std::size_t after_name = stat.rfind(')');
    if (after_name == std::string::npos || stat.compare(after_name, 3, ") T") != 0) return false;
  }
  return true;
}

// Each test gets a fresh scratch directory and queue, but no server until it calls start_server,
// so a test can also post with none running.
class PostSocket : public ::testing::Test {
 protected:
  void start_server() {
    // The socket is made last as the queue opens: then the server serves.
    fs::remove(socket_);
    server_ = std::make_unique<ServerProcess>(spool_, scratch_ / "console", std::vector<std::string>{});
    // With a killed server's leftover socket removed above, a socket found here can only be the
    // new server's.
    ASSERT_TRUE(wait_until([this] { return fs::exists(socket_); })) << read_file(scratch_ / "console");
  }

  // Posts through the real vorn and returns the id it printed. A failed post is recorded without
  // ending the test, since ASSERT cannot be used in a function that returns a value.
  std::string post(const std::string& command) {
    const ProgramResult posted = run_vorn(spool_, {command});
    EXPECT_EQ(posted.exit_code, 0) << posted.err;
    return parse_posted_line(posted.out).id;
  }

  // Tells the two ways of posting apart: a post taken by the server leaves its command in the
  // journal, one vorn files itself does not.
  bool journalled(const std::string& text) const { return read_file(queue_ / "journal").find(text) != std::string::npos; }
  bool ran(const std::string& token) const {
    const std::vector<std::string> lines = read_lines(ledger_);
    return std::find(lines.begin(), lines.end(), token) != lines.end();
  }
  void stop_server() {
    ASSERT_EQ(run_vorn(spool_, {"::STOP"}).exit_code, 0);
    EXPECT_EQ(server_->wait_exit(), 0) << read_file(scratch_ / "console");
  }

  // The order of these members matters: each path is built from those above it, and server_ comes
  // last so that it is destroyed before the scratch directory.
  Scratch scratch_;
  fs::path spool_ = scratch_ / "spool";
  fs::path queue_ = prepare_queue(spool_);
  fs::path socket_ = queue_ / "post.sock";
  fs::path ledger_ = scratch_ / "ledger";
  // A job that runs until the file "go" appears, so what is posted after it stays waiting for as
  // long as a test needs.
  std::string busy_ = "while [ ! -e '" + (scratch_ / "go").string() + "' ]; do sleep 0.02; done";
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(PostSocket, APostThroughTheServerWaitsListsCancelsAndRunsLikeAnyOther) {
  start_server();
  struct stat info{};
  ASSERT_EQ(lstat(socket_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  post(busy_);
  const std::string later = post(ledger_command("later", ledger_));
  const std::string cancelled = post(ledger_command("cancelled", ledger_));
  EXPECT_TRUE(journalled(ledger_command("later", ledger_))) << "posted through the socket";
  EXPECT_TRUE(fs::exists(queue_ / "waiting" / later));
  const ProgramResult list = run_vorn(spool_, {"LIST"});
  EXPECT_NE(list.out.find("later"), std::string::npos) << list.out;
  EXPECT_EQ(run_vorn(spool_, {"CANCEL=" + cancelled}).exit_code, 0);
  // This must come before the WAIT, as the later job cannot start while the busy one runs.
  std::ofstream(scratch_ / "go") << "go\n";
  const ProgramResult waited = run_vorn(spool_, {"WAIT=" + later});
  EXPECT_EQ(waited.exit_code, 0) << waited.out << waited.err;
  stop_server();
  // The busy job writes nothing to the ledger, so one line shows both that the later job ran once
  // and that the cancelled one did not run.
  EXPECT_EQ(read_lines(ledger_), std::vector<std::string>{"later"});
  EXPECT_FALSE(fs::exists(socket_)) << "a closing server takes its socket away";
}

TEST_F(PostSocket, AKilledOrStoppedServerLeavesVornToPostItsOwnFileOnce) {
  start_server();
  server_->kill_hard();
  ASSERT_TRUE(fs::exists(socket_)) << "a killed server leaves its socket";
  const std::string after_kill = post(ledger_command("after-kill", ledger_));
  EXPECT_TRUE(fs::exists(queue_ / "waiting" / after_kill));
  EXPECT_FALSE(journalled("after-kill"));

  start_server();
  ASSERT_TRUE(wait_until([this] { return ran("after-kill"); }));
  // Stopped whole before the post: a server stopped between its greeting
  // and its answer leaves the post's fate unknown to its poster instead.
  ASSERT_EQ(kill(server_->pid(), SIGSTOP), 0);
  // SIGSTOP takes effect some time after kill returns, so the post waits until no thread can still
  // answer it.
  ASSERT_TRUE(wait_until([this] { return all_threads_stopped(server_->pid()); }));
  const std::string stopped = post(ledger_command("while-stopped", ledger_));
  EXPECT_TRUE(fs::exists(queue_ / "waiting" / stopped));
  ASSERT_EQ(kill(server_->pid(), SIGCONT), 0);
  ASSERT_TRUE(wait_until([this] { return ran("while-stopped"); }));
  stop_server();
  // Comparing the whole ledger also catches a post that was delivered twice, once by socket and
  // once as a file.
  EXPECT_EQ(read_lines(ledger_), (std::vector<std::string>{"after-kill", "while-stopped"}));
}

// What the test listens on itself, planted where the server's socket goes.
class PlantedSocket {
 public:
  explicit PlantedSocket(const fs::path& path) : path_(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Non-blocking, so that connected() returns at once when nobody has called.
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(listen(fd_, 8), 0);
  }
  ~PlantedSocket() {
    close(fd_);
    fs::remove(path_);
  }
  PlantedSocket(const PlantedSocket&) = delete;
  PlantedSocket& operator=(const PlantedSocket&) = delete;
  // Takes one pending connection off the queue, if there is one. A caller that has already hung up
  // still counts, so this can be asked after vorn has exited.
  bool connected() const {
    const int accepted = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) close(accepted);
    return accepted >= 0;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

TEST_F(PostSocket, ASocketVornCannotTrustIsPassedByAndThePostIsAFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's socket";
  std::string problem;
  const std::optional<TestUser> hostile = find_test_user(kReliabilityUser, &problem);
  if (!hostile) GTEST_SKIP() << problem;
  const struct {
    const char* plant;
    fs::path bound;  // where the planted socket is bound
    std::function<void()> plant_it;
  } cases[] = {
      {"a symbolic link to a socket", scratch_ / "elsewhere.sock",
       [&] { fs::create_symlink(scratch_ / "elsewhere.sock", socket_); }},
      {"another user's socket", socket_, [&] { ASSERT_EQ(chown(socket_.c_str(), hostile->uid, hostile->gid), 0); }},
      {"a socket others may write", socket_, [&] { ASSERT_EQ(chmod(socket_.c_str(), 0666), 0); }},
  };
  for (const auto& c : cases) {
    // Bound before plant_it runs, because chown and chmod need the socket to exist.
    PlantedSocket planted(c.bound);
    c.plant_it();
    const std::string id = post("true");
    EXPECT_TRUE(fs::exists(queue_ / "waiting" / id)) << c.plant;
    EXPECT_FALSE(planted.connected()) << c.plant;
    // In the first case socket_ is a link, which the destructor leaves since it removes only
    // elsewhere.sock; the next case could not bind there. In the others the destructor then finds
    // nothing to remove, which is no error.
    fs::remove(socket_);
  }
}

}  // namespace
}  // namespace reliability

}  // namespace vorn
