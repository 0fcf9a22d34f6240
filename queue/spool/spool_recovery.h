// What a starting server does with what a dead (or closing) one left in a
// queue: a request taken but not started goes back in line, one started is
// kept aside as interrupted and recorded in the history, and one whose
// record the history already holds as finished is removed (spool.cc
// describes the protocol). Every step can be cut short by a crash and done
// again by the next server: an interrupted request is recorded once, and
// told of until it is. REQUIRES for each routine: the caller holds the lock.
#ifndef VORN_QUEUE_SPOOL_SPOOL_RECOVERY_H_
#define VORN_QUEUE_SPOOL_SPOOL_RECOVERY_H_

#include <string>
#include <vector>

#include "queue/spool/file_system.h"
#include "queue/status.h"
#include "queue/store.h"

namespace vorn::queue {

// Removes from the waiting area what the history holds as ended (a kRemoved
// notice each). A job's moves out of the waiting area are not flushed on
// their own: the durable marks are its start record and its history line.
// A power cut may keep those and lose the moves, which brings the element
// back into line; so the history's word wins. Stops at the first failure.
Status remove_finished_waiting(const std::string& queue_directory, std::vector<QueueNotice>* notices,
                               FileSystem& fs = real_file_system());

// Puts what was taken back in the waiting area under its old name (a
// kRequeued notice each); a copy of a request that waits under the same id
// is set aside instead, and one the history holds (a special command or an
// element of another version, dealt with before the server died) is
// removed (a kRemoved notice). Stops at the first failure.
Status requeue_taken(const std::string& queue_directory, std::vector<QueueNotice>* notices,
                     FileSystem& fs = real_file_system());

// Removes what had started and whose record the history holds as finished
// (a kRemoved notice each), and tells of the rest that must be kept aside
// as interrupted (a kInterrupted notice each): what had started, and what
// is aside as interrupted but not yet recorded. Changes nothing else.
Status tell_of_interrupted(const std::string& queue_directory, std::vector<QueueNotice>* notices,
                           FileSystem& fs = real_file_system());

// Keeps what had started aside as interrupted and records in the history
// each request aside as interrupted that is not yet recorded, once. Gives a
// kInterrupted notice for each element it moves; a history that cannot take
// a record gives a kFailure notice (with the id) instead of failing, and the
// next server tries again. Stops at the first failure of a move.
Status keep_started_aside(const std::string& queue_directory, std::vector<QueueNotice>* notices,
                          FileSystem& fs = real_file_system());

// Keeps the started element <name> aside as interrupted (a kInterrupted
// notice), first recording it in the history unless `recorded` says the
// server has (a failure to record is a kFailure notice, as above). One
// whose end its poster had asked for is no interrupted request to post
// again: it is recorded as cancelled and removed instead (its kInterrupted
// notice says so); should the record fail, it is kept aside as usual.
Status keep_aside_as_interrupted(const std::string& queue_directory, const std::string& name,
                                 bool recorded, std::vector<QueueNotice>* notices,
                                 FileSystem& fs = real_file_system());

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_SPOOL_RECOVERY_H_
