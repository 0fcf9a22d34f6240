// The spool: the directory protocol that the client and the server share.
// Paths, posting, taking, listing, cancelling and recovery live here, once;
// spool.cc opens with the protocol's description.
#ifndef VORN_QUEUE_SPOOL_SPOOL_H_
#define VORN_QUEUE_SPOOL_SPOOL_H_

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "queue/spool/files.h"
#include "queue/status.h"
#include "queue/job_request.h"
#include "queue/queue_name.h"
#include "queue/store.h"

// ---- Where things are ----

// $VORND_SPOOL, else $XDG_STATE_HOME/vornd, else ~/.local/state/vornd.
// Empty when no home directory can be found.
std::string spool_directory();

// "\queues\job007.que" → "queues/job007.que": backslashes become slashes,
// letters lower case (queue names compare without case). Empty for a name
// that does not start with "\queues\" or that has an empty, "." or ".." part.
std::string queue_relative_path(std::string_view queue_name);

// The areas of a queue directory.
enum class SpoolArea { kTemporary, kWaiting, kTaken, kStarted, kInterrupted, kRejected };
std::string area_path(const std::string& queue_directory, SpoolArea area);

// Makes <spool>/<relative> and its areas where missing (0700) and checks
// that the spool and every directory below it belong to this user and that
// no one else can write them. On success *queue_directory is the full path;
// an unsafe directory gives kErrorAccessDenied and a message saying why.
Status prepare_queue_directory(const std::string& spool, const std::string& relative,
                                    std::string* queue_directory);

// ---- Element names ----

// A waiting element's name, which is also the request's id everywhere:
// "PP-SSSSSSSSSSSSSSSS-PID", PP two hex digits of 255 - priority, S the
// posting time in nanoseconds (16 hex digits), PID the poster's, decimal.
// Plain byte order of names is delivery order.
struct ElementName {
  uint8_t priority = 0;
  uint64_t posted_nanoseconds = 0;
  uint32_t poster = 0;
};
std::string format_element_name(const ElementName& name);
// False for anything format_element_name cannot have written.
bool parse_element_name(std::string_view text, ElementName* name);

// ---- Posting (the client) ----

// Posts one element: written whole to the temporary area, flushed, renamed
// into the waiting area and the rename flushed. On any failure nothing is
// left behind. Posts of one process keep their order, even within one
// nanosecond. Also removes temporaries that killed posters left.
// REQUIRES: queue_directory was made by prepare_queue_directory.
PostOutcome post_request(const std::string& queue_directory, const JobRequest& request,
                         uint8_t priority);

// True while a live server holds the queue. Asking takes no lock, so it can
// never make a starting server believe the queue is taken.
bool queue_is_served(const std::string& queue_directory);

// ---- The server's lock ----

// Takes the queue's lock for this process: *fd holds it (close-on-exec) and
// closing it releases it; a dead process's lock goes with it. Returns
// kErrorQueueDuplicate while another live server holds it, after trying
// again for a second (a job a killed server had just forked may hold the
// lock until it starts its command).
Status lock_queue(const std::string& queue_directory, int* fd);

// ---- Taking (the server) ----

// The smallest `capacity` names found in the waiting area, and whether that
// was all of them. Names in `skipped` are left out. REQUIRES: capacity > 0.
struct WaitingScan {
  std::set<std::string> names;
  bool complete = true;
};
Status scan_waiting(const std::string& queue_directory, std::size_t capacity,
                         const std::set<std::string>& skipped, WaitingScan* scan);

// Moves an element between the waiting, taken and started areas under its
// name; rename makes each move whole. A move into the started area is
// flushed to disk, so a job never starts while its element could come back
// as waiting after a crash.
Status move_element(const std::string& queue_directory, const std::string& name,
                         SpoolArea from, SpoolArea to);

// Reads the element <area>/<name> into *request. Returns false with *reason
// set when it must not be run: not a regular file (a link, a directory...),
// owned by another user than this process's, unreadable, short or long,
// or of this layout version with a text field that holds no terminator.
bool read_element(const std::string& queue_directory, SpoolArea area, const std::string& name,
                  JobRequest* request, std::string* reason);

// Keeps an element aside in the interrupted or rejected area, with the
// reason beside it: <to>/<name>/element and <to>/<name>/reason.
Status set_element_aside(const std::string& queue_directory, const std::string& name,
                              SpoolArea from, SpoolArea to, const std::string& reason);

// Removes the element <area>/<name>; one already gone counts as removed.
Status remove_element(const std::string& queue_directory, const std::string& name,
                           SpoolArea area);

// After a server's death: what it had taken but not started goes back to
// the waiting area under its old name, what it had started is kept aside as
// interrupted. One notice for each. REQUIRES: the caller holds the lock.
Status recover_queue(const std::string& queue_directory, std::vector<QueueNotice>* notices);
// recover_queue's two halves: what was taken goes back in line; what had
// started is kept aside as interrupted.
Status requeue_taken(const std::string& queue_directory, std::vector<QueueNotice>* notices);
Status keep_started_aside(const std::string& queue_directory, std::vector<QueueNotice>* notices);
// "Kept <name> aside: it was running when its server stopped".
std::string interrupted_notice_text(const std::string& name);
// "Requeued <name>: its server stopped before starting it".
std::string requeued_notice_text(const std::string& name);

// The names in one area of the queue, sorted.
Status area_names(const std::string& queue_directory, SpoolArea area, std::vector<std::string>* names);

// Removes temporaries whose poster is dead or that are older than ten
// minutes (a poster stuck that long has failed).
void remove_stale_temporaries(const std::string& queue_directory);

// ---- Listing and cancelling (the client) ----

// Everything in the queue; taken and running requests say which in reason.
Status list_queue(const std::string& queue_directory, QueueListing* listing);

// How many requests wait, counted by name alone: cheap at any depth.
Status count_waiting(const std::string& queue_directory, std::size_t* count);

// Removes a waiting request. Safe while a server takes elements: the
// server's move and this removal are each atomic, so exactly one wins.
CancelResult cancel_request(const std::string& queue_directory, const std::string& id,
                            Status* status);

#endif  // VORN_QUEUE_SPOOL_SPOOL_H_
