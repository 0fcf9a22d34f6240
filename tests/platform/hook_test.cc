#include "server/platform/hook_linux.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_directory.h"

namespace vorn::server {

namespace {

using Clock = std::chrono::steady_clock;

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// A hook has its entries, no terminal (not even one to open), nothing to
// read, and its status comes back.
TEST(LinuxHook, RunsWithItsEntriesAndNoTerminalAndGivesItsStatus) {
  ScratchDirectory scratch{"hook_test"};
  const std::filesystem::path seen = scratch.path() / "seen";
  LinuxHookService hook;
  const HookOutcome outcome = hook.run_hook(
      "{ echo \"id=$VORN_JOB_ID\"; [ -t 0 ] || echo no-terminal; (: </dev/tty) 2>/dev/null || echo no-tty;"
      " cat; echo input-ended; } > '" + seen.string() + "'; exit 5",
      {"VORN_JOB_ID=ab-12"}, 10);
  EXPECT_TRUE(outcome.started);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.exit_status, 5);
  EXPECT_EQ(read_file(seen), "id=ab-12\nno-terminal\nno-tty\ninput-ended\n");
}

// A hook that hangs is ended at its limit, what it started with it; one
// that ignores the request to end is killed after the grace.
TEST(LinuxHook, AHangingHookIsEndedAtItsLimit) {
  const struct {
    const char* command;
    int signal;
    int most_seconds;
  } cases[] = {
      {"sleep 30 & wait", SIGTERM, 1 + 2},
      {"trap '' TERM; sleep 30; sleep 30", SIGKILL, 1 + kHookGraceSeconds + 2},
  };
  for (const auto& c : cases) {
    LinuxHookService hook;
    const Clock::time_point start = Clock::now();
    const HookOutcome outcome = hook.run_hook(c.command, {}, 1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(c.most_seconds)) << c.command;
    EXPECT_TRUE(outcome.timed_out) << c.command;
    EXPECT_EQ(outcome.signal, c.signal) << c.command;
  }
}

}  // namespace

}  // namespace vorn::server
