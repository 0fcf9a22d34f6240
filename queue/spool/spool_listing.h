// What a queue directory holds, as a client lists it, and how many wait
// (spool.cc describes the protocol).
#ifndef VORN_QUEUE_SPOOL_SPOOL_LISTING_H_
#define VORN_QUEUE_SPOOL_SPOOL_LISTING_H_

#include <cstddef>
#include <string>

#include "queue/spool/file_system.h"
#include "queue/status.h"
#include "queue/store.h"

namespace vorn::queue {

// Everything in the queue; taken and running requests say which in reason.
// A failure to read an area ends it, with what was read before kept.
Status list_queue(const std::string& queue_directory, QueueListing* listing,
                  FileSystem& fs = real_file_system());

// The same, handed to the visitor a request at a time as it is read: only
// one area's names are held at a time.
Status visit_queue(const std::string& queue_directory, ListingVisitor& visitor,
                   FileSystem& fs = real_file_system());

// How many requests wait, counted by name alone: cheap at any depth.
Status count_waiting(const std::string& queue_directory, std::size_t* count,
                     FileSystem& fs = real_file_system());

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_SPOOL_LISTING_H_
