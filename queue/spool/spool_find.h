// Where one request is: in which area of the queue, or how the history
// says it ended (spool.cc describes the protocol).
#ifndef VORN_QUEUE_SPOOL_SPOOL_FIND_H_
#define VORN_QUEUE_SPOOL_SPOOL_FIND_H_

#include <string>
#include <vector>

#include "queue/spool/file_system.h"
#include "queue/spool/history_file.h"
#include "queue/spool/spool_layout.h"
#include "queue/status.h"
#include "queue/store.h"

namespace vorn::queue {

// Where the request with this id is (QueueClient::find_request). A taken
// or running request's time is when its element entered its area; its
// server is the one the queue's server file names.
Status find_request(const std::string& queue_directory, const std::string& id,
                    RequestWhereabouts* where, FileSystem& fs = real_file_system());
// What the looks of a wait for one request have read of the history.
struct HistoryLook {
  std::string id;
  HistoryCursor cursor;
  bool found = false;
  HistoryRecord record;  // its newest record, when found
};

// Where the request with this id is, for a wait (QueueClient::find_request_end):
// the history first, only what *look has not read of it yet (all of it
// for another id), then the areas, with no place in line counted.
Status find_request_end(const std::string& queue_directory, const std::string& id, HistoryLook* look,
                        RequestWhereabouts* where, FileSystem& fs = real_file_system());

// Whether anything is at path, a link itself counting.
bool exists_without_following(FileSystem& fs, const std::string& path);

// Where a request that does not wait is: the first area past the waiting
// one that holds one of its names, or the waiting area when none does.
SpoolArea area_not_waiting(FileSystem& fs, const std::string& queue_directory,
                           const std::vector<std::string>& names);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_SPOOL_FIND_H_
