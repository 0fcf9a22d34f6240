// The spool's layout: where the spool is, where a queue's directory and its
// areas are, and how the things in them are named (spool.cc describes the
// whole protocol).
#ifndef VORN_QUEUE_SPOOL_SPOOL_LAYOUT_H_
#define VORN_QUEUE_SPOOL_SPOOL_LAYOUT_H_

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "queue/queue_name.h"
#include "queue/spool/file_system.h"
#include "queue/status.h"

namespace vorn::queue {

// ---- Where things are ----

// $VORND_SPOOL, else for root the system spool (team_spool.h), else
// $XDG_STATE_HOME/vornd, else ~/.local/state/vornd (the home directory: $HOME,
// else the user's). Empty when no home directory can be found.
std::string spool_directory(uid_t user = geteuid());

// "\queues\job007.que" → "queues/job007.que": backslashes become slashes,
// letters lower case (queue names compare without case). Empty for a name
// that does not start with "\queues\" or that has an empty, "." or ".." part.
std::string queue_relative_path(std::string_view queue_name);

// The areas of a queue directory. Each is a directory of the name the
// protocol gives it (spool.cc's top): kSetAside is rejected/, kEndRequests
// cancel/.
enum class SpoolArea {
  kTemporary, kWaiting, kTaken, kStarted, kInterrupted, kSetAside, kJobs, kOutput, kEndRequests,
  kNotes, kNumbers  // what is kept beside each element (request_notes.h)
};
std::string area_path(const std::string& queue_directory, SpoolArea area);
inline constexpr SpoolArea kAllAreas[] = {
    SpoolArea::kTemporary, SpoolArea::kWaiting, SpoolArea::kTaken,       SpoolArea::kStarted,
    SpoolArea::kInterrupted, SpoolArea::kSetAside, SpoolArea::kJobs,     SpoolArea::kOutput,
    SpoolArea::kEndRequests, SpoolArea::kNotes,   SpoolArea::kNumbers};
// Whether posters write the area (its files are then theirs).
bool is_posting_area(SpoolArea area);
// The areas that keep requests aside, each in a directory of its own with
// the reason: interrupted (started when a server died) and set aside (never
// to be run).
inline constexpr SpoolArea kKeptAsideAreas[] = {SpoolArea::kInterrupted, SpoolArea::kSetAside};
bool is_kept_aside_area(SpoolArea area);

// Makes <spool>/<relative> and its areas where missing (0700) and checks
// that the spool and every directory below it belong to this user (or to
// root) and that no one else can write them, and that every directory above the spool
// (where its link, if it is one, leads) belongs to root or this user and is
// writable by no one else unless it is sticky (as /tmp is). On success
// *queue_directory is the full path; an unsafe directory gives
// kErrorAccessDenied and a message saying why. On a team's spool
// (team_spool.h) root makes them the posting group's: the posting areas
// 3770, the rest 0750, the files posters share beside them; members find
// them so. Root makes the system spool a team's when the group exists.
Status prepare_queue_directory(const std::string& spool, const std::string& relative,
                               std::string* queue_directory, FileSystem& fs = real_file_system());

// Makes an area of the queue again (0700) after it was removed, checking it
// as prepare_queue_directory does. REQUIRES: the queue directory exists.
Status restore_area(const std::string& queue_directory, SpoolArea area,
                    FileSystem& fs = real_file_system());

// ---- Names ----

// An element's name, the same in every area: "PP-SSSSSSSSSSSSSSSS-PID", PP
// two hex digits of 255 - priority, S the posting time in nanoseconds (16
// hex digits), PID the poster's, decimal; that is also the request's id. An
// element moved to another priority since is named
// "QQ-SSSSSSSSSSSSSSSS-PID-PP", QQ for the priority it has now and PP the
// one it was posted at, so that its id stays "PP-SSSSSSSSSSSSSSSS-PID".
// Plain byte order of names is delivery order.
struct ElementName {
  uint8_t priority = 0;  // the priority it is delivered at
  uint64_t posted_nanoseconds = 0;
  uint32_t poster = 0;
  int posted_priority = -1;  // the priority it was posted at, when moved since; else -1
};
std::string format_element_name(const ElementName& name);
// False for anything format_element_name cannot have written.
bool parse_element_name(std::string_view text, ElementName* name);

// The id of the request an element of that name holds: the name as it was
// posted. A name that is not an element's is its own id.
std::string request_id_of(const std::string& name);

// The priorities an element can be moved to: 0..15, as posted.
inline constexpr int kHighestMovablePriority = 15;

// Every name an element of request `id` can have: the id itself and, for an
// id a poster gives, its names when moved to each other priority. Empty
// for a text that is no posted element's name.
std::vector<std::string> element_names_for_id(const std::string& id);

// A fresh name for this process's next temporary: "<pid>-<counter>".
std::string temporary_name();
// The poster's pid from a temporary's name; false for a name that
// temporary_name cannot have written.
bool parse_temporary_poster(std::string_view text, uint32_t* poster);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_SPOOL_LAYOUT_H_
