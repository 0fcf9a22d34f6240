/*
 * Checks when end_leftover_job signals a process group, against a fake that keeps one leader's
 * state in memory, so no real process is touched. Each case builds a fresh fake, makes one call,
 * then compares the returned text and the signals sent.
 */
#include "queue/leftover_job.h"

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::queue {

namespace {

// One leader, whose start time the test sets, that ends at the signal it
// was told it ends at (0: none ends it); records what it was sent.
class FakeJobProcesses : public JobProcesses {
 public:
  FakeJobProcesses(bool running, uint64_t started, int ends_at)
      : running_(running), started_(started), ends_at_(ends_at) {}

  // Fills in the start time even for an ended leader, so in the first case, where the times match,
  // only the false result can hold the signals back.
  bool start_time(int /*pid*/, uint64_t* ticks) override {
    *ticks = started_;
    return running_;
  }
  void signal_group(int group, int signal_number) override {
    sent.push_back({group, signal_number});
    if (signal_number == ends_at_) running_ = false;
  }

  struct Sent {
    int group;
    int signal_number;
    // Lets whole vectors be compared, so group, signal and order must all match.
    bool operator==(const Sent&) const = default;
  };
  std::vector<Sent> sent;

 private:
  bool running_;
  uint64_t started_;
  int ends_at_;
};

constexpr int kGroup = 4242;
// A start at or below this is taken as the leader's (99990 is signalled), a later one (100001) is
// not.
constexpr uint64_t kRecorded = 100000;

TEST(LeftoverJob, EndsOnlyTheRecordedLeaderFirstGentlyThenHard) {
  using Sent = FakeJobProcesses::Sent;
  const std::string term = "Ended the job of 7 (process group 4242), left running when its server stopped";
  const struct {
    const char* what;
    bool running;
    uint64_t started;
    int ends_at;
    std::string told;
    std::vector<Sent> sent;
  } cases[] = {
      {"its leader has ended", false, kRecorded, 0, "", {}},
      {"another process has its pid now", true, kRecorded + 1, SIGTERM, "", {}},
      {"it ends at SIGTERM", true, kRecorded - 10, SIGTERM, term + ": SIGTERM", {{kGroup, SIGTERM}}},
      {"it outlives the grace", true, kRecorded, SIGKILL, term + ": SIGKILL after 0 s",
       {{kGroup, SIGTERM}, {kGroup, SIGKILL}}},
  };
  for (const auto& c : cases) {
    FakeJobProcesses processes(c.running, c.started, c.ends_at);
    // The 50 ms grace reads as "0 s" in the SIGKILL text.
    EXPECT_EQ(end_leftover_job("7", kGroup, kRecorded, std::chrono::milliseconds(50), processes), c.told)
        << c.what;
    EXPECT_EQ(processes.sent, c.sent) << c.what;
  }
}

}  // namespace

}  // namespace vorn::queue
