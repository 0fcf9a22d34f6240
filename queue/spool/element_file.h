// An element's file as a reader meets it: what it holds, and whether it may
// be run at all (its kind, its owner, its size, its name against its
// poster).
#ifndef VORN_QUEUE_SPOOL_ELEMENT_FILE_H_
#define VORN_QUEUE_SPOOL_ELEMENT_FILE_H_

#include <string>

#include "queue/job_request.h"
#include "queue/spool/file_system.h"
#include "queue/spool/spool_layout.h"

namespace vorn::queue {


// Reads the element <area>/<name> into *request. Returns false with *reason
// set when it must not be run: not a regular file (a link, a directory...),
// owned by another user than this process's, unreadable, short or long,
// or of this layout version with a text field that holds no terminator.
bool read_element(const std::string& queue_directory, SpoolArea area, const std::string& name,
                  JobRequest* request, std::string* reason, FileSystem& fs = real_file_system());
// The same for the element file at path (one kept aside, say).
bool read_element_at(const std::string& path, JobRequest* request, std::string* reason,
                     FileSystem& fs = real_file_system());

// Why the element <area>/<name> of a team's spool must not run: its name
// carries another user than its poster (spool.cc's top), or a priority
// above the highest vorn gives; "" for none, and on any other spool.
std::string element_name_fault(const std::string& queue_directory, SpoolArea area, const std::string& name,
                               FileSystem& fs = real_file_system());

// Who posted the element file at path: its owner's name, as the kernel set
// it; "" when it cannot be examined.
std::string poster_of_element(const std::string& path, FileSystem& fs = real_file_system());

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_ELEMENT_FILE_H_
