// What a starting server does with what a dead (or closing) one left in a
// queue: a request taken but not started goes back in line, one started is
// kept aside as interrupted and recorded in the history (spool.cc describes
// the protocol). REQUIRES for each routine: the caller holds the lock.
#ifndef VORN_QUEUE_SPOOL_SPOOL_RECOVERY_H_
#define VORN_QUEUE_SPOOL_SPOOL_RECOVERY_H_

#include <string>
#include <vector>

#include "queue/spool/file_system.h"
#include "queue/status.h"
#include "queue/store.h"

// Puts what was taken back in the waiting area under its old name (a
// kRequeued notice each); a copy of a request that waits under the same id
// is set aside instead. Stops at the first failure.
Status requeue_taken(const std::string& queue_directory, std::vector<QueueNotice>* notices,
                     FileSystem& fs = real_file_system());

// Keeps what had started aside as interrupted (a kInterrupted notice each)
// and records each in the history; a history that cannot take the record
// gives a kSetAside notice instead of failing. Stops at the first failure.
Status keep_started_aside(const std::string& queue_directory, std::vector<QueueNotice>* notices,
                          FileSystem& fs = real_file_system());

// "Kept <name> aside: it was running when its server stopped".
std::string interrupted_notice_text(const std::string& name);
// "Requeued <name>: its server stopped before starting it".
std::string requeued_notice_text(const std::string& name);

#endif  // VORN_QUEUE_SPOOL_SPOOL_RECOVERY_H_
