// What the client face asks of a queue directory besides posting: what it
// holds, how many wait, cancelling one and moving one (spool.cc describes
// the protocol).
#ifndef VORN_QUEUE_SPOOL_SPOOL_LISTING_H_
#define VORN_QUEUE_SPOOL_SPOOL_LISTING_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "queue/spool/file_system.h"
#include "queue/spool/history_file.h"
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

// Removes a waiting request. Safe while a server takes elements: the
// server's move and this removal are each atomic, so exactly one wins. Of
// a request a server holds, asks for its end (ask_for_end in spool.h);
// through_server asks so for a waiting one too (kInHand), which the server
// then ends and records unrun when it comes to it: for a poster who may
// not write the history (a team's member).
CancelResult cancel_request(const std::string& queue_directory, const std::string& id,
                            Status* status, FileSystem& fs = real_file_system(), bool through_server = false);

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
// Moves a waiting request to another priority: renamed within the waiting
// area to its moved name (spool_layout.h), the rename flushed. Safe while a
// server takes, as the cancel is.
MoveResult move_request(const std::string& queue_directory, const std::string& id, uint8_t priority,
                        Status* status, FileSystem& fs = real_file_system());

// Removes a request kept aside (QueueClient::discard) and records it as
// discarded. Its element goes first, so of two discards one wins.
DiscardResult discard_request(const std::string& queue_directory, const std::string& id, Status* status,
                              FileSystem& fs = real_file_system());

// Posts again the request kept aside as id (its element and priority
// given), claiming it first: its element leaves the kept-aside area before
// the new one enters the waiting area, so that of two reposts, or a repost
// and a discard, exactly one wins; the loser posts nothing (kSpent). A
// failure to post puts the element back (kFailed); once posted, what was
// kept aside goes, with no record (outcome->reason: "" or what could not
// be tidied). REQUIRES: outcome->result is kReposted.
void repost_kept_aside(const std::string& queue_directory, const std::string& id, const JobRequest& request,
                       uint8_t priority, RepostOutcome* outcome, FileSystem& fs = real_file_system());

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_SPOOL_LISTING_H_
