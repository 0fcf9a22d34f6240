// Result codes of the platform services, in the numbering the server reports.
#ifndef VORN_SERVER_PLATFORM_API_RESULT_H_
#define VORN_SERVER_PLATFORM_API_RESULT_H_

#include <cstdint>

using ApiResult = uint32_t;

inline constexpr ApiResult kNoError = 0;
inline constexpr ApiResult kErrorFileNotFound = 2;
inline constexpr ApiResult kErrorPathNotFound = 3;
inline constexpr ApiResult kErrorAccessDenied = 5;
inline constexpr ApiResult kErrorInvalidHandle = 6;
inline constexpr ApiResult kErrorNotEnoughMemory = 8;
inline constexpr ApiResult kErrorWriteFault = 29;
inline constexpr ApiResult kErrorReadFault = 30;
inline constexpr ApiResult kErrorDiskFull = 112;
inline constexpr ApiResult kErrorInvalidParameter = 87;
inline constexpr ApiResult kErrorInterrupt = 95;       // a stop signal ended the wait
inline constexpr ApiResult kErrorInvalidPriorityClass = 307;
inline constexpr ApiResult kErrorQueueDuplicate = 332;  // another live server holds the queue
inline constexpr ApiResult kErrorQueueEmpty = 342;

// Maps an errno value to the code above that says the same; unknown values
// map to kErrorAccessDenied for permission errors and kErrorWriteFault else.
ApiResult api_result_from_errno(int error_number);

#endif  // VORN_SERVER_PLATFORM_API_RESULT_H_
