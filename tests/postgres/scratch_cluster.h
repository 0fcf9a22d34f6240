// A throwaway database cluster for the tests: made with initdb in a fresh
// temporary directory, listening on a Unix socket there and on a free
// loopback port, run as an unprivileged user (the database refuses root),
// and stopped and removed when the test process ends.
#ifndef VORN_TESTS_POSTGRES_SCRATCH_CLUSTER_H_
#define VORN_TESTS_POSTGRES_SCRATCH_CLUSTER_H_

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "queue/postgres/connection.h"

namespace vorn::queue {

// The cluster's superuser; trust authentication, so any password is taken.
inline constexpr const char* kClusterUser = "vornd";

// Where a cluster runs: by default on the loopback address of this network
// namespace; else inside another one, through a command prefix that enters
// it (ip netns exec NAME), listening on an address there and trusting
// clients of a network.
struct ClusterPlace {
  std::vector<std::string> prefix;
  std::string address = "127.0.0.1";
  std::string trusted_network;       // e.g. "10.77.0.0/16"; empty: loopback only
  std::vector<std::string> settings;  // more "-c name=value" for the server
};

class ScratchCluster {
 public:
  // The one cluster of this test process, started at the first call. Its
  // problem() says why it cannot run (binaries missing, say).
  static ScratchCluster& shared();
  explicit ScratchCluster(const ClusterPlace& place);
  // A streaming replica of primary (pg_basebackup -R, after a fast
  // checkpoint: a spread one takes minutes), hot standby, in the
  // same place, on a port of its own.
  enum class Replica { kStreaming };
  ScratchCluster(const ScratchCluster& primary, Replica tag);
  ~ScratchCluster();
  ScratchCluster(const ScratchCluster&) = delete;
  ScratchCluster& operator=(const ScratchCluster&) = delete;

  // Empty while the cluster runs; else why it does not.
  const std::string& problem() const { return problem_; }
  // True when the server's programs are not installed at all: the one case
  // in which a test skips.
  bool binaries_missing() const { return binaries_missing_; }

  // A fresh, empty database; its name.
  std::string make_database();
  // postgresql://vornd@ADDRESS:PORT/database (over TCP, the loopback port
  // by default).
  std::string uri(const std::string& database, const std::string& user = kClusterUser) const;
  // The same database over the Unix socket, with the directory as host.
  std::string socket_uri(const std::string& database) const;

  // Runs statements as the superuser in the database, over the socket
  // (which every network namespace reaches); false (the message in
  // *problem) on failure. The rows of the last statement in *rows.
  bool sql(const std::string& database, const std::string& statements, PgResult* rows = nullptr,
           std::string* problem = nullptr);
  // Makes a login role that may post to the queues of the database.
  void make_poster_role(const std::string& database, const std::string& role);

  // Stops the cluster (fast shutdown: sessions are ended) and starts it
  // again on the same port.
  bool restart();
  // The two halves of restart, for a database that stays away a while.
  void stop();
  bool start();
  // Stops the cluster at once, as a crash would (immediate shutdown: no
  // checkpoint, and a replica gets only what was streamed already).
  void crash();
  // Makes a replica a primary, waiting until it takes writes.
  bool promote();
  // "ADDRESS:PORT", for a multi-host URI.
  std::string host_and_port() const;

  const std::filesystem::path& directory() const { return directory_; }

 private:
  bool prepare();
  bool run_as_owner(const std::vector<std::string>& arguments, std::string* output);
  void stop_cluster_in(const std::filesystem::path& directory, const char* mode = "fast");
  void remove_abandoned_clusters();

  ClusterPlace place_;
  std::filesystem::path directory_;
  std::filesystem::path binaries_;
  int port_ = 0;
  std::optional<uid_t> owner_;
  std::optional<gid_t> group_;
  std::string problem_;
  bool binaries_missing_ = false;
  bool running_ = false;
  int databases_ = 0;
};

// Skips the test when the database's programs are missing; fails it when
// they are there but the cluster cannot run.
#define REQUIRE_SCRATCH_CLUSTER()                                                     \
  do {                                                                                \
    ScratchCluster& shared_ = ScratchCluster::shared();                                \
    if (shared_.binaries_missing()) GTEST_SKIP() << shared_.problem();                \
    ASSERT_TRUE(shared_.problem().empty()) << shared_.problem();                      \
  } while (false)

}  // namespace vorn::queue

#endif  // VORN_TESTS_POSTGRES_SCRATCH_CLUSTER_H_
