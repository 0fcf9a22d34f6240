// Priority classes on Linux. The server's own scheduling is never changed:
// an unprivileged process could lower it but never raise it back, and the
// server must return to its default class after every job. So this service
// only judges and records the class in force, and the command service
// applies it to each job's own process, between fork and exec.
//
//   class 1 IDLE           SCHED_IDLE
//   class 2 REGULAR        SCHED_OTHER, nice 0
//   class 4 SERVER         SCHED_OTHER, nice -10
//   class 3 TIME CRITICAL  SCHED_OTHER, nice -20
#ifndef VORN_SERVER_PLATFORM_PRIORITY_LINUX_H_
#define VORN_SERVER_PLATFORM_PRIORITY_LINUX_H_

#include <cstdint>

#include "server/platform/priority.h"

namespace vorn::server {

inline constexpr int32_t kClassIdle = 1;
inline constexpr int32_t kClassRegular = 2;
inline constexpr int32_t kClassTimeCritical = 3;
inline constexpr int32_t kClassServer = 4;

// What this process may give its children, as the kernel judges it.
struct SchedulingLimits {
  int nice = 0;             // the server's own nice value
  bool idle = false;        // the server itself runs SCHED_IDLE
  bool privileged = false;  // CAP_SYS_NICE: any class
  int nice_floor = 20;      // the lowest nice RLIMIT_NICE allows (20 - limit)
};

// The server process's own limits, read now.
SchedulingLimits current_scheduling_limits();

// True when a child of a process with these limits may take the class.
// REQUIRES: priority_class is 1..4.
bool class_allowed(int32_t priority_class, const SchedulingLimits& limits);

// Puts the calling process in the class. Async-signal-safe, for a child
// between fork and exec. False (errno set) when the kernel refused.
// REQUIRES: priority_class is 1..4.
bool apply_priority_class(int32_t priority_class);

class LinuxPriorityService : public PriorityService {
 public:
  explicit LinuxPriorityService(SchedulingLimits limits = current_scheduling_limits());

  // Scope must be kPriorityScopeProcess and id 0 (this process), else
  // kErrorInvalidParameter. The delta (a level within the class) is not
  // modelled: Linux has one level per class here.
  queue::ApiResult DosSetPriority(uint32_t scope, uint32_t priority_class, int32_t delta,
                           uint32_t id) override;
  // Starts at 2 (REGULAR) until a class is set.
  int32_t current_class() const override { return class_in_force_; }
  void restore_class(int32_t priority_class) override { class_in_force_ = priority_class; }

 private:
  SchedulingLimits limits_;
  int32_t class_in_force_ = kClassRegular;
};

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_PRIORITY_LINUX_H_
