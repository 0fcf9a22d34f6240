// The spool: the directory protocol that the client and the server share.
// This unit moves the elements through a queue's areas; spool_layout.h says
// where things are and how they are named, spool_recovery.h what a starting
// server does with what a dead one left, spool_listing.h what a client lists
// and cancels. spool.cc opens with the protocol's description.
//
// Every routine makes its file calls through fs, the system's own unless a
// test hands another.
#ifndef VORN_QUEUE_SPOOL_SPOOL_H_
#define VORN_QUEUE_SPOOL_SPOOL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "queue/job_request.h"
#include "queue/spool/file_system.h"
#include "queue/spool/spool_layout.h"
#include "queue/status.h"
#include "queue/store.h"

namespace vorn::queue {

// ---- Posting (the client) ----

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

// Raises the queue's last stamp above the stamp of every waiting element,
// and its last short id to at least every one in numbers/ and the history:
// a power cut may have lost the sequence's last change while the post it
// stamped survived. Reads the whole waiting area: for a starting server.
// kErrorLockViolation when another process held the sequence's lock for
// a while (nothing changed: try again later). A post waits for that lock a
// moment at most, then goes on without it (and without a short id).
Status raise_sequence_above_waiting(const std::string& queue_directory,
                                    FileSystem& fs = real_file_system());

// True while a live server holds the queue. Asking takes no lock, so it can
// never make a starting server believe the queue is taken.
bool queue_is_served(const std::string& queue_directory, FileSystem& fs = real_file_system());

// ---- The server's lock ----

// Takes the queue's lock for this process: *fd holds it (close-on-exec) and
// closing it releases it; a dead process's lock goes with it. Returns
// kErrorQueueDuplicate while another live server holds it, after trying
// again for a second (a job a killed server had just forked may hold the
// lock until it starts its command).
Status lock_queue(const std::string& queue_directory, int* fd, FileSystem& fs = real_file_system());

// ---- Taking (the server) ----

// The smallest `capacity` names found in the waiting area, and whether that
// was all of them. Names in `skipped` are left out. REQUIRES: capacity > 0.
struct WaitingScan {
  std::set<std::string> names;
  bool complete = true;
};
Status scan_waiting(const std::string& queue_directory, std::size_t capacity,
                    const std::set<std::string>& skipped, WaitingScan* scan,
                    FileSystem& fs = real_file_system());

// Moves an element between the waiting, taken and started areas under its
// name; rename makes each move whole. A move into the started area is
// flushed to disk, so a job never starts while its element could come back
// as waiting after a crash; when that flush fails, the element is moved back
// and the flush's failure returned, so that it is where the caller believes.
// A target area removed under the server is made again (restore_area), so
// kErrorFileNotFound means the element itself is gone.
Status move_element(const std::string& queue_directory, const std::string& name, SpoolArea from,
                    SpoolArea to, FileSystem& fs = real_file_system());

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
// carries another user than its poster (spool.cc's top); "" for none, and
// on any other spool.
std::string element_name_fault(const std::string& queue_directory, SpoolArea area, const std::string& name,
                               FileSystem& fs = real_file_system());

// Who posted the element file at path: its owner's name, as the kernel set
// it; "" when it cannot be examined.
std::string poster_of_element(const std::string& path, FileSystem& fs = real_file_system());

// Keeps an element aside in the interrupted or rejected area, with the
// reason beside it: <to>/<name>/element and <to>/<name>/reason. On success
// *aside_directory, when given, is the directory it is kept in.
Status set_element_aside(const std::string& queue_directory, const std::string& name,
                         SpoolArea from, SpoolArea to, const std::string& reason,
                         FileSystem& fs = real_file_system(), std::string* aside_directory = nullptr);

// Removes the element <area>/<name>; one already gone counts as removed.
Status remove_element(const std::string& queue_directory, const std::string& name, SpoolArea area,
                      FileSystem& fs = real_file_system());

// The names in one area of the queue, sorted.
Status area_names(const std::string& queue_directory, SpoolArea area, std::vector<std::string>* names,
                  FileSystem& fs = real_file_system());

// ---- Holding ----

// The name of the entry whose presence holds the queue.
inline constexpr char kHeldEntryName[] = "held";

// *held is whether the queue is held; a failure to look says why.
Status queue_is_held(const std::string& queue_directory, bool* held, FileSystem& fs = real_file_system());

// Holds or releases the queue, flushed to disk; *changed is false when it
// already was as asked.
Status set_queue_held(const std::string& queue_directory, bool held, bool* changed,
                      FileSystem& fs = real_file_system());

// ---- Ending a held request (a cancel of one a server holds) ----

// Asks the server for the end of request id: <queue>/cancel/<id>, not
// flushed (a crash ends the job, and the next server keeps it aside).
Status ask_for_end(const std::string& queue_directory, const std::string& id,
                   FileSystem& fs = real_file_system());
// True while the end of request id is asked for, by its poster or an
// operator (team_spool.h); an ask of anyone else is removed.
bool end_is_asked(const std::string& queue_directory, const std::string& id,
                  FileSystem& fs = real_file_system());
// Takes the request for request id's end away; one not there counts as taken.
void forget_end_request(const std::string& queue_directory, const std::string& id,
                        FileSystem& fs = real_file_system());
// Removes the requests for ends of requests that neither wait nor had
// started (they are gone, or kept aside); those of waiting ones stay, so
// that a request whose server stopped before acting on its cancel is not
// run by the next, and those of started ones, so that one is recorded as
// cancelled rather than kept aside to be posted again. For a starting
// server, after it has put back what its predecessor had taken.
void remove_stale_end_requests(const std::string& queue_directory, FileSystem& fs = real_file_system());

// Every name an element of request id can have (element_names_for_id), or
// for a name no poster gives (one set aside) that name alone; empty for a
// text that cannot be a name in an area.
std::vector<std::string> names_for_request(const std::string& id);

// Removes temporaries whose poster is dead or that are older than ten
// minutes (a poster stuck that long has failed).
void remove_stale_temporaries(const std::string& queue_directory,
                              FileSystem& fs = real_file_system());

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_SPOOL_H_
