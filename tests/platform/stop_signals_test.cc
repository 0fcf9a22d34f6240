/*
 * Checks how StopSignals blocks the stop signals during its life, records one that arrives, lets
 * it interrupt a ppoll and restores mask and handler at its end. The tests raise real signals in
 * their own process, so a StopSignals must be alive before a signal is sent.
 */
#include "server/platform/stop_signals.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <gtest/gtest.h>

namespace vorn::server {

namespace {

bool is_blocked(int signal_number) {
  sigset_t now;
  // With a null set sigprocmask changes nothing and only reports the current mask.
  sigprocmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, signal_number) == 1;
}

// Waits as the server does: the stop signals get through only inside ppoll.
int wait_under_mask() {
  // If no signal comes, ppoll returns 0 after ten seconds, so a missed wake-up fails the test
  // rather than hanging it.
  timespec guard = {10, 0};
  return ppoll(nullptr, 0, &guard, &StopSignals::wait_mask());
}

TEST(StopSignals, BlocksWhileAliveAndRestoresAfter) {
  {
    StopSignals stop;
    EXPECT_TRUE(is_blocked(SIGINT));
    EXPECT_TRUE(is_blocked(SIGTERM));
    EXPECT_TRUE(is_blocked(SIGHUP));
    EXPECT_FALSE(sigismember(&StopSignals::wait_mask(), SIGTERM));
    EXPECT_FALSE(sigismember(&StopSignals::original_mask(), SIGTERM));
    EXPECT_FALSE(StopSignals::requested());
  }
  EXPECT_FALSE(is_blocked(SIGTERM));
  struct sigaction now = {};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(StopSignals, SignalPendingWhileBlockedCountsAndIsNotFatal) {
  {
    StopSignals stop;
    // SIGTERM is blocked here, so it stays pending; its default action would end the test process.
    raise(SIGTERM);
    EXPECT_TRUE(StopSignals::requested());
    EXPECT_EQ(StopSignals::signal_number(), SIGTERM);
  }
  // Still alive: the pending signal went to the recording handler.
  StopSignals again;
  EXPECT_FALSE(StopSignals::requested());
}

TEST(StopSignals, SignalSentBeforeTheWaitEndsTheWaitAtOnce) {
  StopSignals stop;
  raise(SIGHUP);
  errno = 0;
  EXPECT_EQ(wait_under_mask(), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(StopSignals::signal_number(), SIGHUP);
}

TEST(StopSignals, SignalFromAnotherProcessWakesTheWait) {
  StopSignals stop;
  // Taken before the fork, so that the child signals the test process.
  pid_t parent = getpid();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    usleep(50 * 1000);
    kill(parent, SIGINT);
    // _exit keeps the child from running the test program's exit handlers.
    _exit(0);
  }
  EXPECT_EQ(wait_under_mask(), -1);
  EXPECT_EQ(StopSignals::signal_number(), SIGINT);
  int status = 0;
  waitpid(child, &status, 0);
}

TEST(StopSignals, OriginalMaskKeepsWhatWasBlockedBefore) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, nullptr);
  {
    StopSignals stop;
    EXPECT_TRUE(sigismember(&StopSignals::original_mask(), SIGUSR1));
    EXPECT_TRUE(sigismember(&StopSignals::wait_mask(), SIGUSR1));
  }
  EXPECT_TRUE(is_blocked(SIGUSR1));
  sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
}

}  // namespace

}  // namespace vorn::server
