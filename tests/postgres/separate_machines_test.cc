// As on separate machines: the database, a server, a standby and two
// posting hosts, each in a network namespace of its own, joined to the
// database's by veth links on a bridge, with namespace-private addresses.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_cluster.h"
#include "support/pty_session.h"

namespace vorn::queue {

namespace {

namespace fs = std::filesystem;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kDatabaseAddress = "10.77.0.1";

bool run(const std::vector<std::string>& arguments) {
  ChildLaunch launch;
  launch.arguments = arguments;
  return run_program(launch).exit_code == 0;
}

// The namespaces and their links; removed (links and all) at the end.
class Network {
 public:
  // Hosts get 10.77.0.11, .12, ... in the order given.
  explicit Network(const std::vector<std::string>& hosts) {
    const std::string tag = std::to_string(getpid());
    database_ = "vorn-db-" + tag;
    ok_ = run({kIp, "netns", "add", database_}) &&
          run({kIp, "-n", database_, "link", "set", "lo", "up"}) &&
          run({kIp, "-n", database_, "link", "add", "br0", "type", "bridge"}) &&
          run({kIp, "-n", database_, "addr", "add", std::string(kDatabaseAddress) + "/24", "dev", "br0"}) &&
          run({kIp, "-n", database_, "link", "set", "br0", "up"});
    for (std::size_t i = 0; ok_ && i < hosts.size(); ++i) {
      const std::string name = "vorn-" + hosts[i] + "-" + tag;
      const std::string link = "v" + std::to_string(i);
      names_.push_back(name);
      ok_ = run({kIp, "netns", "add", name}) &&
            run({kIp, "link", "add", link, "netns", database_, "type", "veth", "peer", "name", "eth0",
                 "netns", name}) &&
            run({kIp, "-n", database_, "link", "set", link, "master", "br0"}) &&
            run({kIp, "-n", database_, "link", "set", link, "up"}) &&
            run({kIp, "-n", name, "addr", "add", "10.77.0." + std::to_string(11 + i) + "/24", "dev", "eth0"}) &&
            run({kIp, "-n", name, "link", "set", "eth0", "up"}) &&
            run({kIp, "-n", name, "link", "set", "lo", "up"});
    }
  }
  ~Network() {
    for (const std::string& name : names_) run({kIp, "netns", "del", name});
    run({kIp, "netns", "del", database_});
  }
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  bool ok() const { return ok_; }
  // The command prefix that runs a program on host i (or the database's).
  std::vector<std::string> on_host(std::size_t i) const { return {kIp, "netns", "exec", names_[i]}; }
  std::vector<std::string> on_database() const { return {kIp, "netns", "exec", database_}; }
  // Cuts host i off: its link is down on the database's side.
  bool cut(std::size_t i) const { return run({kIp, "-n", database_, "link", "set", "v" + std::to_string(i), "down"}); }

