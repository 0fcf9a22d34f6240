// The exit codes of vorn, the same for every action.
#ifndef VORN_CLIENT_EXIT_CODES_H_
#define VORN_CLIENT_EXIT_CODES_H_

#include "queue/status.h"

namespace vorn::client {

inline constexpr int kExitDone = 0;           // posted, listed, cancelled, help or version shown
inline constexpr int kExitRefused = 1;        // the command line asked for what vorn will not do
inline constexpr int kExitSpoolUnusable = 2;  // the spool could not be made, read or written
// A post reached the queue but its last step to disk failed and it could not
// be taken back: it may run, or be lost in a crash. Posting it again may run
// it twice, so a script looks for the id (LIST, HISTORY) first.
inline constexpr int kExitPostUnknown = 3;
// OUTPUT=id: the output shown is only part of what the job wrote, as the
// server could not keep the rest (a full disk, a write error).
inline constexpr int kExitOutputLost = 4;
// WAIT=id and FOLLOW=id: the request ended without an exit status of its job (it was
// interrupted, set aside, cancelled before it started, not run...); a line
// on standard error says how. Its job's own status is given otherwise: 0 to
// 255, 128 + n for signal n.
inline constexpr int kExitNoStatus = 125;

// A store's failure: a refusal when the store says this user may not do
// that (another's request, an operator's task), else an unusable spool.
inline int failure_exit_code(const queue::Status& status) {
  return status.result == queue::kErrorNotPermitted ? kExitRefused : kExitSpoolUnusable;
}

}  // namespace vorn::client

#endif  // VORN_CLIENT_EXIT_CODES_H_
