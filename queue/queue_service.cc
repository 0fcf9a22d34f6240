/*
 * Gives queue backends their waits and their hold notices. Both waits sleep in ppoll under the
 * caller's wait_mask, so a stop signal the process otherwise blocks can still end the sleep.
 */
#include "queue/queue_service.h"

#include <poll.h>

#include <cerrno>

namespace vorn::queue {

bool wait_for_store(int store_fd, int wake_fd, const StopWatch& stop, bool* woken, const timespec* timeout) {
  // A negative descriptor is passed over by ppoll.
  pollfd watch[2] = {{store_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  *woken = false;
  // An interrupted wait is a success with *woken false; the caller tells a stop from another
  // signal by stop.requested().
  if (ppoll(watch, 2, timeout, stop.wait_mask) < 0) return errno == EINTR;
  // A keyboard that hangs up stays "readable"; the server finds it closed.
  *woken = wake_fd >= 0 && (watch[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return true;
}

Status wait_while_served(const StopWatch& stop, const std::function<Status(bool* served)>& try_once) {
  const timespec pause{0, 500 * 1000 * 1000};
  for (;;) {
    if (stop.requested()) return {kErrorInterrupt, "a stop signal arrived"};
    // A blocked stop signal that arrives after the check above stays pending and ends this sleep
    // at once, so it is not missed between the two.
    ppoll(nullptr, 0, &pause, stop.wait_mask);
    bool served = false;
    Status status = try_once(&served);
    if (!status.ok() || !served) return status;
  }
}

QueueNotice hold_notice(bool held) {
  return {QueueNotice::Kind::kHoldChanged, "",
          held ? "The queue is held: no new job starts until it is released (vorn RELEASE)"
               : "The queue is released: jobs start again"};
}

void tell_hold_change(bool held, bool* told, std::vector<QueueNotice>* notices) {
  if (held == *told) return;
  *told = held;
  notices->push_back(hold_notice(held));
}

}  // namespace vorn::queue
