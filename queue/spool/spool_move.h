// A client's move of a waiting request to another priority (spool.cc
// describes the protocol).
#ifndef VORN_QUEUE_SPOOL_SPOOL_MOVE_H_
#define VORN_QUEUE_SPOOL_SPOOL_MOVE_H_

#include <cstdint>
#include <string>

#include "queue/spool/file_system.h"
#include "queue/status.h"
#include "queue/store.h"

namespace vorn::queue {

// Moves a waiting request to another priority: renamed within the waiting
// area to its moved name (spool_layout.h), the rename flushed. Safe while a
// server takes, as the cancel is.
MoveResult move_request(const std::string& queue_directory, const std::string& id, uint8_t priority,
                        Status* status, FileSystem& fs = real_file_system());

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_SPOOL_MOVE_H_