 private:
  std::string database_;
  std::vector<std::string> names_;
  bool ok_ = false;
};

std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class SeparateMachines : public testing::Test {
 protected:
  enum Host { kServer, kStandby, kFirstPoster, kSecondPoster };

  void SetUp() override {
    REQUIRE_SCRATCH_CLUSTER();
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    network_ = std::make_unique<Network>(std::vector<std::string>{"srv", "standby", "host1", "host2"});
    ASSERT_TRUE(network_->ok()) << "cannot make the network namespaces";
    // The database drops a session whose host is cut off within seconds.
    cluster_ = std::make_unique<ScratchCluster>(
        ClusterPlace{network_->on_database(), kDatabaseAddress, "10.77.0.0/24",
                     {"tcp_keepalives_idle=1", "tcp_keepalives_interval=1", "tcp_keepalives_count=2",
                      "tcp_user_timeout=3000"}});
    ASSERT_TRUE(cluster_->problem().empty()) << cluster_->problem();
    database_ = cluster_->make_database();
    store_ = cluster_->uri(database_);
    std::string pattern = (fs::temp_directory_path() / "vornd_hosts.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    servers_.clear();
    cluster_.reset();
    network_.reset();
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  PtySession& start_server(Host host, std::vector<std::string> arguments = {},
                           const std::map<std::string, std::optional<std::string>>& more = {}) {
    ChildLaunch launch;
    launch.arguments = network_->on_host(host);
    launch.arguments.push_back(VORND_PATH);
    launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
    launch.environment = {{"TERM", "xterm"}, {"LC_ALL", "C.UTF-8"}, {"VORND_SPOOL", store_}};
    launch.environment.insert(more.begin(), more.end());
    launch.directory = dir_.string();
    servers_.push_back(std::make_unique<PtySession>(launch));
    return *servers_.back();
  }

  // A server on a host of its own kernel, as far as it can tell: the
  // namespaces share this one's, so the boot id it reads is replaced (in a
  // mount namespace of its own) by one of another boot.
  PtySession& start_server_on_another_boot(Host host, const std::string& arguments) {
    const fs::path boot = dir_ / "another-boot-id";
    std::ofstream(boot) << "00000000-0000-4000-8000-00000000b007\n";
    ChildLaunch launch;
    launch.arguments = network_->on_host(host);
    launch.arguments.insert(launch.arguments.end(),
                            {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                             "mount --bind '" + boot.string() + "' /proc/sys/kernel/random/boot_id && exec " +
                                 VORND_PATH + " " + arguments});
    launch.environment = {{"TERM", "xterm"}, {"LC_ALL", "C.UTF-8"}, {"VORND_SPOOL", store_}};
    launch.directory = dir_.string();
    servers_.push_back(std::make_unique<PtySession>(launch));
    return *servers_.back();
  }

  // True once a server's session waits for a post after a take.
  bool server_waits() {
    for (int tries = 0; tries < 2000; ++tries) {
      PgResult rows;
      if (cluster_->sql(database_,
                        "SELECT 1 FROM pg_stat_activity WHERE application_name = 'vornd' "
                        "AND state = 'idle' AND query LIKE 'WITH hold AS %'",
                        &rows) &&
          rows.rows() > 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  ProgramResult vorn(Host host, const std::vector<std::string>& arguments) const {
    ChildLaunch launch;
    launch.arguments = network_->on_host(host);
    launch.arguments.push_back(VORN_PATH);
    launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
    launch.environment = {{"VORND_SPOOL", store_}};
    launch.directory = dir_.string();
    return run_program(launch);
  }
  void post(Host host, const std::vector<std::string>& arguments) const {
    const ProgramResult result = vorn(host, arguments);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  }

  std::string to_ledger(const std::string& token) const {
    return "echo " + token + " >> '" + (dir_ / "ledger").string() + "'";
  }
  // Appends its token once the test creates the file of that name.
  std::string waiting_for(const std::string& name) const {
    return "echo " + name + "-started; while [ ! -e '" + (dir_ / name).string() +
           "' ]; do sleep 0.02; done; " + to_ledger(name);
  }
  void release(const std::string& name) const { std::ofstream(dir_ / name) << "go\n"; }

  std::unique_ptr<Network> network_;
  std::unique_ptr<ScratchCluster> cluster_;
  std::string database_, store_;
  fs::path dir_;
  std::vector<std::unique_ptr<PtySession>> servers_;
};

TEST_F(SeparateMachines, PostsFromTwoHostsAreServedInOrderAndAStandbyTakesOverACutOffServer) {
  PtySession& server = start_server(kServer);
  ASSERT_TRUE(server_waits()) << server.output();
  post(kFirstPoster, {waiting_for("busy")});
  ASSERT_TRUE(server.wait_for("busy-started")) << server.output();
  post(kFirstPoster, {to_ledger("a")});
  post(kSecondPoster, {to_ledger("b")});
  post(kFirstPoster, {"PRTY=5", to_ledger("c")});
  release("busy");
  post(kSecondPoster, {waiting_for("long")});
  ASSERT_TRUE(server.wait_for("long-started")) << server.output();
  EXPECT_EQ(read_lines(dir_ / "ledger"), (std::vector<std::string>{"busy", "c", "a", "b"}));

  // The server's host is cut off while its job runs; the standby, waiting on
  // a third host, gets the queue once the database has dropped the session.
  // The hosts share one kernel, so the standby, on the same boot, ends the
  // cut server's job before it starts one.
  PtySession& standby = start_server(kStandby, {"STANDBY"});
  ASSERT_TRUE(network_->cut(kServer));
  EXPECT_TRUE(standby.wait_for("aside: it was running when its server stopped", std::chrono::seconds(60)))
      << standby.output();
  EXPECT_TRUE(standby.wait_for("Ended the job of ")) << standby.output();
  post(kFirstPoster, {to_ledger("d")});
  EXPECT_TRUE(standby.wait_for("d >> ")) << standby.output();
  release("long");
  std::vector<std::string> lines;
  for (int tries = 0; tries < 1000 && lines.size() < 5; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = read_lines(dir_ / "ledger");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  lines = read_lines(dir_ / "ledger");
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "busy", "c", "d"}));

  const ProgramResult list = vorn(kSecondPoster, {"LIST"});
  EXPECT_NE(list.out.find("Nothing waits."), std::string::npos) << list.out << list.err;
  EXPECT_NE(list.out.find("long-started"), std::string::npos) << list.out;  // kept aside, not run again
  EXPECT_EQ(standby.output().find("long-started"), std::string::npos) << standby.output();
}

// A server cut off from the database while its job runs ends the job
// itself once VORND_FENCE_SECONDS have passed; a standby on another host
// that gets the queue starts nothing before that server's fence has passed.
// The two jobs never run at once: the cut one's last beat comes before the
// standby's job begins.
TEST_F(SeparateMachines, AJobOfACutOffServerHasEndedBeforeAStandbyOnAnotherHostStartsOne) {
  PtySession& server = start_server(kServer, {}, {{"VORND_FENCE_SECONDS", "3"}});
  ASSERT_TRUE(server_waits()) << server.output();
  const fs::path beats = dir_ / "beats";
  const fs::path began = dir_ / "began";
  // Beats every 0.1 s, for two minutes at most, until its group is ended.
  post(kFirstPoster, {"echo cut-started; i=0; while [ $i -lt 1200 ]; do date +%s.%N >> '" + beats.string() +
                          "'; sleep 0.1; i=$((i+1)); done"});
  ASSERT_TRUE(server.wait_for("cut-started")) << server.output();
  post(kSecondPoster, {"date +%s.%N > '" + began.string() + "'; echo standby-job-$((6*7))"});
  PtySession& standby = start_server_on_another_boot(kStandby, "STANDBY");
  std::this_thread::sleep_for(std::chrono::seconds(6));  // a renewal of the fence or so
  ASSERT_TRUE(network_->cut(kServer));
  EXPECT_TRUE(standby.wait_for("Starting nothing for ", std::chrono::seconds(60))) << standby.output();
  EXPECT_TRUE(server.wait_for("No database for 3 s (VORND_FENCE_SECONDS): ending", std::chrono::seconds(60)))
      << server.output();
  EXPECT_TRUE(standby.wait_for("standby-job-42", std::chrono::seconds(90))) << standby.output();

  const std::vector<std::string> beat_lines = read_lines(beats);
  const std::vector<std::string> began_lines = read_lines(began);
  ASSERT_FALSE(beat_lines.empty());
  ASSERT_EQ(began_lines.size(), 1u);
  EXPECT_LT(std::stod(beat_lines.back()), std::stod(began_lines[0]));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(read_lines(beats).size(), beat_lines.size()) << "the cut server's job still runs";
}

}  // namespace

}  // namespace vorn::queue
