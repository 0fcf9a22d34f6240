// What a client does with a request kept aside (interrupted or set aside):
// discards it, or posts it again (spool.cc describes the protocol). On a
// team's spool the kept-aside areas are root's: root does either for the
// request's poster or an operator, and the server does it for their asks
// (operator_asks.h).
#ifndef VORN_QUEUE_SPOOL_KEPT_ASIDE_H_
#define VORN_QUEUE_SPOOL_KEPT_ASIDE_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "queue/job_request.h"
#include "queue/spool/file_system.h"
#include "queue/status.h"
#include "queue/store.h"

namespace vorn::queue {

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

// For root (a team's server, or root's own vorn) acting for asker: the
// same as discard_request, which only the request's poster (its element's
// owner) or an operator may; anyone else's gives kFailed and
// kErrorNotPermitted saying why.
DiscardResult discard_request_for(const std::string& queue_directory, const std::string& id, uid_t asker,
                                  Status* status, FileSystem& fs = real_file_system());

// The same for a repost, which posts the request as its poster's own (the
// element the poster's, named with its uid) whoever asks for it: it runs
// as the one who posted it, never as root or the operator who asked.
RepostOutcome repost_kept_aside_for(const std::string& queue_directory, const std::string& id, uid_t asker,
                                    FileSystem& fs = real_file_system());

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_KEPT_ASIDE_H_
