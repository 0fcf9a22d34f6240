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

// The cluster's superuser; trust authentication, so any password is taken.
inline constexpr const char* kClusterUser = "vornd";

class ScratchCluster {
 public:
  // The one cluster of this test process, started at the first call. Its
  // problem() says why it cannot run (binaries missing, say).
  static ScratchCluster& shared();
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
  // postgresql://vornd@127.0.0.1:PORT/database (over the loopback port).
  std::string uri(const std::string& database, const std::string& user = kClusterUser) const;
  // The same database over the Unix socket, with the directory as host.
  std::string socket_uri(const std::string& database) const;

  // Runs statements as the superuser in the database; false (the message in
  // *problem) on failure. The rows of the last statement in *rows.
  bool sql(const std::string& database, const std::string& statements, PgResult* rows = nullptr,
           std::string* problem = nullptr);
  // Makes a login role that may post to the queues of the database.
  void make_poster_role(const std::string& database, const std::string& role);

  // Stops the cluster (fast shutdown: sessions are ended) and starts it
  // again on the same port.
  bool restart();

  const std::filesystem::path& directory() const { return directory_; }

 private:
  ScratchCluster();
  bool run_as_owner(const std::vector<std::string>& arguments, std::string* output);
  bool start();
  void stop();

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
    ScratchCluster& cluster_ = ScratchCluster::shared();                              \
    if (cluster_.binaries_missing()) GTEST_SKIP() << cluster_.problem();              \
    ASSERT_TRUE(cluster_.problem().empty()) << cluster_.problem();                    \
  } while (false)

#endif  // VORN_TESTS_POSTGRES_SCRATCH_CLUSTER_H_
