// The spool: the directory protocol that the client and the server share.
// This unit moves the elements through a queue's areas; spool_layout.h says
// where things are and how they are named, spool_post.h how an element
// enters the queue (spool_sequence.h its stamp and short id),
// element_file.h what an element's file holds and whether it may run,
// spool_lock.h who serves, spool_hold.h the hold, end_requests.h the asks
// for a held request's end, spool_recovery.h what a starting server does
// with what a dead one left, and spool_listing.h with its siblings what a
// client lists, finds, cancels and moves. spool.cc opens with the
// protocol's description.
//
// Every routine makes its file calls through fs, the system's own unless a
// test hands another.
#ifndef VORN_QUEUE_SPOOL_SPOOL_H_
#define VORN_QUEUE_SPOOL_SPOOL_H_

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "queue/spool/file_system.h"
#include "queue/spool/spool_layout.h"
#include "queue/status.h"

namespace vorn::queue {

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
// name; rename makes each move whole. Nothing is flushed: a caller that
// needs the move on disk flushes the target area (spool.cc's top says
// when). A target area removed under the server is made again
// (restore_area), so kErrorFileNotFound means the element itself is gone.
Status move_element(const std::string& queue_directory, const std::string& name, SpoolArea from,
                    SpoolArea to, FileSystem& fs = real_file_system());

// Keeps an element aside in the interrupted or set-aside area, with the
// reason beside it: <to>/<name>/element and <to>/<name>/reason. On success
// *aside_directory, when given, is the directory it is kept in.
Status set_element_aside(const std::string& queue_directory, const std::string& name,
                         SpoolArea from, SpoolArea to, const std::string& reason,
                         FileSystem& fs = real_file_system(), std::string* aside_directory = nullptr);

// On a team's spool, lets the posting group into the directory a request
// is kept aside in (0750, root's) and read its reason (0640), its element
// staying its poster's alone: so each member finds its own kept-aside
// requests, and nobody reads another's command.
Status share_aside_directory(FileSystem& fs, const std::string& queue_directory, const std::string& directory);
// The same for every request kept aside in the queue, for a starting
// server: an earlier release kept them private to root.
Status share_kept_aside(const std::string& queue_directory, FileSystem& fs = real_file_system());

// Removes the element <area>/<name>; one already gone counts as removed.
Status remove_element(const std::string& queue_directory, const std::string& name, SpoolArea area,
                      FileSystem& fs = real_file_system());

// The names in one area of the queue, sorted.
Status area_names(const std::string& queue_directory, SpoolArea area, std::vector<std::string>* names,
                  FileSystem& fs = real_file_system());

// Every name an element of request id can have (element_names_for_id), or
// for a name no poster gives (one set aside) that name alone; empty for a
// text that cannot be a name in an area.
std::vector<std::string> names_for_request(const std::string& id);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_SPOOL_H_
