/*
 * Checks which priority classes LinuxPriorityService grants under given scheduling limits, and
 * which class it reports afterwards. Apart from the last test, the limits are made up and passed
 * to the constructor, so the results do not depend on who runs the tests. A new service reports
 * class 2, and a refused request leaves the reported class as it was.
 */
#include "server/platform/priority_linux.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vorn::server {

using queue::ApiResult;
using queue::kErrorAccessDenied;
using queue::kErrorInvalidParameter;
using queue::kErrorInvalidPriorityClass;
using queue::kNoError;

namespace {

// The fields in order: the nice value, whether the process is idle, whether it is privileged, and
// the lowest nice value it may take. That last one is 20 minus RLIMIT_NICE, so a limit of 30 gives
// -10 and a limit of 20 gives 0.
constexpr SchedulingLimits kUnprivileged = {};
constexpr SchedulingLimits kRoot = {0, false, true, 20};
constexpr SchedulingLimits kNicedFive = {5, false, false, 20};
constexpr SchedulingLimits kNiceLimitThirty = {0, false, false, -10};  // RLIMIT_NICE 30
constexpr SchedulingLimits kIdleServer = {0, true, false, 20};
constexpr SchedulingLimits kIdleServerMayLeave = {0, true, false, 0};  // RLIMIT_NICE 20

TEST(PriorityClasses, OnlyClassesTheSystemWouldGrantAreTaken) {
  struct {
    const char* name;
    SchedulingLimits limits;
    // Unsigned, so the -1 in the table arrives as 4294967295 and is refused like 5 and 9, for
    // being above 4.
    uint32_t priority_class;
    ApiResult expected;
    int32_t in_force_after;
  } cases[] = {
      {"unprivileged idle", kUnprivileged, 1, kNoError, 1},
      {"unprivileged regular", kUnprivileged, 2, kNoError, 2},
      {"unprivileged time critical", kUnprivileged, 3, kErrorAccessDenied, 2},
      {"unprivileged server", kUnprivileged, 4, kErrorAccessDenied, 2},
      {"root time critical", kRoot, 3, kNoError, 3},
      {"root server", kRoot, 4, kNoError, 4},
      {"niced server may not go back to nice 0", kNicedFive, 2, kErrorAccessDenied, 2},
      {"niced server may still go idle", kNicedFive, 1, kNoError, 1},
      {"RLIMIT_NICE allows nice -10", kNiceLimitThirty, 4, kNoError, 4},
      {"but not nice -20", kNiceLimitThirty, 3, kErrorAccessDenied, 2},
      {"an idle server cannot leave idle", kIdleServer, 2, kErrorAccessDenied, 2},
      {"unless RLIMIT_NICE lets it", kIdleServerMayLeave, 2, kNoError, 2},
      {"class 0 leaves the class", kRoot, 0, kNoError, 2},
      {"class 5", kRoot, 5, kErrorInvalidPriorityClass, 2},
      {"class 9", kRoot, 9, kErrorInvalidPriorityClass, 2},
      {"a negative class", kRoot, static_cast<uint32_t>(-1), kErrorInvalidPriorityClass, 2},
  };
  for (const auto& c : cases) {
    // A new service for each case, so a class granted in one row cannot carry over to the next and
    // every refusal must show 2.
    LinuxPriorityService priority(c.limits);
    EXPECT_EQ(priority.DosSetPriority(kPriorityScopeProcess, c.priority_class, 0, 0), c.expected)
        << c.name;
    EXPECT_EQ(priority.current_class(), c.in_force_after) << c.name;
  }
}

TEST(PriorityClasses, RefusalKeepsTheClassAlreadyInForce) {
  LinuxPriorityService priority(kUnprivileged);
  // Leaves the starting class 2 first; otherwise a refusal that reset the class would look the
  // same as one that kept it.
  ASSERT_EQ(priority.DosSetPriority(kPriorityScopeProcess, 1, 0, 0), kNoError);
  EXPECT_EQ(priority.DosSetPriority(kPriorityScopeProcess, 3, 0, 0), kErrorAccessDenied);
  EXPECT_EQ(priority.DosSetPriority(kPriorityScopeProcess, 0, 0, 0), kNoError);
  EXPECT_EQ(priority.current_class(), 1);
}

TEST(PriorityClasses, OnlyThisWholeProcessCanBeAddressed) {
  // Limits that grant class 3, so the refusals below can only come from the scope or the process
  // id.
  LinuxPriorityService priority(kRoot);
  EXPECT_EQ(priority.DosSetPriority(1, 3, 0, 0), kErrorInvalidParameter);
  EXPECT_EQ(priority.DosSetPriority(kPriorityScopeProcess, 3, 0, 1234), kErrorInvalidParameter);
  EXPECT_EQ(priority.current_class(), 2);
}

TEST(PriorityClasses, LimitsReadFromThisProcess) {
  SchedulingLimits limits = current_scheduling_limits();
  EXPECT_EQ(limits.nice, getpriority(PRIO_PROCESS, 0));
  EXPECT_FALSE(limits.idle);
  // Checked in one direction only, since a process that is not root may hold CAP_SYS_NICE too.
  if (geteuid() == 0) {
    EXPECT_TRUE(limits.privileged) << "root without CAP_SYS_NICE?";
  }
}

}  // namespace

}  // namespace vorn::server
