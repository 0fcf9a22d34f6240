/*
 * Runs throwaway PostgreSQL servers for tests, each in its own temporary directory that holds the
 * data, log and Unix socket. Both constructors go through prepare(), fill the data directory with
 * initdb or a copy of a primary, pick a port and call start(). They report failure through
 * problem_ instead of throwing. Server programs are launched through run_as_owner(), while SQL
 * goes over the socket. running_ records whether there is a server to stop, and the destructor
 * stops it before deleting the directory.
 */
#include "scratch_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "support/pty_session.h"
#include "support/test_users.h"

namespace vorn::queue {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOwnerName = kDatabaseOwnerUser;
// Holds the pid of the test process that made the cluster.
constexpr const char* kTestProcessFile = "test-process";

// The newest installed server's programs: /usr/lib/postgresql/<n>/bin.
fs::path find_binaries() {
  // A missing installation directory sets the error code and ends the loop, so the caller gets an
  // empty path and not an exception.
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it("/usr/lib/postgresql", error), end; !error && it != end;
       it.increment(error)) {
    if (fs::exists(it->path() / "bin" / "initdb")) found.push_back(it->path() / "bin");
  }
  if (found.empty()) return {};
  // Versions are compared as numbers: as text "9" would sort after "16", and the older server
  // would be chosen.
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return std::stoi(a.parent_path().filename().string()) <
           std::stoi(b.parent_path().filename().string());
  });
  return found.back();
}

// A loopback port nobody listens on now.
int free_port() {
  // Binding with port 0 makes the kernel choose a port, and getsockname() reads back which one.
  // The result is 0 if any step fails.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

}  // namespace

// The cluster is made on the first call and destroyed at normal process exit, which stops its
// server. Databases made in it are shared by its users, hence the numbered names from
// make_database().
ScratchCluster& ScratchCluster::shared() {
  static ScratchCluster cluster{ClusterPlace{}};
  return cluster;
}

ScratchCluster::ScratchCluster(const ClusterPlace& place) : place_(place) {
  if (!prepare()) return;
  std::string output;
  if (!run_as_owner({(binaries_ / "initdb").string(), "-D", (directory_ / "data").string(), "-U",
                     kClusterUser, "--auth=trust", "--no-sync", "--encoding=UTF8", "--locale=C"},
                    &output)) {
    problem_ = "initdb failed: " + output;
    return;
  }
  // Must precede start(), which reads this file. PostgreSQL uses the first matching line, so an
  // appended rule leaves initdb's own rules in force.
  if (!place_.trusted_network.empty()) {
    std::ofstream(directory_ / "data" / "pg_hba.conf", std::ios::app)
        << "host all all " << place_.trusted_network << " trust\n";
  }
  port_ = free_port();
  if (!start()) problem_ = "the database did not start: see " + (directory_ / "log").string();
}

// The primary must be running, as the copy is streamed from it over its socket: a -h value
// starting with a slash is a socket directory. -R writes the settings that make the copy start as
// a standby. The copied data includes pg_hba.conf, so the trusted network needs no second entry.
ScratchCluster::ScratchCluster(const ScratchCluster& primary, Replica /*tag*/) : place_(primary.place_) {
  if (!prepare()) return;
  std::string output;
  if (!run_as_owner({(binaries_ / "pg_basebackup").string(), "-D", (directory_ / "data").string(), "-R",
                     "-X", "stream", "--checkpoint=fast", "-h", primary.directory_.string(), "-p",
                     std::to_string(primary.port_), "-U", kClusterUser},
                    &output)) {
    problem_ = "pg_basebackup failed: " + output;
    return;
  }
  port_ = free_port();
  if (!start()) problem_ = "the replica did not start: see " + (directory_ / "log").string();
}

// The programs, their owner and a fresh directory of the owner's.
bool ScratchCluster::prepare() {
  binaries_ = find_binaries();
  if (binaries_.empty()) {
    binaries_missing_ = true;
    problem_ = "the PostgreSQL server programs (initdb, pg_ctl) are not installed: scripts/setup installs them";
    return false;
  }
  // PostgreSQL's server programs refuse to run as root. For other users owner_ stays empty and
  // everything runs as the current user.
  if (geteuid() == 0) {
    const std::optional<TestUser> entry = find_test_user(kOwnerName, &problem_);
    if (!entry) return false;
    owner_ = entry->uid;
    group_ = entry->gid;
  }
  // Comes after the programs and the owner are known, since stopping an abandoned server needs
  // both.
  remove_abandoned_clusters();
  std::string pattern = (fs::temp_directory_path() / "vorn-pg.XXXXXX").string();
  // mkdtemp() replaces the X's in place, so pattern then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) {
    problem_ = "cannot make a temporary directory for the database";
    return false;
  }
  directory_ = pattern;
  std::ofstream(directory_ / kTestProcessFile) << getpid() << "\n";
  // The owner has to create the data directory, log and socket in here.
  if (owner_ && chown(directory_.c_str(), *owner_, *group_) != 0) {
    problem_ = "cannot hand " + directory_.string() + " to " + kOwnerName;
    return false;
  }
  return true;
}

ScratchCluster::~ScratchCluster() {
  stop();
  // With an error code, a failed removal cannot throw out of the destructor. directory_ is empty
  // when prepare() ended before making one.
  std::error_code ignored;
  if (!directory_.empty()) fs::remove_all(directory_, ignored);
}

