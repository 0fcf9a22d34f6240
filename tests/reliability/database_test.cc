// The real vornd and vorn on queues in a real database, under kills and
// load: nothing posted is lost, nothing that started runs twice, and the
// order of every poster holds.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "support/posted_line.h"
#include "postgres/scratch_cluster.h"
#include "queue/postgres/postgres_queue.h"
#include "queue/queue_name.h"
#include "reliability/harness.h"
#include "support/service_calls.h"

namespace vorn {

using queue::PostgresQueueService;
using queue::ScratchCluster;
using queue::StopWatch;
using queue::kNoError;
using queue::queue_name_for_number;

namespace reliability {
namespace {

// Each test gets a new database in the shared cluster, and a scratch directory for the files
// beside it. store_ holds the database's URI and goes where other tests pass a spool directory: to
// the server in VORND_SPOOL, and to run_vorn.
class DatabaseReliability : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SCRATCH_CLUSTER();
    store_ = ScratchCluster::shared().uri(ScratchCluster::shared().make_database());
    // What a first server leaves: the schema, for the posters.
    PostgresQueueService first(store_, StopWatch{});
    ASSERT_TRUE(opened(first, queue_name_for_number(1)));
    EXPECT_EQ(first.close().result, kNoError);
  }

  // Can be called many times in one test: the console is opened for appending, so a failure
  // message shows what all the servers wrote.
  std::unique_ptr<ServerProcess> start_server() const {
    return std::make_unique<ServerProcess>(store_, console_,
                                           std::vector<std::string>{"LOG=" + server_log_.string()});
  }
  // Posts through the real vorn; returns the id it printed.
  std::string post(const std::vector<std::string>& arguments) const {
    const ProgramResult result = run_vorn(store_, arguments);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return parse_posted_line(result.out).id;
  }
  // What vorn LIST shows.
  std::string listing() const { return run_vorn(store_, {"LIST"}).out; }

  // Must stay ahead of the paths below, whose initializers use it.
  Scratch scratch_;
  fs::path console_ = scratch_ / "console";
  fs::path server_log_ = scratch_ / "server.log";
  fs::path ledger_ = scratch_ / "ledger";
  std::string store_;
};

TEST_F(DatabaseReliability, ServersKilledAtRandomDuringAPostBurstLoseAndRepeatNothing) {
  const uint32_t seed = test_seed("database kills");
  std::mt19937 random(seed);
  const std::size_t posts = scaled(600, 20);
  // Declared before the servers, so destroyed after them: on an early return the last server is
  // killed first, and the reaper's wait for every child can end.
  OrphanReaper reaper;
  // Shared between the two threads, hence atomic. tokens needs no lock, as this thread reads it
  // only after the join.
  std::atomic<bool> posting{true};
  std::vector<std::string> tokens;
  std::thread poster([&] {
    for (std::size_t i = 0; i < posts; ++i) {
      tokens.push_back("token-" + std::to_string(i));
      post({ledger_command(tokens.back(), ledger_)});
    }
    posting = false;
  });
  std::size_t kills = 0;
  while (posting) {
    auto server = start_server();
    // 0 to 59 ms, so the kill can meet a server at any stage from its start onwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
    server->kill_hard();
    ++kills;
  }
  poster.join();
  // The last server drains what is left; its STOP comes after every post.
  auto last = start_server();
  post({"::STOP"});
  ASSERT_EQ(last->wait_exit(), 0) << read_file(console_);
  // Jobs that outlived their killed servers may still be about to write, so the ledger is read
  // only once they have ended. wait_exit has already reaped the last server, so its status is not
  // lost here.
  reaper.reap_all();
  std::cout << kills << " servers killed during " << posts << " posts\n";

  const std::map<std::string, int> ran = count_lines(read_lines(ledger_));
  const std::string listed = listing();
  // A token is either in the ledger once or still listed. The " >>" that ledger_command puts after
  // it keeps token-1 from being found in the line of token-10.
  for (const std::string& token : tokens) {
    const auto found = ran.find(token);
    if (found != ran.end()) {
      EXPECT_EQ(found->second, 1) << token << " ran more than once (seed " << seed << ")";
    } else {
      // Never run: then it was started when its server died, and is kept.
      EXPECT_NE(listed.find(token + " >>"), std::string::npos)
          << token << " is lost (seed " << seed << ")\n" << listed;
    }
  }
  EXPECT_NE(listed.find("Nothing waits."), std::string::npos) << listed;
}

TEST_F(DatabaseReliability, SixteenPostersAtOnceKeepEveryRequestAndEachOnesOrder) {
  constexpr int kPosters = 16;
  const std::size_t each = scaled(1000, 10);
  OrphanReaper reaper;
  auto server = start_server();
  std::vector<std::thread> posters;
  for (int poster = 0; poster < kPosters; ++poster) {
    // poster is captured by value, as the loop changes it while the threads run. A thread posts
    // its next request only after vorn has ended with the one before, which fixes the order
    // checked below.
    posters.emplace_back([&, poster] {
      for (std::size_t i = 0; i < each; ++i) {
        post({ledger_command("p" + std::to_string(poster) + "-" + std::to_string(i), ledger_)});
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  post({"::STOP"});
  ASSERT_EQ(server->wait_exit(kLongPatience), 0) << read_file(console_);
  reaper.reap_all();

  const std::vector<std::string> lines = read_lines(ledger_);
  // With no line twice, as checked below, the full count also means that none is missing.
  EXPECT_EQ(lines.size(), kPosters * each);
  std::map<std::string, long> last_of;
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    EXPECT_TRUE(seen.insert(line).second) << line << " ran twice";
    // p3-17 splits into poster p3 and number 17. The numbers are compared as numbers, since as
    // text 10 would come before 9.
    const std::size_t dash = line.find('-');
    const std::string poster = line.substr(0, dash);
    const long number = std::stol(line.substr(dash + 1));
    const auto last = last_of.find(poster);
    if (last != last_of.end()) {
      EXPECT_GT(number, last->second) << line << " out of its poster's order";
    }
    last_of[poster] = number;
  }
}

}  // namespace
}  // namespace reliability

}  // namespace vorn
