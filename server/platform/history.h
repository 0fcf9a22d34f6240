// The history of a queue: one line for every request that its servers
// finished (or found interrupted), kept in <queue directory>/history. Only
// the server holding the queue's lock writes it; anyone may read it.
// history.cc describes the line format.
#ifndef VORN_SERVER_PLATFORM_HISTORY_H_
#define VORN_SERVER_PLATFORM_HISTORY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/platform/command.h"
#include "server/platform/job_request.h"
#include "server/platform/spool.h"

// The file is rewritten with its newest half once it grows past this.
inline constexpr std::size_t kHistoryLimit = 1024 * 1024;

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
};

struct HistoryRecord {
  std::string id;              // the request's id, as `vorn` printed it
  int priority = 0;            // element priority
  int32_t priority_class = 0;  // as requested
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

// Copies the request's text fields and class into record. The fields are
// read up to their terminator or their end, whichever comes first.
void copy_request_fields(const JobRequest& request, HistoryRecord* record);

// Sets the outcome and value from how a job's process ended.
void set_job_outcome(const JobOutcome& ended, HistoryRecord* record);

// <queue directory>/history
std::string history_path(const std::string& queue_directory);

// One line of the file, "\n" included. Every byte of every text survives
// the round trip through parse_history_line.
std::string format_history_line(const HistoryRecord& record);

// Reads a line (without its "\n"). False, and *record unspecified, for a
// line that format_history_line cannot have written (a torn one, say).
bool parse_history_line(std::string_view line, HistoryRecord* record);

// Appends the record's line and flushes it to disk. A line left torn by a
// crash is ended first, so the new one stands alone. Once the file passes
// limit bytes it is replaced (a temporary, then rename) by its newest lines
// of at most limit / 2 bytes. REQUIRES: the caller holds the queue's lock;
// limit > 0.
SpoolStatus append_history(const std::string& queue_directory, const HistoryRecord& record,
                           std::size_t limit = kHistoryLimit);

struct HistoryReading {
  std::vector<HistoryRecord> records;  // oldest first
  std::size_t damaged = 0;             // lines skipped as unreadable
};

// The newest `newest` records, oldest first. A missing file is an empty
// history. A last line still being written is not counted as damaged.
SpoolStatus read_history(const std::string& queue_directory, std::size_t newest,
                         HistoryReading* reading);

#endif  // VORN_SERVER_PLATFORM_HISTORY_H_
