// The real vornd under load: many clients posting at once while it drains,
// and a queue of a hundred thousand waiting requests.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <set>

#include "reliability/harness.h"
#include "queue/spool/spool_post.h"

namespace vorn {

using queue::JobRequest;
using queue::PostOutcome;
using queue::SpoolArea;
using queue::area_path;
using queue::post_request;

namespace reliability {
namespace {

constexpr std::uintmax_t kElementRoom = 8192;  // a small file, with its inode, on tmpfs

struct Posted {
  std::string token;
  int priority;
};

// What client `client` posts, in its order: reproducible from the seed.
std::vector<Posted> client_plan(uint32_t seed, int client, std::size_t count) {
  std::mt19937 random(seed + static_cast<uint32_t>(client));
  std::vector<Posted> plan;
  for (std::size_t i = 0; i < count; ++i) {
    plan.push_back({"c" + std::to_string(client) + "-" + std::to_string(i), static_cast<int>(random() % 4) * 5});
  }
  return plan;
}

TEST(Load, SixteenClientsPostingAtOnceAreEachRunOnceInDeliveryOrder) {
  constexpr int kClients = 16;
  const std::size_t per_client = scaled(2000, 50);
  const uint32_t seed = test_seed("sixteen posting clients");
  Scratch scratch(kElementRoom * kClients * per_client);
  const fs::path spool = scratch / "spool";
  const fs::path ledger = scratch / "ledger";
  const std::string queue = prepare_queue(spool);
  ServerProcess server(spool, scratch / "console", {"LOG=" + (scratch / "server.log").string()});

  std::vector<pid_t> clients;
  for (int client = 0; client < kClients; ++client) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (const Posted& post : client_plan(seed, client, per_client)) {
        const JobRequest request = job(ledger_command(post.token, ledger));
        if (!post_request(queue, request, static_cast<uint8_t>(post.priority)).status.ok()) _exit(1);
      }
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    clients.push_back(pid);
  }
  for (pid_t pid : clients) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a client failed to post";
  }
  ASSERT_TRUE(post_request(queue, job("::STOP"), 0).status.ok());
  ASSERT_EQ(server.wait_exit(kLongPatience), 0) << read_file(scratch / "console");

  const std::vector<std::string> ran = read_lines(ledger);
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < ran.size(); ++i) {
    EXPECT_TRUE(position.emplace(ran[i], i).second) << ran[i] << " ran twice";
  }
  ASSERT_EQ(ran.size(), kClients * per_client);
  // A client's later post never overtakes an earlier one of the same or a
  // higher priority: when the later one was taken, the earlier one was
  // already waiting, and it sorts first.
  std::size_t out_of_order = 0;
  for (int client = 0; client < kClients; ++client) {
    // The latest position so far among this client's posts of priority p or more.
    std::vector<long> latest_at_or_above(16, -1);
    for (const Posted& post : client_plan(seed, client, per_client)) {
      ASSERT_EQ(position.count(post.token), 1u) << post.token << " was lost";
      const auto at = static_cast<long>(position[post.token]);
      if (at < latest_at_or_above[static_cast<std::size_t>(post.priority)]) ++out_of_order;
      for (int p = 0; p <= post.priority; ++p) {
        long& latest = latest_at_or_above[static_cast<std::size_t>(p)];
        latest = std::max(latest, at);
      }
    }
  }
  EXPECT_EQ(out_of_order, 0u);
  std::cout << "sixteen posting clients: " << kClients * per_client << " requests posted, " << ran.size()
            << " run, each once\n";
}

// With a hundred thousand waiting, a new server still takes them in order,
// one posted at the top of the line is taken next, and vorn LIST lists all.
TEST(Load, AHundredThousandWaitingAreServedInOrderAndListed) {
  const std::size_t waiting = scaled(100000, 5000);
  const std::size_t checked = 200;
  std::mt19937 random(test_seed("a hundred thousand waiting"));
  Scratch scratch(kElementRoom * waiting);
  const fs::path spool = scratch / "spool";
  const fs::path ledger = scratch / "ledger";
  const fs::path gate = scratch / "gate";
  const std::string queue = prepare_queue(spool);

  std::vector<std::string> ids;
  for (std::size_t i = 0; i < waiting; ++i) {
    const PostOutcome outcome = post_request(queue, job(ledger_command("w" + std::to_string(i), ledger)),
                                             static_cast<uint8_t>(random() % 15));
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.message;
    ids.push_back(outcome.id);
  }
  // The first job holds the server until the test has posted past the crowd.
  ASSERT_TRUE(post_request(queue,
                           job(ledger_command("gate", ledger) + "; while [ ! -e '" + gate.string() +
                               "' ]; do sleep 0.01; done"),
                           15)
                  .status.ok());
  ServerProcess server(spool, scratch / "console", {"LOG=" + (scratch / "server.log").string()});
  ASSERT_TRUE(wait_until([&] { return read_lines(ledger).size() == 1; }, kLongPatience));
  ASSERT_TRUE(post_request(queue, job(ledger_command("urgent", ledger)), 15).status.ok());
  std::ofstream(gate) << "go\n";

  ASSERT_TRUE(wait_until([&] { return read_lines(ledger).size() >= checked + 2; }, kLongPatience));
  const ProgramResult busy = run_vorn(spool, {"LIST"});
  EXPECT_EQ(busy.exit_code, 0) << busy.err;
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  ASSERT_EQ(server.wait_exit(kLongPatience), 0);

  // Delivery order: priority first, then the order of posting.
  std::vector<std::string> order(ids.size());
  std::vector<std::size_t> index(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) index[i] = i;
  std::sort(index.begin(), index.end(), [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
  const std::vector<std::string> ran = read_lines(ledger);
  ASSERT_GE(ran.size(), checked + 2);
  EXPECT_EQ(ran[0], "gate");
  EXPECT_EQ(ran[1], "urgent");
  for (std::size_t i = 2; i < ran.size(); ++i) {
    ASSERT_EQ(ran[i], "w" + std::to_string(index[i - 2])) << "at " << i;
  }

  // What the server left is all there, and listed whole, in order.
  const std::size_t left = waiting - (ran.size() - 2);
  EXPECT_EQ(names_in(area_path(queue, SpoolArea::kWaiting)).size(), left);
  const ProgramResult list = run_vorn(spool, {"LIST"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("Waiting, in delivery order (" + std::to_string(left) + "):"), std::string::npos)
      << list.out.substr(0, 300);
  EXPECT_EQ(count_of(list.out, " " + std::string(ids[index[ran.size() - 2]]) + " "), 1u);
  EXPECT_EQ(count_of(list.out, "echo w"), left);
  EXPECT_LT(list.out.find(ids[index[ran.size() - 2]]), list.out.find(ids[index.back()]));
  std::cout << "a hundred thousand waiting: " << waiting << " posted, " << ran.size() << " run in order, "
            << left << " listed by vorn LIST\n";
}

}  // namespace
}  // namespace reliability

}  // namespace vorn
