// Posting clients killed at random points: the waiting area only ever holds
// whole elements, every post that was reported done is there, and what the
// killed posters left in the temporary area is cleared by the next post
// without getting in anyone's way.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "reliability/harness.h"
#include "support/posted_line.h"
#include "queue/spool/element_file.h"
#include "queue/spool/spool_post.h"

namespace vorn {

using queue::JobRequest;
using queue::SpoolArea;
using queue::area_path;
using queue::post_request;
using queue::read_element;

namespace reliability {
namespace {

// Posts through the spool's own post in a loop, reporting each done post.
pid_t start_library_poster(const std::string& queue, const fs::path& ledger, const fs::path& report, int round) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int out = open(report.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  for (int i = 0;; ++i) {
    const std::string token = "p" + std::to_string(round) + "-" + std::to_string(i);
    if (!post_request(queue, job(ledger_command(token, ledger)), static_cast<uint8_t>(i % 16)).status.ok()) {
      _exit(1);
    }
    const std::string line = token + "\n";
    if (write(out, line.data(), line.size()) < 0) _exit(1);
  }
}

// One run of the real vorn, its output to the report file.
pid_t start_vorn_poster(const fs::path& spool, const fs::path& ledger, const fs::path& report, int round) {
  const std::string command = ledger_command("v" + std::to_string(round), ledger);
  const std::string spool_setting = "VORND_SPOOL=" + spool.string();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int out = open(report.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
  putenv(const_cast<char*>(spool_setting.c_str()));
  execl(VORN_PATH, "vorn", command.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

TEST(ClientKills, KilledPostersLeaveOnlyWholeElementsAndNothingInTheWay) {
  std::mt19937 random(test_seed("killed posters"));
  const int rounds = static_cast<int>(scaled(200, 50));
  Scratch scratch;
  const fs::path spool = scratch / "spool";
  const fs::path ledger = scratch / "ledger";
  const fs::path report = scratch / "report";
  const std::string queue = prepare_queue(spool);

  std::set<std::string> reported;
  std::set<std::string> leftovers;
  for (int round = 0; round < rounds; ++round) {
    const bool library = round % 2 == 0;
    const pid_t poster = library ? start_library_poster(queue, ledger, report, round)
                                 : start_vorn_poster(spool, ledger, report, round);
    ASSERT_GT(poster, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (library ? 15000 : 8000)));
    kill(poster, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(poster, &status, 0), poster);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "round " << round << " failed to post";
    // The next round's first post clears them: count them now.
    for (const std::string& name : names_in(area_path(queue, SpoolArea::kTemporary))) leftovers.insert(name);
  }
  for (const std::string& line : read_lines(report)) {
    if (line.rfind("posted ", 0) == 0) {
      reported.insert("vorn " + parse_posted_line(line).id);
    } else if (!line.empty() && line[0] == 'p') {
      reported.insert(line);
    }
  }

  // Whole or absent, never half: every waiting element reads back whole.
  std::set<std::string> waiting_tokens;
  std::set<std::string> waiting_ids;
  for (const std::string& name : names_in(area_path(queue, SpoolArea::kWaiting))) {
    JobRequest request{};
    std::string reason;
    ASSERT_TRUE(read_element(queue, SpoolArea::kWaiting, name, &request, &reason)) << name << ": " << reason;
    const std::string command = request.command;
    ASSERT_EQ(command.rfind("echo ", 0), 0u) << command;
    const std::string token = command.substr(5, command.find(' ', 5) - 5);
    EXPECT_TRUE(waiting_tokens.insert(token).second) << token << " waits twice";
    waiting_ids.insert(name);
  }
  for (const std::string& done : reported) {
    const bool found = done.rfind("vorn ", 0) == 0 ? waiting_ids.count(done.substr(5)) == 1
                                                   : waiting_tokens.count(done) == 1;
    EXPECT_TRUE(found) << done << " was reported posted but does not wait";
  }

  // The next post clears the leftovers; a server serves every whole element.
  ASSERT_TRUE(post_request(queue, job("::STOP"), 0).status.ok());
  EXPECT_TRUE(names_in(area_path(queue, SpoolArea::kTemporary)).empty());
  ServerProcess server(spool, scratch / "console", {});
  ASSERT_EQ(server.wait_exit(kLongPatience), 0) << read_file(scratch / "console");
  std::set<std::string> ran;
  for (const std::string& token : read_lines(ledger)) EXPECT_TRUE(ran.insert(token).second) << token;
  EXPECT_EQ(ran, waiting_tokens);
  EXPECT_TRUE(names_in(area_path(queue, SpoolArea::kSetAside)).empty());
  std::cout << "killed posters: " << rounds << " posters killed, " << waiting_tokens.size()
            << " whole elements posted and run once, " << leftovers.size()
            << " half-written temporaries cleared by the next post\n";
}

}  // namespace
}  // namespace reliability#include "support/posted_line.h"

}  // namespace vorn

