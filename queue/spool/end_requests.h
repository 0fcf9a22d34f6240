// Asks for the end of a request a server holds (a cancel of one taken or
// running): an entry in the queue's cancel/ area, which the server
// watches.
#ifndef VORN_QUEUE_SPOOL_END_REQUESTS_H_
#define VORN_QUEUE_SPOOL_END_REQUESTS_H_

#include <string>

#include "queue/spool/file_system.h"
#include "queue/status.h"

namespace vorn::queue {

// Asks the server for the end of request id: <queue>/cancel/<id>, or on a
// team's spool cancel/<id>.<uid>.<random>, a name no other member can make
// first; not flushed (a crash ends the job, and the next server keeps it
// aside).
Status ask_for_end(const std::string& queue_directory, const std::string& id,
                   FileSystem& fs = real_file_system());
// True while the end of request id is asked for, under either name, by
// its poster or an operator (team_spool.h); an ask of anyone else is
// removed.
bool end_is_asked(const std::string& queue_directory, const std::string& id,
                  FileSystem& fs = real_file_system());
// Takes the asks for request id's end away (those of other users this one
// cannot remove stay); one not there counts as taken.
void forget_end_request(const std::string& queue_directory, const std::string& id,
                        FileSystem& fs = real_file_system());
// Removes the requests for ends of requests that neither wait nor had
// started (they are gone, or kept aside); those of waiting ones stay, so
// that a request whose server stopped before acting on its cancel is not
// run by the next, and those of started ones, so that one is recorded as
// cancelled rather than kept aside to be posted again. For a starting
// server, after it has put back what its predecessor had taken.
void remove_stale_end_requests(const std::string& queue_directory, FileSystem& fs = real_file_system());

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_END_REQUESTS_H_
