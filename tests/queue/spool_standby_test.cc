// A standby spool server: it waits for a served queue instead of refusing
// it, and a stop signal ends the wait.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "queue/spool/spool_queue.h"
#include "scratch_spool.h"
#include "server/platform/stop_signals.h"
#include "support/processes.h"
#include "support/service_calls.h"

namespace vorn::queue {

using server::StopSignals;

namespace {

const std::string kQueueName = queue_name_for_number(1);
const StopWatch kStop{&StopSignals::wait_mask(), &StopSignals::requested};

// A server holding the queue in a child process (the lock must not be
// shared with the standby through fork): it writes a byte to `held` once it
// holds the queue and closes it when a byte comes on `release`.
pid_t start_holder(const std::string& spool, int held, int release) {
  return run_in_child([&spool, held, release] {
    SpoolQueueService queue(spool, kStop);
    if (!opened(queue, kQueueName)) return 1;
    char byte = 0;
    if (write(held, "x", 1) != 1 || read(release, &byte, 1) != 1) return 1;
    return queue.close().result == kNoError ? 0 : 1;
  });
}

// A standby in a child process: 0 once it took the queue, 1 when it was
// refused, 2 when a stop signal ended its wait, 3 otherwise. It writes a
// byte to `waiting` before it asks for the queue.
pid_t start_standby(const std::string& spool, int waiting) {
  return run_in_child([&spool, waiting] {
    StopSignals stop;
    SpoolQueueService queue(spool, kStop);
    queue.set_standby(true);
    if (write(waiting, "x", 1) != 1) return 3;
    OpenOutcome outcome = OpenOutcome::kOpened;
    if (!queue.open(kQueueName, &outcome).ok()) return 3;
    switch (outcome) {
      case OpenOutcome::kOpened:
        return 0;
      case OpenOutcome::kServedElsewhere:
        return 1;
      case OpenOutcome::kInterrupted:
        return 2;
      case OpenOutcome::kWaitingForStore:
        break;
    }
    return 3;
  });
}

struct Pipe {
  Pipe() { EXPECT_EQ(pipe(ends), 0); }
  ~Pipe() {
    close(ends[0]);
    close(ends[1]);
  }
  char read_byte() const {
    char byte = 0;
    EXPECT_EQ(read(ends[0], &byte, 1), 1);
    return byte;
  }
  int ends[2] = {-1, -1};
};

// A holder and a standby that waits for it, both in child processes.
struct Contest {
  explicit Contest(const std::string& spool) {
    holder = start_holder(spool, held.ends[1], release.ends[0]);
    held.read_byte();
    standby = start_standby(spool, waiting.ends[1]);
    waiting.read_byte();
  }
  // The holder closes the queue; its exit code.
  int release_holder() {
    EXPECT_EQ(write(release.ends[1], "x", 1), 1);
    return exit_code_of(holder);
  }
  Pipe held, release, waiting;
  pid_t holder = -1;
  pid_t standby = -1;
};

TEST(SpoolStandby, WaitsWhileTheQueueIsServedAndTakesItOnceItIsFree) {
  ScratchSpool spool;
  Contest contest(spool.path());
  // Still waiting after its second try (each waits a second for a dying
  // holder's lock, then half a second between them): it neither took the
  // queue nor gave up on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(waitpid(contest.standby, nullptr, WNOHANG), 0);
  EXPECT_EQ(contest.release_holder(), 0);
  EXPECT_EQ(exit_code_of(contest.standby), 0);

  // Without standby the refusal stands.
  SpoolQueueService again(spool.path(), kStop);
  ASSERT_TRUE(opened(again, kQueueName));
  SpoolQueueService refused(spool.path(), kStop);
  EXPECT_EQ(open_outcome(refused, kQueueName), OpenOutcome::kServedElsewhere);
}

TEST(SpoolStandby, AStopSignalEndsTheWait) {
  ScratchSpool spool;
  Contest contest(spool.path());
  // Blocked outside the wait, the signal is noticed at the next pause.
  kill(contest.standby, SIGTERM);
  EXPECT_EQ(exit_code_of(contest.standby), 2);
  EXPECT_EQ(contest.release_holder(), 0);
}

}  // namespace

}  // namespace vorn::queue
