/*
 * Decides which priority class a job may have, and puts a process in one. The service judges each
 * request through class_allowed against the limits it was built with, so a later change to the
 * server's nice value or rlimit goes unseen. A class that passes is only recorded;
 * apply_priority_class makes the system calls, on whichever process calls it. Both take their nice
 * value from nice_of_class, which keeps judgement and effect in step.
 */
#include "server/platform/priority_linux.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace vorn::server {

using queue::ApiResult;
using queue::kErrorAccessDenied;
using queue::kErrorInvalidParameter;
using queue::kErrorInvalidPriorityClass;
using queue::kNoError;

namespace {

constexpr int kCapSysNice = 23;
constexpr int kHighestNice = -20;
constexpr int kLowestNice = 19;

int nice_of_class(int32_t priority_class) {
  switch (priority_class) {
    case kClassTimeCritical: return -20;
    case kClassServer: return -10;
    default: return 0;
  }
}

// The effective capability set, as /proc/self/status shows it in hex.
bool has_cap_sys_nice() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    // Starts past the 7 characters of the label; strtoull skips the blank that follows.
    unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (caps >> kCapSysNice) & 1;
  }
  return false;
}

// RLIMIT_NICE's soft limit r allows a nice value down to 20 - r.
int nice_floor_of_rlimit() {
  rlimit limit = {};
  // A failed read gives 20, above every nice value, so the rlimit then grants nothing.
  if (getrlimit(RLIMIT_NICE, &limit) != 0) return kLowestNice + 1;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 40) return kHighestNice;
  return 20 - static_cast<int>(limit.rlim_cur);
}

}  // namespace

SchedulingLimits current_scheduling_limits() {
  SchedulingLimits limits;
  // -1 is a valid nice value, so only errno can tell a failure apart.
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, 0);
  limits.nice = errno == 0 ? nice : 0;
  limits.idle = sched_getscheduler(0) == SCHED_IDLE;
  limits.privileged = has_cap_sys_nice();
  limits.nice_floor = nice_floor_of_rlimit();
  return limits;
}

bool class_allowed(int32_t priority_class, const SchedulingLimits& limits) {
  // Anyone may go idle, and CAP_SYS_NICE may do anything.
  if (priority_class == kClassIdle || limits.privileged) return true;
  // The kernel counts leaving SCHED_IDLE as lowering nice from where it is.
  if (limits.idle && limits.nice_floor > limits.nice) return false;
  int target = nice_of_class(priority_class);
  // With nice 0 and a soft limit of 30 the floor is -10: class 4 passes, class 3 (-20) is refused.
  // At nice 5 with floor 20, even class 2 (0) is refused.
  return target >= std::min(limits.nice, limits.nice_floor);
}

bool apply_priority_class(int32_t priority_class) {
  sched_param param = {};
  if (priority_class == kClassIdle) return sched_setscheduler(0, SCHED_IDLE, &param) == 0;
  return sched_setscheduler(0, SCHED_OTHER, &param) == 0 &&
         setpriority(PRIO_PROCESS, 0, nice_of_class(priority_class)) == 0;
}

LinuxPriorityService::LinuxPriorityService(SchedulingLimits limits) : limits_(limits) {}

ApiResult LinuxPriorityService::DosSetPriority(uint32_t scope, uint32_t priority_class,
                                               int32_t /*delta*/, uint32_t id) {
  if (scope != kPriorityScopeProcess || id != 0) return kErrorInvalidParameter;
  // Compared unsigned, before the cast below, so a huge value cannot turn negative and pass.
  if (priority_class > static_cast<uint32_t>(kClassServer)) return kErrorInvalidPriorityClass;
  if (priority_class == 0) return kNoError;
  auto wanted = static_cast<int32_t>(priority_class);
  if (!class_allowed(wanted, limits_)) return kErrorAccessDenied;
  class_in_force_ = wanted;
  return kNoError;
}

}  // namespace vorn::server
