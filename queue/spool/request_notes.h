// What the spool keeps of a request beside its element, whose 783 bytes
// are fixed: its short id (the number the queue gave it). Kept per request
// in two small files (spool.cc's top describes them):
//
//   notes/<id>      "number N\n", then for a request with conditions
//                   "after <id>:<N> ...\n" (format_dependencies) and, with
//                   AFTEROK, "after_ok\n"; with AT=, "at <seconds>\n"
//   numbers/<N>     "<id>\n"
//
// so that a request's short id is found from its long id and its long id
// from its short id, each with one read. Both go when the request leaves
// the queue; its history record keeps the number from then on.
#ifndef VORN_QUEUE_SPOOL_REQUEST_NOTES_H_
#define VORN_QUEUE_SPOOL_REQUEST_NOTES_H_

#include <cstdint>
#include <string>

#include "queue/spool/file_system.h"
#include "queue/status.h"
#include "queue/store.h"

namespace vorn::queue {

struct RequestNotes {
  uint64_t number = 0;  // the request's short id; 0 for none (posted by an earlier release)
  PostConditions conditions;
};

// Writes the notes of request id, and its number's entry, replacing what
// is there (for a server putting back what a crash lost). Flushed when
// flush. On failure nothing is left behind.
Status write_request_notes(const std::string& queue_directory, const std::string& id,
                           const RequestNotes& notes, bool flush, FileSystem& fs);
// The same for a post that has just drawn its id and number: neither file
// may be there already (on a team's spool another member may have made
// either first). When one is, *taken is set and nothing is left behind:
// the post draws again.
Status write_new_request_notes(const std::string& queue_directory, const std::string& id,
                               const RequestNotes& notes, bool flush, FileSystem& fs, bool* taken);

// The notes of request id; all zero when it has none (an earlier release
// posted it) or they cannot be read.
RequestNotes read_request_notes(const std::string& queue_directory, const std::string& id, FileSystem& fs);
// The same, with the failure to read them (none is no failure).
Status load_request_notes(const std::string& queue_directory, const std::string& id, FileSystem& fs,
                          RequestNotes* notes);

// The long id of the request in the queue with this short id, "" when none.
std::string id_of_number(const std::string& queue_directory, uint64_t number, FileSystem& fs);

// Removes the notes of request id and its number's entry; for a request
// that leaves the queue. What is not there counts as removed.
void forget_request_notes(const std::string& queue_directory, const std::string& id, FileSystem& fs);

// The highest number that a request in the queue has (its numbers/ entry
// and its notes agreeing), 0 for none: a starting server keeps the queue's
// counter above it.
uint64_t highest_noted_number(const std::string& queue_directory, FileSystem& fs);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_REQUEST_NOTES_H_
