// The history of a spool queue: one line for every request that its
// servers finished (or found interrupted), kept in <queue directory>/history.
// The server and its posters write it (each under the file's lock); anyone
// may read it.
// history_file.cc describes the line format.
#ifndef VORN_QUEUE_SPOOL_HISTORY_FILE_H_
#define VORN_QUEUE_SPOOL_HISTORY_FILE_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "queue/history.h"
#include "queue/spool/file_system.h"
#include "queue/spool/files.h"
#include "queue/status.h"
#include "queue/store.h"

namespace vorn::queue {

// The file is rewritten with its newest half once it grows past this.
inline constexpr std::size_t kHistoryLimit = 1024 * 1024;

// <queue directory>/history
std::string history_path(const std::string& queue_directory);

// One line of the file, "\n" included. Every byte of every text survives
// the round trip through parse_history_line.
std::string format_history_line(const HistoryRecord& record);

// Reads a line (without its "\n"). False, and *record unspecified, for a
// line that format_history_line cannot have written (a torn one, say).
bool parse_history_line(std::string_view line, HistoryRecord* record);

// Appends the record's line with one write and flushes it, so that it is
// on the disk before the request leaves the queue. A line left torn by a
// crash is ended first, so the new one stands alone. Once the file passes
// limit bytes it is replaced (a temporary, then rename) by its newest lines
// of at most limit / 2 bytes. Safe beside other writers: each appends and
// replaces under flock on the file, waited for at most lock_patience
// (kErrorLockViolation after it: nothing was written). REQUIRES: limit > 0.
Status append_history(const std::string& queue_directory, const HistoryRecord& record,
                      FileSystem& fs = real_file_system(), std::size_t limit = kHistoryLimit,
                      std::chrono::milliseconds lock_patience = kWaitWithoutLimit);

// The newest `newest` records, oldest first. A missing file is an empty
// history. A last line still being written is not counted as damaged.
// reading->source is the file's path.
Status read_history(const std::string& queue_directory, std::size_t newest,
                    HistoryReading* reading, FileSystem& fs = real_file_system());

// How far a reader that follows the history has read it: which file (a
// replaced history is read again from its start) and to where.
struct HistoryCursor {
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t offset = 0;  // past the last whole line read
};

// Reads the whole lines added to the history since *cursor (all of it the
// first time, or once the file was replaced), moves the cursor past them,
// and sets *record to the newest of them whose id is id, with *found.
// *found stays as it was when none of them is. A missing file is an empty
// history. So a wait for one request reads each line once.
Status find_in_history(const std::string& queue_directory, const std::string& id, HistoryCursor* cursor,
                       HistoryRecord* record, bool* found, FileSystem& fs = real_file_system());

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_HISTORY_FILE_H_