// In another namespace the prefix needs root, so the user is changed after
// it, by setpriv.
// A test process that crashed never stopped its cluster; the next one does,
// so that no database is left running.
void ScratchCluster::remove_abandoned_clusters() {
  std::error_code error;
  for (fs::directory_iterator it(fs::temp_directory_path(), error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().rfind("vorn-pg.", 0) != 0) continue;
    std::ifstream in(it->path() / kTestProcessFile);
    pid_t pid = 0;
    // Signal 0 only tests for existence. Just ESRCH proves the process gone: EPERM means it lives
    // under another user. A directory without a readable pid is left alone, as its process may not
    // have written it yet.
    if (!(in >> pid) || pid <= 0 || kill(pid, 0) == 0 || errno != ESRCH) continue;
    stop_cluster_in(it->path());
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

bool ScratchCluster::run_as_owner(const std::vector<std::string>& arguments, std::string* output) {
  ChildLaunch launch;
  launch.arguments = place_.prefix;
  // The order is prefix, setpriv, program: the prefix still runs with the caller's rights and the
  // program with the owner's. Without a prefix, the launch itself changes the user.
  if (!place_.prefix.empty() && owner_) {
    launch.arguments.insert(launch.arguments.end(),
                            {"/usr/bin/setpriv", "--reuid=" + std::to_string(*owner_),
                             "--regid=" + std::to_string(*group_), "--clear-groups"});
  } else {
    launch.user = owner_;
    launch.group = group_;
  }
  launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
  launch.directory = "/";  // one the owner may enter
  launch.environment = {{"LC_ALL", "C"}};
  const ProgramResult result = run_program(launch, std::chrono::seconds(120));
  if (output != nullptr) *output = result.out + result.err;
  return result.exit_code == 0;
}

// fsync is off: the tests restart the database, never the machine.
bool ScratchCluster::start() {
  // These options override postgresql.conf, so a replica does not take its primary's port or
  // socket directory from the copied files. A standby needs max_connections at least as high as
  // its primary's; both get the same value here.
  std::string options = "-k " + directory_.string() + " -p " + std::to_string(port_) +
                        " -c listen_addresses=" + place_.address +
                        " -c fsync=off -c max_connections=100";
  for (const std::string& setting : place_.settings) options += " -c " + setting;
  // -w waits until the server accepts connections, so callers may connect as soon as this returns
  // true.
  running_ = run_as_owner({(binaries_ / "pg_ctl").string(), "-D", (directory_ / "data").string(),
                           "-l", (directory_ / "log").string(), "-w", "-o", options, "start"},
                          nullptr);
  return running_;
}

void ScratchCluster::stop() {
  if (!running_) return;
  stop_cluster_in(directory_);
  running_ = false;
}

void ScratchCluster::crash() {
  if (!running_) return;
  // Immediate mode skips the shutdown checkpoint, so the next start() has to recover from the
  // write-ahead log.
  stop_cluster_in(directory_, "immediate");
  running_ = false;
}

bool ScratchCluster::promote() {
  return run_as_owner({(binaries_ / "pg_ctl").string(), "-D", (directory_ / "data").string(), "-w", "promote"},
                      nullptr);
}

// Takes a directory because it also serves clusters left by other processes. The result is
// dropped: an abandoned cluster may have no server left to stop.
void ScratchCluster::stop_cluster_in(const fs::path& directory, const char* mode) {
  run_as_owner({(binaries_ / "pg_ctl").string(), "-D", (directory / "data").string(), "-m", mode, "-w", "stop"},
               nullptr);
}

// Port and directory stay the same, so earlier URIs remain valid. After crash() the stop does
// nothing and this only starts the server.
bool ScratchCluster::restart() {
  stop();
  return start();
}

std::string ScratchCluster::make_database() {
  const std::string name = "queues" + std::to_string(++databases_);
  std::string problem;
  if (!sql("postgres", "CREATE DATABASE " + name, nullptr, &problem)) {
    // Records a test failure but lets the test go on, and the name is returned even so.
    ADD_FAILURE() << problem;
  }
  return name;
}

std::string ScratchCluster::uri(const std::string& database, const std::string& user) const {
  return "postgresql://" + user + "@" + host_and_port() + "/" + database;
}

std::string ScratchCluster::host_and_port() const { return place_.address + ":" + std::to_string(port_); }

std::string ScratchCluster::socket_uri(const std::string& database) const {
  // The host part is left empty and the socket directory given as a parameter, so this connection
  // does not depend on place_.address.
  return "postgresql://" + std::string(kClusterUser) + "@/" + database +
         "?host=" + directory_.string() + "&port=" + std::to_string(port_);
}

bool ScratchCluster::sql(const std::string& database, const std::string& statements,
                         PgResult* rows, std::string* problem) {
  PgConnection connection;
  Status status = connection.connect(socket_uri(database), "vorn-tests");
  if (status.ok()) status = rows != nullptr ? connection.run(statements.c_str(), {}, rows)
                                            : connection.run_script(statements.c_str());
  if (problem != nullptr) *problem = status.message;
  return status.ok();
}

// Roles belong to the whole cluster but these grants to one database. A second database therefore
// finds the role present and needs only the grants, and CREATE ROLE has no IF NOT EXISTS of its
// own.
void ScratchCluster::make_poster_role(const std::string& database, const std::string& role) {
  std::string problem;
  // Role names are the test's own constants.
  const std::string statements =
      "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '" + role +
      "') THEN CREATE ROLE " + role + " LOGIN; END IF; END $$;" + "GRANT USAGE ON SCHEMA vornd TO " +
      role + "; GRANT SELECT, INSERT, DELETE ON vornd.requests TO " + role +
      "; GRANT SELECT ON vornd.history, vornd.schema_version, vornd.output TO " + role +
      "; GRANT USAGE ON SEQUENCE vornd.arrival TO " + role + ";";
  EXPECT_TRUE(sql(database, statements, nullptr, &problem)) << problem;
}

}  // namespace vorn::queue
