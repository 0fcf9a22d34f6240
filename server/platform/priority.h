// The priority-class seam. Classes: 0 unchanged, 1 idle, 2 regular,
// 3 time-critical, 4 fixed-high (server).
#ifndef VORN_SERVER_PLATFORM_PRIORITY_H_
#define VORN_SERVER_PLATFORM_PRIORITY_H_

#include <cstdint>

#include "queue/status.h"

namespace vorn::server {

inline constexpr uint32_t kPriorityScopeProcess = 0;

class PriorityService {
 public:
  virtual ~PriorityService() = default;
  // Makes the class the one the process's next jobs run at. 0 leaves it as
  // it is; kErrorInvalidPriorityClass for a class outside 0..4;
  // kErrorAccessDenied when the system would refuse the class here. The
  // class in force is unchanged on any failure.
  virtual queue::ApiResult DosSetPriority(uint32_t scope, uint32_t priority_class, int32_t delta,
                                   uint32_t id) = 0;
  // The class now in force, 1..4.
  virtual int32_t current_class() const = 0;
  // Puts back a class that current_class() gave earlier; it is not judged
  // again, since it was in force then.
  virtual void restore_class(int32_t priority_class) = 0;
};

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_PRIORITY_H_
