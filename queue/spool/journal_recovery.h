// What a starting server puts back from the journal of posts
// (post_journal.h): a post answered through the socket whose element file
// a crash lost, or kept under its name with other bytes.
#ifndef VORN_QUEUE_SPOOL_JOURNAL_RECOVERY_H_
#define VORN_QUEUE_SPOOL_JOURNAL_RECOVERY_H_

#include <string>
#include <vector>

#include "queue/queue_service.h"
#include "queue/spool/file_system.h"
#include "queue/spool/post_journal.h"
#include "queue/status.h"

namespace vorn::queue {

// For each record after the journal's checkpoint: an element of its
// request in waiting/, taken/ or started/ (under any name its id can have)
// whose bytes differ from the record's is written again; a request found
// nowhere (no area, no history line) is posted again under its name, with
// its short id and its poster as owner, flushed. Then the journal is
// checkpointed, so that the next start reads none of them again. A request
// whose whereabouts cannot be read is left (a notice says so): it may have
// run. Every request put back is told in a notice. For a starting server,
// after it took the lock and before anything reads the areas.
Status recover_journalled_posts(const std::string& queue_directory, PostJournal& journal,
                                std::vector<QueueNotice>* notices, FileSystem& fs);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_JOURNAL_RECOVERY_H_
