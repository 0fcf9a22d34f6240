#include "server/platform/stop_signals.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace vorn::server {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t g_received = 0;
bool g_active = false;
sigset_t g_original_mask;
sigset_t g_wait_mask;
struct sigaction g_old_actions[std::size(kStopSignals)];

// Runs only while the signals are let through (inside a ppoll, or while the
// destructor puts the old mask back): it records, and the ordinary code acts.
extern "C" void record_stop_signal(int signal_number) { g_received = signal_number; }

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);
  return set;
}

// A stop signal sent while blocked has not reached the handler yet.
int pending_stop_signal() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return 0;
  for (int s : kStopSignals) {
    if (sigismember(&pending, s) == 1) return s;
  }
  return 0;
}

}  // namespace

StopSignals::StopSignals() {
  if (g_active) {
    // Two instances would each think they own the old handlers and mask.
    std::fputs("StopSignals: a second instance was made\n", stderr);
    std::abort();
  }
  g_active = true;
  g_received = 0;

  sigset_t stop = stop_signal_set();
  sigprocmask(SIG_BLOCK, &stop, &g_original_mask);
  g_wait_mask = g_original_mask;
  for (int s : kStopSignals) sigdelset(&g_wait_mask, s);

  struct sigaction action = {};
  action.sa_handler = record_stop_signal;
  sigfillset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    sigaction(kStopSignals[i], &action, &g_old_actions[i]);
  }
}

StopSignals::~StopSignals() {
  // The mask goes back first, while the recording handler is still in place:
  // a stop signal still pending is then only recorded, and cannot kill the
  // process on its way out after the cleanup it asked for.
  sigprocmask(SIG_SETMASK, &g_original_mask, nullptr);
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    sigaction(kStopSignals[i], &g_old_actions[i], nullptr);
  }
  g_active = false;
}

bool StopSignals::requested() { return signal_number() != 0; }

int StopSignals::signal_number() {
  if (g_received != 0) return g_received;
  return pending_stop_signal();
}

const sigset_t& StopSignals::wait_mask() { return g_wait_mask; }

const sigset_t& StopSignals::original_mask() {
  // With no instance alive nothing was changed: the mask now is the original.
  if (!g_active) sigprocmask(SIG_BLOCK, nullptr, &g_original_mask);
  return g_original_mask;
}

}  // namespace vorn::server
