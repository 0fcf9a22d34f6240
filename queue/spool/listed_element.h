// One request as a client reads it from the areas: its id, state, poster,
// short id and conditions from its name and notes, and for one kept aside
// its element and reason. Shared by the listing, the finding of one
// request, its cancel and its discard.
#ifndef VORN_QUEUE_SPOOL_LISTED_ELEMENT_H_
#define VORN_QUEUE_SPOOL_LISTED_ELEMENT_H_

#include <string>

#include "queue/spool/file_system.h"
#include "queue/spool/spool_layout.h"
#include "queue/store.h"

namespace vorn::queue {

// What a listing gives as the reason of a request in the taken and the
// started area.
inline constexpr char kTakenReason[] = "taken, about to start";
inline constexpr char kRunningReason[] = "running";

// The request of the element <area>/<name> as its name and notes tell it;
// its element is not read.
ListedRequest listed_from_name(FileSystem& fs, const std::string& queue_directory, const std::string& name,
                               SpoolArea area);
// The same with the bare element <area>/<name> read: readable, or why not
// in its reason.
ListedRequest read_listed_element(FileSystem& fs, const std::string& queue_directory, SpoolArea area,
                                  const std::string& name);

// Why a waiting element cannot be read, as a listing tells it. On a team's
// spool (whose waiting area is sticky) another member's element is theirs
// alone to read; anything else unreadable will be set aside.
std::string unreadable_waiting_reason(FileSystem& fs, const std::string& queue_directory,
                                      const ListedRequest& listed);

// The request kept aside as <area>/<name>/; false when it has no element
// (being set aside right now, or being discarded).
bool read_aside(FileSystem& fs, const std::string& queue_directory, SpoolArea area,
                const std::string& name, ListedRequest* listed);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_LISTED_ELEMENT_H_
