// Posting: an element written whole to the temporary area and renamed into
// the waiting area under its stamped name (spool.cc's top describes the
// steps).
#ifndef VORN_QUEUE_SPOOL_SPOOL_POST_H_
#define VORN_QUEUE_SPOOL_SPOOL_POST_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "queue/job_request.h"
#include "queue/spool/file_system.h"
#include "queue/spool/spool_sequence.h"
#include "queue/status.h"
#include "queue/store.h"

namespace vorn::queue {

// The calendar time in nanoseconds (CLOCK_REALTIME).
uint64_t calendar_nanoseconds();
using PostClock = uint64_t (*)();

// Posts one element: written whole to the temporary area, flushed, renamed
// into the waiting area and the rename flushed; its short id
// (request_notes.h) is noted before the rename and given in the outcome. On any failure before the
// last flush nothing is left behind (kNotPosted); when that flush fails, the
// element is taken back if it still waits (kNotPosted), else the outcome is
// kUnknown (see PostOutcome). Posts keep their order of arrival, also within one
// nanosecond and when clock (the poster's calendar time) is behind the
// queue's last post. Also removes temporaries that killed posters left.
// REQUIRES: queue_directory was made by prepare_queue_directory.
// With conditions, its notes are flushed before the rename, so that they
// hold as long as the post does.
PostOutcome post_request(const std::string& queue_directory, const JobRequest& request,
                         uint8_t priority, FileSystem& fs = real_file_system(),
                         PostClock clock = calendar_nanoseconds, const PostConditions& conditions = {});

// The same, with claim called once the element is written and flushed,
// before it enters the waiting area: when claim fails, nothing is posted
// and its status is the outcome's. So a request claimed from elsewhere (a
// repost of one kept aside) is posted only by whoever claimed it.
PostOutcome post_request_claiming(const std::string& queue_directory, const JobRequest& request,
                                  uint8_t priority, const std::function<Status()>& claim,
                                  FileSystem& fs = real_file_system(),
                                  PostClock clock = calendar_nanoseconds, const PostConditions& conditions = {});

// The same for root, posting for a member of a team's spool: the element
// is the poster's (its owner, and its uid in its name), as the poster's
// own post would be, so that it runs as the poster and is the poster's to
// act on.
PostOutcome post_claiming_for(const std::string& queue_directory, const JobRequest& request, uint8_t priority,
                              uid_t poster, const std::function<Status()>& claim,
                              FileSystem& fs = real_file_system());

// Writes element to a temporary of its own, made new, whose path *path
// gets (write_journalled_element: given to owner when for_team, flushed
// when flush); a name another made first is passed over.
Status write_new_temporary(FileSystem& fs, const std::string& queue_directory, const JobRequest& element,
                           uid_t owner, bool for_team, bool flush, std::string* path);

// Stamps the element written (not flushed) at temporary, notes its short id
// and renames it into the waiting area under a name that carries tag (the
// poster's pid, or on a team's spool its uid), flushing nothing: for the
// server, whose journal makes the post durable (post_journal.h). Stamped
// and numbered with given, taken for a batch under one lock of the
// sequence; should that name be taken, with the sequence's next. kPosted
// means placed; a failure leaves nothing behind, the temporary included.
PostOutcome place_unflushed(const std::string& queue_directory, const std::string& temporary, uint8_t priority,
                            uint32_t tag, Sequence given, FileSystem& fs);

// Removes temporaries whose poster is dead or that are older than ten
// minutes (a poster stuck that long has failed).
void remove_stale_temporaries(const std::string& queue_directory,
                              FileSystem& fs = real_file_system());

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_SPOOL_POST_H_
