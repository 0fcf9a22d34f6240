// Whatever lies in the waiting area, the real vornd on a terminal sets it
// aside (or, for another layout version, refuses it) with one red line and
// one server log line, never runs it, never falls over, and serves the next
// good request.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>

#include "reliability/harness.h"

namespace vorn {

using queue::JobRequest;
using queue::SpoolArea;
using queue::area_path;

namespace reliability {
namespace {

constexpr const char* kFormatError = "Error in format of queue structure. VORN and VORND not the same version?";

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string element_bytes(const JobRequest& request) {
  return std::string(reinterpret_cast<const char*>(&request), sizeof request);
}

TEST(BadInput, EveryBadEntryIsRefusedWithARedLineAndALogLineAndTheNextIsServed) {
  const uint32_t seed = test_seed("bad elements");
  std::mt19937 random(seed);
  Scratch scratch;
  const fs::path spool = scratch / "spool";
  const fs::path server_log = scratch / "server.log";
  const std::string queue = prepare_queue(spool);
  const fs::path waiting = area_path(queue, SpoolArea::kWaiting);
  const fs::path trap = scratch / "trap";
  // Run, any of them would leave the trap file behind.
  const JobRequest runnable = job("touch '" + trap.string() + "'", scratch.path().string());

  // Names sort before every posted request, so each is met before the good one.
  int serial = 0;
  auto next_name = [&] {
    char name[32];
    std::snprintf(name, sizeof name, "00-%016x-1", ++serial);
    return std::string(name);
  };
  struct Entry {
    std::string what;
    std::string name;
    bool set_aside;  // else refused by the version check and released
  };
  std::vector<Entry> entries;
  auto add = [&](const std::string& what, bool set_aside, const std::function<void(const fs::path&)>& make,
                 std::string name = "") {
    if (name.empty()) name = next_name();
    make(waiting / name);
    entries.push_back({what, name, set_aside});
  };

  for (uint32_t version : {2u, 4u, 0u, 0xffffffffu}) {
    JobRequest other = runnable;
    other.version = version;
    add("version " + std::to_string(version), false, [&](const fs::path& p) { write_bytes(p, element_bytes(other)); });
  }
  add("short", true, [&](const fs::path& p) { write_bytes(p, element_bytes(runnable).substr(0, 100)); });
  add("empty", true, [&](const fs::path& p) { write_bytes(p, ""); });
  add("long", true, [&](const fs::path& p) { write_bytes(p, element_bytes(runnable) + std::string(117, 'x')); });
  for (std::size_t offset : {offsetof(JobRequest, command), offsetof(JobRequest, directory),
                             offsetof(JobRequest, log_file)}) {
    std::string bytes = element_bytes(runnable);
    const std::size_t size = offset == offsetof(JobRequest, command) ? 255 : 260;
    for (std::size_t i = std::strlen(bytes.data() + offset); i < size; ++i) bytes[offset + i] = ';';
    add("unterminated field at " + std::to_string(offset), true, [&](const fs::path& p) { write_bytes(p, bytes); });
  }
  for (int i = 0; i < 6; ++i) {
    const std::size_t size = i < 3 ? sizeof(JobRequest) : random() % 2000;
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    // Random bytes of at least the record's size meet the version check
    // first; shorter ones the size check.
    add("random bytes (" + std::to_string(size) + ")", size < sizeof(JobRequest),
        [&](const fs::path& p) { write_bytes(p, bytes); });
  }
  write_bytes(scratch / "outside", element_bytes(runnable));
  add("symbolic link", true, [&](const fs::path& p) { fs::create_symlink(scratch / "outside", p); });
  add("directory", true, [](const fs::path& p) { fs::create_directory(p); });
  add("fifo", true, [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); });
  add("name that does not parse", true, [&](const fs::path& p) { write_bytes(p, element_bytes(runnable)); },
      "0-not-a-request");
  add("name full of formats and shell", true, [&](const fs::path& p) { write_bytes(p, element_bytes(runnable)); },
      "%n%s%x$(touch pwned)`touch pwned`");
  if (geteuid() == 0) {
    add("foreign owner", true, [&](const fs::path& p) {
      write_bytes(p, element_bytes(runnable));
      ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    });
  } else {
    std::cout << "skipped the foreign owner: making another user's file needs root\n";
  }

  ASSERT_EQ(run_vorn(spool, {"echo", "\"good\"-served"}).exit_code, 0);
  auto server = start_pty_server(spool, {"LOG=" + server_log.string()}, scratch.path());
  ASSERT_TRUE(server->wait_for("good-served")) << server->output();
  ASSERT_EQ(run_vorn(spool, {"::STOP"}).exit_code, 0);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();

  EXPECT_FALSE(fs::exists(trap)) << "a bad entry ran";
  EXPECT_FALSE(fs::exists(scratch / "pwned"));
  const std::string console = server->output();
  const std::string log = read_file(server_log);
  // One red message per entry (a long one goes on over more than one bar).
  EXPECT_EQ(count_of(console, kErrorColour + "Set ") + count_of(console, kErrorColour + kFormatError),
            entries.size())
      << console;
  std::size_t format_errors = 0;
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.what);
    if (!entry.set_aside) {
      ++format_errors;
      continue;
    }
    const std::string said = "Set " + entry.name + " aside: ";
    EXPECT_NE(console.find(kErrorColour + said), std::string::npos) << console;
    EXPECT_EQ(count_of(log, said), 1u) << log;
    EXPECT_TRUE(fs::exists(fs::symlink_status(area_path(queue, SpoolArea::kSetAside) + "/" + entry.name +
                                              "/element")));
  }
  EXPECT_EQ(count_of(console, kErrorColour + kFormatError), format_errors);
  EXPECT_EQ(count_of(log, "ERROR in format of queue structure."), format_errors);
  EXPECT_TRUE(names_in(waiting).empty());

  const ProgramResult list = run_vorn(spool, {"LIST"});
  EXPECT_NE(list.out.find("Set aside, never to be run (" +
                          std::to_string(entries.size() - format_errors) + "):"),
            std::string::npos)
      << list.out;
  std::cout << "bad elements: " << entries.size() << " bad entries met, none run, the next request served\n";
}

// A job log that cannot be opened costs the appender's retries for each of
// its two lines, and only those lines are lost.
TEST(BadInput, AJobLogThatCannotBeOpenedLosesItsLinesAndTheServerGoesOn) {
  Scratch scratch;
  const fs::path spool = scratch / "spool";
  const fs::path server_log = scratch / "server.log";
  const fs::path ledger = scratch / "ledger";
  const fs::path job_log = scratch / "no such directory" / "job.log";
  ServerProcess server(spool, scratch / "console", {"LOG=" + server_log.string()});
  ASSERT_EQ(run_vorn(spool, {"LOG=" + job_log.string(), ledger_command("lost-log", ledger)}).exit_code, 0);
  ASSERT_EQ(run_vorn(spool, {ledger_command("next", ledger)}).exit_code, 0);
  ASSERT_EQ(run_vorn(spool, {"::STOP"}).exit_code, 0);
  ASSERT_EQ(server.wait_exit(kLongPatience), 0) << read_file(scratch / "console");

  EXPECT_EQ(read_lines(ledger), (std::vector<std::string>{"lost-log", "next"}));
  EXPECT_FALSE(fs::exists(job_log.parent_path()));
  const std::vector<std::string> log = log_texts(server_log);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("DONE in ", 0) == 0; }),
            2);
}

}  // namespace
}  // namespace reliability

}  // namespace vorn
