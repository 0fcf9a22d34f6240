/*
 * Sorts errno values into the server's result codes and packs code, message and raw errno into the
 * Status callers return.
 */
#include "queue/status.h"

#include <cerrno>
#include <cstring>

namespace vorn::queue {

ApiResult api_result_from_errno(int error_number) {
  switch (error_number) {
    case 0:
      return kNoError;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    // Opening a symbolic link with O_NOFOLLOW ends here.
    case ELOOP:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kErrorDiskFull;
    case EINVAL:
      return kErrorInvalidParameter;
    case EINTR:
      return kErrorInterrupt;
    case EIO:
      return kErrorReadFault;
    // EWOULDBLOCK lands here too, so advance_sequence builds kErrorLockViolation itself.
    default:
      return kErrorWriteFault;
  }
}

Status status_from_errno(const char* call, const std::string& path, int error_number) {
  // The raw errno is kept because codes merge values: ENOSPC and EDQUOT both give 112.
  return {api_result_from_errno(error_number),
          std::string(call) + " " + path + ": " + std::strerror(error_number), error_number};
}

}  // namespace vorn::queue
