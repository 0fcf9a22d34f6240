// A job is its whole process group: a cancel of a running request, and the
// next server's ending of a job its killed server left running, end the
// job's children and grandchildren with its leader.
#include <signal.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "queue/spool/job_process.h"
#include "reliability/harness.h"
#include "support/posted_line.h"

namespace vorn {

using queue::process_start_time;

namespace reliability {
namespace {

// The job's leader, two children (one a shell) and the shell's own child,
// each of whose pid the job writes to the ledger before it waits.
std::string family_command(const fs::path& ledger) {
  const std::string to = " >> '" + ledger.string() + "'";
  return "sleep 300 & echo $!" + to + "; sh -c 'sleep 300 & echo $!" + to + "; wait' & echo $!" + to +
         "; echo $$" + to + "; wait";
}

bool alive(pid_t pid) {
  uint64_t started = 0;
  return process_start_time(pid, &started);
}

TEST(JobGroups, EveryProcessOfAJobEndsWithIt) {
  struct Bench {
    Scratch scratch;
    fs::path spool = scratch / "spool";
    fs::path console = scratch / "console";
    fs::path ledger = scratch / "ledger";
    std::string queue = prepare_queue(spool);
    std::unique_ptr<ServerProcess> start_server() const {
      return std::make_unique<ServerProcess>(spool, console, std::vector<std::string>{});
    }
  };
  const struct {
    const char* name;
    // Ends the running job of the request id, served by *server.
    std::function<void(const Bench&, const std::string& id, std::unique_ptr<ServerProcess>* server)> end;
  } cases[] = {
      {"cancelled",
       [](const Bench& bench, const std::string& id, std::unique_ptr<ServerProcess>*) {
         EXPECT_EQ(run_vorn(bench.spool, {"CANCEL=" + id}).exit_code, 0);
       }},
      {"left by its killed server",
       [](const Bench& bench, const std::string&, std::unique_ptr<ServerProcess>* server) {
         (*server)->kill_hard();
         *server = bench.start_server();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    OrphanReaper reaper;
    const ProgramResult posted = run_vorn(bench.spool, {family_command(bench.ledger)});
    ASSERT_EQ(posted.exit_code, 0) << posted.err;
    const std::string id = parse_posted_line(posted.out).id;
    auto server = bench.start_server();
    ASSERT_TRUE(wait_until([&] { return read_lines(bench.ledger).size() == 4; })) << read_file(bench.console);
    std::vector<pid_t> family;
    for (const std::string& line : read_lines(bench.ledger)) family.push_back(std::stoi(line));
    for (pid_t pid : family) ASSERT_TRUE(alive(pid)) << pid;

    c.end(bench, id, &server);
    EXPECT_TRUE(wait_until([&] {
      for (pid_t pid : family) {
        if (alive(pid)) return false;
      }
      return true;
    })) << read_file(bench.console);
    for (pid_t pid : family) {
      EXPECT_FALSE(alive(pid)) << pid << " of the job lives on";
      if (alive(pid)) kill(pid, SIGKILL);
    }
    server->kill_hard();
    reaper.reap_all();
  }
}

}  // namespace
}  // namespace reliability

}  // namespace vorn
