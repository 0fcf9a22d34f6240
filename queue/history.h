// What the history keeps of a request: how it ended, with its fields. The
// record is the same whichever store keeps it.
#ifndef VORN_QUEUE_HISTORY_H_
#define VORN_QUEUE_HISTORY_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "queue/job_request.h"

namespace vorn::queue {

// How a request ended. The names (history_outcome_name) are part of the
// file and of `vorn HISTORY JSON`: they never change.
enum class HistoryOutcome {
  kExited,          // "exited": the command ran and exited; value is its status
  kSignal,          // "signal": a signal ended it; value is the signal
  kNotStarted,      // "not_started": the command interpreter could not be started
  kUnknown,         // "unknown": it ran, but how it ended could not be learned
  kInterrupted,     // "interrupted": its server stopped or died while it ran;
                    //   value is the signal that ended it, 0 when unknown
  kSpecial,         // "special": a special command the server carried out itself
  kUnknownCommand,  // "unknown_command": a special command of no known name
  kWrongVersion,    // "wrong_version": an element of another layout, discarded
  kNoDirectory,     // "no_directory": its directory could not be entered, so it
                    //   was not run; value is the system's code (3: not found)
  kCancelled,       // "cancelled": cancelled by a poster; value is the signal that
                    //   ended its job, 0 when it had not started
  kDiscarded,       // "discarded": a request kept aside, removed by a poster
  kDependencyFailed,  // "dependency_failed": posted with AFTEROK, never run, as a
                      //   request it waited for did not exit 0; value is that
                      //   request's short id, 0 when it has none
  kRefused,         // "refused": a special command whose poster is no operator,
                    //   not carried out
};

struct HistoryRecord {
  std::string id;              // the request's id, as `vorn` printed it
  uint64_t number = 0;         // its short id; 0 for none (recorded by an earlier release)
  std::string poster;          // the user or role that posted it; "" when unknown
  int priority = 0;            // element priority
  int32_t priority_class = 0;  // as requested, or the class in force when that was refused
  std::string command;
  std::string directory;
  std::string log_file;
  int64_t started = -1;   // calendar time the request was taken up; -1 unknown
  int64_t duration = -1;  // whole seconds; -1 unknown
  HistoryOutcome outcome = HistoryOutcome::kUnknown;
  int value = 0;  // see HistoryOutcome
};

// "exited", "signal", ... as listed above.
const char* history_outcome_name(HistoryOutcome outcome);

// The outcome a name stands for; false for a name that is none of them.
bool parse_history_outcome(std::string_view name, HistoryOutcome* outcome);

// Copies the request's text fields and class into record. The fields are
// read up to their terminator or their end, whichever comes first.
void copy_request_fields(const JobRequest& request, HistoryRecord* record);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_HISTORY_H_
