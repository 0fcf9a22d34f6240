// Holding a queue: while the queue directory's `held` entry is there, its
// server takes nothing new.
#ifndef VORN_QUEUE_SPOOL_SPOOL_HOLD_H_
#define VORN_QUEUE_SPOOL_SPOOL_HOLD_H_

#include <string>

#include "queue/spool/file_system.h"
#include "queue/status.h"

namespace vorn::queue {

// The name of the entry whose presence holds the queue.
inline constexpr char kHeldEntryName[] = "held";

// *held is whether the queue is held; a failure to look says why.
Status queue_is_held(const std::string& queue_directory, bool* held, FileSystem& fs = real_file_system());

// Holds or releases the queue, flushed to disk; *changed is false when it
// already was as asked.
Status set_queue_held(const std::string& queue_directory, bool held, bool* changed,
                      FileSystem& fs = real_file_system());

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_SPOOL_HOLD_H_
