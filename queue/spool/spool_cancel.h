// A client's cancel of a request: removed while it waits, asked of the
// server while one holds it (spool.cc describes the protocol).
#ifndef VORN_QUEUE_SPOOL_SPOOL_CANCEL_H_
#define VORN_QUEUE_SPOOL_SPOOL_CANCEL_H_

#include <string>

#include "queue/history.h"
#include "queue/spool/file_system.h"
#include "queue/status.h"
#include "queue/store.h"

namespace vorn::queue {

// Removes a waiting request. Safe while a server takes elements: the
// server's move and this removal are each atomic, so exactly one wins. Of
// a request a server holds, asks for its end (ask_for_end in end_requests.h);
// through_server asks so for a waiting one too (kInHand), which the server
// then ends and records unrun when it comes to it: for a poster who may
// not write the history (a team's member).
CancelResult cancel_request(const std::string& queue_directory, const std::string& id,
                            Status* status, FileSystem& fs = real_file_system(), bool through_server = false);

// What follows a poster's removal of a request (a cancel, a discard): it is
// recorded, so that a wait for it learns how it ended, and its notes go
// with it. A failure to record is told through status (after any earlier
// one) and loses only the record.
void retire_removed_request(FileSystem& fs, const std::string& queue_directory, const ListedRequest& removed,
                            HistoryOutcome outcome, Status* status);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_SPOOL_CANCEL_H_
