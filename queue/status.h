// Result codes of the store and the platform services, in the numbering the
// server reports, and the status that carries one with its reason.
#ifndef VORN_QUEUE_STATUS_H_
#define VORN_QUEUE_STATUS_H_

#include <cstdint>
#include <string>

namespace vorn::queue {

using ApiResult = uint32_t;

inline constexpr ApiResult kNoError = 0;
inline constexpr ApiResult kErrorFileNotFound = 2;
inline constexpr ApiResult kErrorPathNotFound = 3;
inline constexpr ApiResult kErrorAccessDenied = 5;
inline constexpr ApiResult kErrorInvalidHandle = 6;
inline constexpr ApiResult kErrorNotEnoughMemory = 8;
inline constexpr ApiResult kErrorWriteFault = 29;
inline constexpr ApiResult kErrorLockViolation = 33;  // another process holds a lock: try again later
inline constexpr ApiResult kErrorReadFault = 30;
inline constexpr ApiResult kErrorDiskFull = 112;
inline constexpr ApiResult kErrorInvalidParameter = 87;
inline constexpr ApiResult kErrorInterrupt = 95;       // a stop signal ended the wait
inline constexpr ApiResult kErrorNotPermitted = 65;  // the caller may not do that (another's request)
inline constexpr ApiResult kErrorInvalidPriorityClass = 307;
inline constexpr ApiResult kErrorQueueDuplicate = 332;  // another live server holds the queue

// Maps an errno value to the code above that says the same; unknown values
// map to kErrorAccessDenied for permission errors and kErrorWriteFault else.
ApiResult api_result_from_errno(int error_number);

// The outcome of an operation: a code in the system's numbering and, on
// failure, one line saying what failed ("cannot create <path>: <why>") and,
// when the OS refused it, the errno value it gave (0 otherwise), for a
// caller that must tell a full disk from a missing file without parsing.
// Never dropped unread: a failure someone ignores is a failure no one hears of.
struct [[nodiscard]] Status {
  ApiResult result = kNoError;
  std::string message;
  int error_number = 0;
  bool ok() const { return result == kNoError; }
};

// A failure of `call` on `path` with the errno value, as a status.
Status status_from_errno(const char* call, const std::string& path, int error_number);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_STATUS_H_
