// The server's lock on a queue: one server a queue, and how a client
// learns whether one serves it.
#ifndef VORN_QUEUE_SPOOL_SPOOL_LOCK_H_
#define VORN_QUEUE_SPOOL_SPOOL_LOCK_H_

#include <string>

#include "queue/spool/file_system.h"
#include "queue/status.h"

namespace vorn::queue {

// True while a live server holds the queue. Asking takes no lock, so it can
// never make a starting server believe the queue is taken.
bool queue_is_served(const std::string& queue_directory, FileSystem& fs = real_file_system());

// Takes the queue's lock for this process: *fd holds it (close-on-exec) and
// closing it releases it; a dead process's lock goes with it. Returns
// kErrorQueueDuplicate while another live server holds it, after trying
// again for a second (a job a killed server had just forked may hold the
// lock until it starts its command).
Status lock_queue(const std::string& queue_directory, int* fd, FileSystem& fs = real_file_system());

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_SPOOL_LOCK_H_
