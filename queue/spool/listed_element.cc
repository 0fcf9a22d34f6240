/*
 * Turns a name in a spool area, and the files that go with it, into the ListedRequest a client is
 * shown. One step fills in what the name, the poster and the notes tell; the two readers start
 * from it and add the element's contents, one for a bare element, the other for a directory that
 * holds the element and a reason. An element that cannot be read still yields a request, marked as
 * not readable.
 */
#include "queue/spool/listed_element.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "queue/spool/element_file.h"
#include "queue/spool/files.h"
#include "queue/spool/request_notes.h"
#include "queue/spool/team_spool.h"

namespace vorn::queue {

namespace {

constexpr char kUnreadableWaiting[] = "will be set aside: ";

// The first line of a small text file, "" when it cannot be read.
std::string first_line_of(FileSystem& fs, const std::string& path) {
  int fd = -1;
  if (fs.open(path, O_RDONLY, 0, &fd) != 0) return "";
  char text[512];
  std::size_t got = 0;
  // A failed read counts as an empty file; a line longer than 511 bytes is cut there.
  if (fs.read(fd, text, sizeof text - 1, &got) != 0) got = 0;
  fs.close(fd);
  std::string line(text, got);
  // The length 2 is needed: without it the view would end at the NUL and only newlines would be
  // found.
  return line.substr(0, line.find_first_of(std::string_view("\n\0", 2)));
}

RequestState state_of(SpoolArea area) {
  switch (area) {
    case SpoolArea::kTaken:
      return RequestState::kTaken;
    case SpoolArea::kStarted:
      return RequestState::kRunning;
    case SpoolArea::kInterrupted:
      return RequestState::kInterrupted;
    case SpoolArea::kSetAside:
      return RequestState::kSetAside;
    case SpoolArea::kTemporary:
    case SpoolArea::kWaiting:
    case SpoolArea::kJobs:
    case SpoolArea::kOutput:
    case SpoolArea::kEndRequests:
    case SpoolArea::kNotes:
    case SpoolArea::kNumbers:
      break;
  }
  // Areas with no state of their own, the temporary one say, also count as waiting.
  return RequestState::kWaiting;
}

}  // namespace

ListedRequest listed_from_name(FileSystem& fs, const std::string& queue_directory, const std::string& name,
                               SpoolArea area) {
  ListedRequest listed;
  listed.id = request_id_of(name);
  listed.state = state_of(area);
  const std::string place = join_path(area_path(queue_directory, area), name);
  // A request kept aside is a directory, so its poster is asked of the element inside.
  listed.poster = poster_of_element(is_kept_aside_area(area) ? join_path(place, "element") : place, fs);
  RequestNotes notes = read_request_notes(queue_directory, listed.id, fs);
  listed.number = notes.number;
  listed.conditions = std::move(notes.conditions);
  ElementName parsed;
  // A name that does not parse leaves priority and posting time as they were.
  if (parse_element_name(name, &parsed)) {
    listed.priority = parsed.priority;
    listed.posted_seconds = static_cast<int64_t>(parsed.posted_nanoseconds / 1000000000u);
  }
  return listed;
}

ListedRequest read_listed_element(FileSystem& fs, const std::string& queue_directory, SpoolArea area,
                                  const std::string& name) {
  ListedRequest listed = listed_from_name(fs, queue_directory, name, area);
  listed.readable = read_element(queue_directory, area, name, &listed.request, &listed.reason, fs);
  return listed;
}

std::string unreadable_waiting_reason(FileSystem& fs, const std::string& queue_directory,
                                      const ListedRequest& listed) {
  struct stat area{};
  // The sticky bit is looked at last, and an area that cannot be examined gets the general reason.
  if (geteuid() != 0 && listed.poster != user_name(geteuid()) &&
      fs.lstat(area_path(queue_directory, SpoolArea::kWaiting), &area) == 0 && (area.st_mode & S_ISVTX) != 0) {
    return "posted by " + listed.poster + ", who alone (and an operator) may see its command";
  }
  return kUnreadableWaiting + listed.reason;
}

bool read_aside(FileSystem& fs, const std::string& queue_directory, SpoolArea area,
                const std::string& name, ListedRequest* listed) {
  const std::string directory = join_path(area_path(queue_directory, area), name);
  const std::string element = join_path(directory, "element");
  struct stat info{};
  // Without an element *listed stays untouched.
  if (fs.lstat(element, &info) != 0) return false;
  *listed = listed_from_name(fs, queue_directory, name, area);
  std::string unreadable;
  // Why the element is unreadable is dropped: the reason told is the recorded one.
  listed->readable = read_element_at(element, &listed->request, &unreadable, fs);
  listed->reason = first_line_of(fs, join_path(directory, "reason"));
  if (listed->reason.empty()) listed->reason = "no reason recorded";
  return true;
}

}  // namespace vorn::queue
