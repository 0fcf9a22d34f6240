// The spool protocol.
//
// A queue is the directory <spool>/queues/jobNNN.que/, private to the user
// who runs its server (every directory 0700, made by whoever comes first; no
// directory above the spool that another user could change). A team's
// spool (its directory root's and the posting group's, team_spool.h) is
// root's instead: root makes the posting areas (tmp/, waiting/, notes/,
// numbers/, cancel/) 3770 and the rest 0750, all of the group, and the files
// posters share (sequence 0660; lock, history, rules, server 0640). The
// sticky bit keeps each member's files that member's; an element's owner is
// its poster; only the server writes the history there, so a member's cancel
// of a waiting request is a cancel/ entry too. The server
// opens it once and reaches everything in it through that descriptor:
//
//   lock          the server holds flock(LOCK_EX) on it, plus an OFD write
//                 lock that clients only test (F_OFD_GETLK), so asking
//                 "is it served?" never takes a lock a starting server needs
//   tmp/          posters' temporaries, "<pid>-<counter>"; the server's
//                 finished elements, under names of the same form, until it
//                 removes them while the next job runs
//   sequence      the last post's stamp, 16 hex digits and "\n", then the
//                 last short id given, decimal, and "\n" (earlier releases
//                 wrote the first line alone, and leave the second as it is);
//                 a poster updates it under flock(LOCK_EX) on the file, or
//                 without it when another holds it past a moment (stopped, say)
//   notes/        <id>: "number N\n", what is kept of a request beside its
//                 element (whose 783 bytes are fixed): its short id N,
//                 counted per queue from 1, and what it waits for
//                 ("after <id>:<N> ...\n", "after_ok\n", "at <seconds>\n";
//                 request_notes.h),
//                 flushed with the post when it holds such conditions
//   numbers/      <N>: "<id>\n", the request of short id N; both written
//                 after the stamp and before the element enters waiting/,
//                 not flushed, and removed once the request leaves the queue
//                 (its history line keeps N); a request without them (an
//                 earlier release's, or one whose notes a power cut lost)
//                 has no short id
//   server        "<pid> <host>\n" of the server that took the lock last,
//                 written as it takes it (server_file.h); a taken or
//                 started element's change time (set by its rename) is when
//                 it entered its area: together, what STATUS= tells
//   waiting/      posted elements, named PP-SSSSSSSSSSSSSSSS-PID: PP is two
//                 hex digits of 255 - priority, S the post's stamp (hex): its
//                 time in ns, or one above the last stamp when the clock is
//                 behind it; PID the poster's (on a team's spool its uid,
//                 which the server holds against the file's owner: no one
//                 posts under another's id); byte order of names is
//                 delivery order
//   taken/        elements the server has taken but not yet started
//   started/      elements whose job has started
//   interrupted/  <name>/element + <name>/reason: started when a server died;
//                 <name>/recorded once the history holds its line
//   rejected/     <name>/element + <name>/reason: never to be run
//   jobs/         running: "<process group> <leader's record time> <boot
//                 id> <name>", blanks to 255 bytes, and "\n": the server's
//                 last started job, rewritten in place with O_DSYNC once
//                 each job's process exists and before its command runs
//                 (earlier releases wrote jobs/<name> without the name,
//                 once the job ran, not flushed)
//   output/       <id>.part: what the started element's job has written so
//                 far, under its request's id (which a move leaves as it
//                 is); renamed <id> once whole, or <id>.lost when the server
//                 could not keep all of it (for a job that wrote
//                 nothing, <id> is a link to the area's empty file
//                 .empty). Written as it comes, never flushed:
//                 kept output is no durability promise. A starting server
//                 completes what a dead one left as .part; completing one
//                 removes the oldest while the area is above its bound
//                 (spool_output.h). On a team's spool root gives each to
//                 the request's poster (0600); .empty is 0644
//   cancel/       <id>: empty; a client asks for the end of a request a
//                 server holds, which the server watches with inotify; an
//                 ask counts only when its owner is the request's poster or
//                 an operator, and another's is removed
//   rules         "most_waiting_per_poster N\n", written by the server as it
//                 starts, kept by posters (spool_permissions.h)
//   history       a line per request finished or found interrupted (by
//                 the server), cancelled while waiting or discarded (by a
//                 poster); each writer appends under flock on the file and
//                 flushes (history_file.cc); no writer waits for that lock
//                 without end
//   held          there while the queue is held: its server takes nothing
//                 new; a client makes it (flushed) and removes it, and the
//                 server watches the queue directory with inotify for it
//
// A name is the request's id, the same in every area; a request moved to
// another priority is named QQ-SSSSSSSSSSSSSSSS-PID-PP, QQ for its new
// priority and PP for the one of its id (spool_layout.h), and is looked for
// under each name its id can have. Post: write the
// 783-byte element to tmp/, fsync, take the next stamp and short id from
// sequence (not flushed: a power cut may lose the last change, so a
// starting server raises them above every waiting stamp and above every
// number in numbers/ and the history), write notes/ and numbers/, rename
// into waiting/ (never replacing), fsync waiting/; should that last flush fail, unlink the
// element again while it waits. Take: the first waiting name in byte order
// whose conditions are met (its AT= time has come by the server's clock,
// each request its notes name is in no area but
// interrupted/ or rejected/, and with after_ok each one's newest history
// line says it exited 0; one whose after_ok failed is taken, recorded as
// dependency_failed and removed unrun); rename waiting/ -> taken/, check it
// (a regular file of the server's user, or for root of a member of the
// posting group with no second name; exactly 783 bytes, or at least that
// when of another version, and notes that can be read) or set it aside in
// rejected/. Start: rename
// taken/ -> started/ (not flushed); make the job's process, which waits;
// write jobs/running naming it and the element (O_DSYNC); only then let
// the process run the command. The record is the start's durable mark: a
// starting server moves the element it names from taken/ to started/
// (flushed) before it requeues anything (earlier releases flushed
// started/ at the start instead, which a starting server reads alike). Done:
// the history's line, flushed (until then the element stays in started/);
// rename started/ -> tmp/<server pid>-<counter>, unlinked while the next
// job runs (or unlink, should the rename fail). Cancel: unlink in waiting/; the server's rename and the
// client's unlink are each atomic, so exactly one of them wins. Move: rename
// within waiting/ to the moved name (never replacing), fsync waiting/; as
// with a cancel, the take and the rename cannot both win. Cancel of a
// request in taken/ or started/: make cancel/<id>, then look that it is
// still there (else remove cancel/<id> and look again: it finished, or went
// back to waiting/); the server ends the job, or does not start it, and
// removes cancel/<id> after the element. A starting server keeps only the
// cancel/ entries of waiting and started requests: it will not run the
// first, and records the second as cancelled instead of keeping it aside.
// Repost of a request kept aside: write the new element to tmp/ and flush
// it, claim the old one by renaming <area>/<name>/element into tmp/ (of
// two claims, or a claim and a discard's unlink, exactly one wins), then
// post the new one as above and remove the claimed one with its notes; a
// post that fails renames the claimed element back. A starting
// server first ends each job of jobs/ whose leader still runs with the
// start time recorded (SIGTERM, then SIGKILL), so no two jobs run at once,
// and moves the element each record names from taken/ (or waiting/) to started/;
// then it removes from waiting/, taken/ and started/ what the history holds as
// finished, puts the rest of taken/ back into waiting/ (not started: run at
// least once) and moves started/ to interrupted/ (started: run at most
// once), recording it in the history first. Temporaries of dead posters,
// or older than ten minutes, are removed by the next post or scan.
#include "queue/spool/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>
#include <thread>

#include "queue/spool/files.h"
#include "queue/spool/history_file.h"
#include "queue/spool/request_notes.h"
#include "queue/spool/team_spool.h"

namespace vorn::queue {

namespace {

constexpr int64_t kStaleTemporarySeconds = 10 * 60;
constexpr int kMaxAsideCopies = 1000;
constexpr std::chrono::seconds kLockPatience{1};
constexpr char kSequenceName[] = "sequence";
constexpr std::size_t kSequenceDigits = 16;
constexpr std::chrono::milliseconds kSequencePatience{200};

// The stamp the sequence file's first line holds; 0 for one empty or
// damaged, which the clock then outruns.
uint64_t parse_sequence(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  uint64_t stamp = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), stamp, 16);
  return text.size() == kSequenceDigits && error == std::errc() && end == text.data() + text.size() ? stamp : 0;
}

// The last short id given, on the sequence file's second line; 0 where an
// earlier release wrote none.
uint64_t parse_last_number(std::string_view text) {
  const std::size_t first_end = text.find('\n');
  if (first_end == std::string_view::npos) return 0;
  text = text.substr(first_end + 1);
  uint64_t number = 0;
  parse_short_id(text.substr(0, text.find('\n')), &number);
  return number;
}

// The queue's counters as a post (or a starting server) moves them on.
struct Sequence {
  uint64_t stamp = 0;   // the post's stamp
  uint64_t number = 0;  // the post's short id
};

// Who moves the sequence on. A poster takes the next stamp and short id;
// should another process hold the sequence's lock past kSequencePatience
// (one stopped while it holds it, say), it goes on without it (its post's
// order among the posts of that moment is then its clock's). A starting
// server only raises the counters to what the queue holds, and gives up for
// now when the lock is busy, to try again later.
enum class SequenceTaker { kPoster, kServer };

// Sets the queue's last stamp to floor.stamp, or to one above the last when
// that is more, and its last short id to floor.number or, for a poster, to
// one above the last when that is more; returns both in *next. A post's
// floor is its clock's time, so that arrival order holds when a poster's
// clock is behind or steps back. The sequence file is not flushed (see
// spool.cc's top).
Status advance_sequence(FileSystem& fs, const std::string& queue_directory, Sequence floor,
                        SequenceTaker taker, Sequence* next) {
  const std::string path = join_path(queue_directory, kSequenceName);
  int fd = -1;
  int error_number = fs.open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600, &fd);
  if (error_number != 0) return status_from_errno("cannot open", path, error_number);
  char text[kSequenceDigits + 2 + 24] = {};
  std::size_t got = 0;
  // Closing the file lets go of the lock.
  error_number = lock_within(fs, fd, kSequencePatience);
  const bool locked = error_number == 0;
  if (error_number == EWOULDBLOCK && taker == SequenceTaker::kPoster) error_number = 0;
  if (error_number == EWOULDBLOCK) {
    fs.close(fd);
    return {kErrorLockViolation, path + " is locked by another process (stopped while it posts?)"};
  }
  if (error_number == 0) error_number = fs.pread(fd, text, sizeof text - 1, 0, &got);
  if (error_number == 0) {
    const std::string_view old(text, got);
    next->stamp = std::max(floor.stamp, parse_sequence(old) + 1);
    const uint64_t step = taker == SequenceTaker::kPoster ? 1 : 0;
    next->number = std::max(floor.number, parse_last_number(old) + step);
  }
  if (error_number == 0 && !locked) {
    // Without the lock a short id could be given twice, and a write could
    // take the counters back: the post goes without one, and the file is
    // left to the lock's holder.
    next->number = 0;
  } else if (error_number == 0) {
    const int length = std::snprintf(text, sizeof text, "%016" PRIx64 "\n%" PRIu64 "\n", next->stamp,
                                     next->number);
    error_number = fs.pwrite(fd, text, static_cast<std::size_t>(length), 0);
  }
  fs.close(fd);
  if (error_number != 0) return status_from_errno("cannot update", path, error_number);
  return {};
}

bool temporary_is_stale(FileSystem& fs, const std::string& directory, const std::string& name) {
  struct stat info{};
  if (fs.lstat(join_path(directory, name), &info) != 0) return false;
  if (time(nullptr) - info.st_mtime > kStaleTemporarySeconds) return true;
  uint32_t poster = 0;
  if (!parse_temporary_poster(name, &poster)) return false;
  if (static_cast<pid_t>(poster) == getpid()) return false;  // another thread of ours
  return fs.signal_process(static_cast<pid_t>(poster), 0) == ESRCH;
}

// A fresh <area>/<name>[.k] for an element kept aside. One left by a
// server that died before moving the element in is used again.
Status make_aside_directory(FileSystem& fs, const std::string& area, const std::string& name,
                            std::string* directory) {
  for (int copy = 0; copy < kMaxAsideCopies; ++copy) {
    std::string candidate = join_path(area, copy == 0 ? name : name + "." + std::to_string(copy));
    const int error_number = fs.mkdir(candidate, 0700);
    if (error_number == 0) {
      *directory = candidate;
      return {};
    }
    if (error_number != EEXIST) return status_from_errno("cannot create", candidate, error_number);
    struct stat info{};
    if (fs.lstat(join_path(candidate, "element"), &info) == ENOENT) {
      *directory = candidate;
      return {};
    }
  }
  return {kErrorWriteFault, "no room to keep " + name + " aside in " + area};
}

// Why the file with lstat's info must not be read as an element, or "".
std::string element_file_fault(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "it is a symbolic link, not a posted request";
  if (S_ISDIR(info.st_mode)) return "it is a directory, not a posted request";
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  if (geteuid() != 0) {
    if (info.st_uid == geteuid()) return "";
    return "it belongs to user " + std::to_string(info.st_uid) + ", not to this server's user";
  }
  // Root serves a team: each element's owner, whom the kernel set, is its
  // poster, who must be one of the team.
  if (!may_post_to_team(info.st_uid)) {
    return "it belongs to user " + user_name(info.st_uid) + ", who is not in the posting group";
  }
  // A second name is another's file linked in: its poster is not its owner.
  if (info.st_nlink > 1) return "it has other names (a hard link), not a posted request";
  return "";
}

// Why the file at path could not be opened (error_number): what it is, when
// that refuses it, else the error.
std::string unopenable_element(FileSystem& fs, const std::string& path, int error_number) {
  struct stat info{};
  if (const int look_error = fs.lstat(path, &info); look_error != 0) {
    return std::string("it cannot be examined: ") + std::strerror(look_error);
  }
  const std::string fault = element_file_fault(info);
  return fault.empty() ? std::string("it cannot be opened: ") + std::strerror(error_number) : fault;
}

// Reads at most *size bytes of the element at path into bytes; *size is how
// many. Returns "" or why the file is no element or cannot be read. The file
// is opened first and judged by its descriptor, one look-up of its name:
// O_NOFOLLOW refuses a symbolic link, O_NONBLOCK keeps a FIFO from hanging
// the reader.
std::string read_element_bytes(FileSystem& fs, const std::string& path, unsigned char* bytes,
                               std::size_t* size) {
  int fd = -1;
  int error_number = fs.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &fd);
  if (error_number != 0) return unopenable_element(fs, path, error_number);
  struct stat info{};
  error_number = fs.fstat(fd, &info);
  std::string fault = error_number != 0 ? std::string("it cannot be examined: ") + std::strerror(error_number)
                                        : element_file_fault(info);
  // An element never changes once posted, so its size says when all is in.
  const std::size_t capacity = *size;
  *size = 0;
  while (fault.empty() && *size < capacity && *size < static_cast<std::size_t>(info.st_size)) {
    std::size_t got = 0;
    error_number = fs.read(fd, bytes + *size, capacity - *size, &got);
    if (error_number != 0) fault = std::string("it cannot be read: ") + std::strerror(error_number);
    if (got == 0) break;
    *size += got;
  }
  fs.close(fd);
  return fault;
}

// The flush that makes a post durable failed, so a crash could lose it. It
// is taken back while it still waits, and that removal flushed: then it was
// not posted. Otherwise (a server took it, or the disk fails on) no one can
// say whether it runs.
void take_back_unflushed(FileSystem& fs, const std::string& waiting, PostOutcome* outcome) {
  const std::string failure = outcome->status.message;
  const int error_number = fs.unlink(join_path(waiting, outcome->id));
  const Status removal = error_number == 0 ? sync_directory(fs, waiting) : Status{};
  if (error_number == 0 && removal.ok()) {
    outcome->result = PostResult::kNotPosted;
    outcome->status.message = "not posted (taken back): " + failure;
    outcome->id.clear();
    return;
  }
  outcome->result = PostResult::kUnknown;
  std::string why = "it could not be taken back: " + std::string(std::strerror(error_number));
  if (error_number == ENOENT) why = "a server has taken it already";
  if (error_number == 0) why = "taking it back may not survive a restart either: " + removal.message;
  outcome->status.message = "request " + outcome->id + " may or may not run: " + failure + "; " + why;
}

}  // namespace

uint64_t calendar_nanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

namespace {

// The number an element's name carries after its stamp: the poster's pid,
// or on a team's spool its uid, which the server holds against the file's
// owner (element_name_fault): no member names a request like another's.
uint32_t poster_tag(FileSystem& fs, const std::string& queue_directory) {
  struct stat info{};
  const bool team = fs.stat(queue_directory, &info) == 0 && is_team_owned(info);
  return static_cast<uint32_t>(team ? geteuid() : getpid());
}

// Stamps the flushed temporary, notes its short id and renames it into the
// waiting area under its new name, which *outcome gets; a failure leaves
// nothing behind.
void stamp_and_place(const std::string& queue_directory, const std::string& temporary, uint8_t priority,
                     FileSystem& fs, PostClock clock, const PostConditions& conditions, PostOutcome* outcome) {
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  const uint32_t tag = poster_tag(fs, queue_directory);
  for (;;) {
    ElementName name{priority, 0, tag};
    Sequence next;
    outcome->status = advance_sequence(fs, queue_directory, {clock(), 0}, SequenceTaker::kPoster, &next);
    name.posted_nanoseconds = next.stamp;
    std::string id = format_element_name(name);
    if (outcome->status.ok()) {
      outcome->status =
          write_request_notes(queue_directory, id, {next.number, conditions}, !conditions.empty(), fs);
    }
    if (!outcome->status.ok()) break;
    int error_number = rename_without_replacing(fs, temporary, join_path(waiting, id));
    if (error_number == 0) {
      outcome->id = id;
      outcome->number = next.number;
      return;
    }
    forget_request_notes(queue_directory, id, fs);
    if (error_number == EEXIST) continue;  // a poster of the same pid elsewhere: a new stamp
    outcome->status = status_from_errno("cannot post into", waiting, error_number);
    break;
  }
  fs.unlink(temporary);
}

}  // namespace

PostOutcome post_request(const std::string& queue_directory, const JobRequest& request,
                         uint8_t priority, FileSystem& fs, PostClock clock, const PostConditions& conditions) {
  return post_request_claiming(queue_directory, request, priority, {}, fs, clock, conditions);
}

PostOutcome post_request_claiming(const std::string& queue_directory, const JobRequest& request,
                                  uint8_t priority, const std::function<Status()>& claim, FileSystem& fs,
                                  PostClock clock, const PostConditions& conditions) {
  remove_stale_temporaries(queue_directory, fs);
  std::string temporary = join_path(area_path(queue_directory, SpoolArea::kTemporary), temporary_name());
  PostOutcome outcome;
  outcome.status = write_file(fs, temporary, &request, sizeof request, true);
  if (!outcome.status.ok()) return outcome;
  if (claim) outcome.status = claim();
  if (!outcome.status.ok()) {
    fs.unlink(temporary);
    return outcome;
  }
  stamp_and_place(queue_directory, temporary, priority, fs, clock, conditions, &outcome);
  if (outcome.id.empty()) return outcome;
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  outcome.status = sync_directory(fs, waiting);
  if (outcome.status.ok()) {
    outcome.result = PostResult::kPosted;
  } else {
    const std::string id = outcome.id;
    take_back_unflushed(fs, waiting, &outcome);
    if (outcome.result == PostResult::kNotPosted) {
      forget_request_notes(queue_directory, id, fs);
      outcome.number = 0;
    }
  }
  return outcome;
}

Status raise_sequence_above_waiting(const std::string& queue_directory, FileSystem& fs) {
  uint64_t latest = 0;
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  const int error_number = fs.read_directory(waiting, [&latest](const char* name) {
    ElementName parsed;
    if (parse_element_name(name, &parsed)) latest = std::max(latest, parsed.posted_nanoseconds);
  });
  if (error_number != 0) return status_from_errno("cannot read", waiting, error_number);
  uint64_t highest = highest_noted_number(queue_directory, fs);
  HistoryReading reading;
  // A history that cannot be read (which the recovery tells of) leaves the
  // sequence's own count to stand, as a numbers/ entry does for a request
  // still in the queue.
  static_cast<void>(read_history(queue_directory, SIZE_MAX, &reading, fs));
  for (const HistoryRecord& record : reading.records) highest = std::max(highest, record.number);
  // At least the highest number given: the next post's is above it.
  Sequence raised;
  return advance_sequence(fs, queue_directory, {latest + 1, highest}, SequenceTaker::kServer, &raised);
}

bool queue_is_served(const std::string& queue_directory, FileSystem& fs) {
  int fd = -1;
  if (fs.open(join_path(queue_directory, "lock"), O_RDONLY | O_NOFOLLOW, 0, &fd) != 0) return false;
  bool served = false;
  if (fs.probe_record_lock(fd, &served) != 0) served = false;
  fs.close(fd);
  return served;
}

Status lock_queue(const std::string& queue_directory, int* fd, FileSystem& fs) {
  std::string path = join_path(queue_directory, "lock");
  int lock_fd = -1;
  int error_number = fs.open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600, &lock_fd);
  if (error_number != 0) return status_from_errno("cannot open", path, error_number);
  // A killed server's lock can outlive it for a moment: a job it had just
  // forked holds a copy of the descriptor until its exec closes it. So a
  // busy lock is tried again for a while before the queue counts as served.
  error_number = lock_within(fs, lock_fd, kLockPatience);
  if (error_number == EWOULDBLOCK) {
    fs.close(lock_fd);
    return {kErrorQueueDuplicate, queue_directory + " is served by another server"};
  }
  // The record lock is only there to be seen by queue_is_served.
  if (error_number == 0) error_number = fs.set_record_lock(lock_fd);
  if (error_number != 0) {
    fs.close(lock_fd);
    return status_from_errno("cannot lock", path, error_number);
  }
  *fd = lock_fd;
  return {};
}

Status scan_waiting(const std::string& queue_directory, std::size_t capacity,
                    const std::set<std::string>& skipped, WaitingScan* scan, FileSystem& fs) {
  scan->names.clear();
  scan->complete = true;
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  const int error_number = fs.read_directory(waiting, [&](const char* name) {
    if (skipped.count(name) != 0) return;
    if (scan->names.size() == capacity && std::string_view(name) >= *scan->names.rbegin()) {
      scan->complete = false;
      return;
    }
    scan->names.emplace(name);
    if (scan->names.size() > capacity) {
      scan->names.erase(std::prev(scan->names.end()));
      scan->complete = false;
    }
  });
  if (error_number != 0) return status_from_errno("cannot read", waiting, error_number);
  return {};
}

Status move_element(const std::string& queue_directory, const std::string& name, SpoolArea from,
                    SpoolArea to, FileSystem& fs) {
  const std::string source = join_path(area_path(queue_directory, from), name);
  const std::string target = join_path(area_path(queue_directory, to), name);
  int error_number = fs.rename(source, target);
  struct stat info{};
  // ENOENT means a missing source (a cancel won) only while the target's
  // area is there; one removed under the server is made again.
  if (error_number == ENOENT && fs.lstat(area_path(queue_directory, to), &info) == ENOENT) {
    Status made = restore_area(queue_directory, to, fs);
    if (!made.ok()) return made;
    error_number = fs.rename(source, target);
  }
  if (error_number != 0) return status_from_errno("cannot move", source, error_number);
  return {};
}

bool read_element(const std::string& queue_directory, SpoolArea area, const std::string& name,
                  JobRequest* request, std::string* reason, FileSystem& fs) {
  return read_element_at(join_path(area_path(queue_directory, area), name), request, reason, fs);
}

bool read_element_at(const std::string& path, JobRequest* request, std::string* reason,
                     FileSystem& fs) {
  unsigned char bytes[sizeof(JobRequest) + 1];
  std::size_t size = sizeof bytes;
  *reason = read_element_bytes(fs, path, bytes, &size);
  if (!reason->empty()) return false;
  return accept_job_request(bytes, size, request, reason);
}

std::string element_name_fault(const std::string& queue_directory, SpoolArea area, const std::string& name,
                               FileSystem& fs) {
  struct stat queue{};
  struct stat element{};
  ElementName parsed;
  if (fs.stat(queue_directory, &queue) != 0 || !is_team_owned(queue) || !parse_element_name(name, &parsed) ||
      fs.lstat(join_path(area_path(queue_directory, area), name), &element) != 0 || parsed.poster == element.st_uid) {
    return "";
  }
  return "its name is one of user " + user_name(parsed.poster) + "'s requests, and user " +
         user_name(element.st_uid) + " posted it";
}

std::string poster_of_element(const std::string& path, FileSystem& fs) {
  struct stat info{};
  if (fs.lstat(path, &info) != 0) return "";
  return user_name(info.st_uid);
}

Status set_element_aside(const std::string& queue_directory, const std::string& name,
                         SpoolArea from, SpoolArea to, const std::string& reason, FileSystem& fs,
                         std::string* aside_directory) {
  std::string directory;
  Status status = make_aside_directory(fs, area_path(queue_directory, to), name, &directory);
  if (!status.ok()) return status;
  std::string line = reason + "\n";
  status = write_file(fs, join_path(directory, "reason"), line.data(), line.size(), false);
  if (!status.ok()) return status;
  std::string source = join_path(area_path(queue_directory, from), name);
  if (const int error_number = fs.rename(source, join_path(directory, "element")); error_number != 0) {
    return status_from_errno("cannot move", source, error_number);
  }
  if (aside_directory != nullptr) *aside_directory = directory;
  return {};
}

Status remove_element(const std::string& queue_directory, const std::string& name, SpoolArea area,
                      FileSystem& fs) {
  std::string path = join_path(area_path(queue_directory, area), name);
  const int error_number = fs.unlink(path);
  if (error_number != 0 && error_number != ENOENT) {
    return status_from_errno("cannot remove", path, error_number);
  }
  return {};
}

Status area_names(const std::string& queue_directory, SpoolArea area, std::vector<std::string>* names,
                  FileSystem& fs) {
  return sorted_names(fs, area_path(queue_directory, area), names);
}

Status queue_is_held(const std::string& queue_directory, bool* held, FileSystem& fs) {
  const std::string path = join_path(queue_directory, kHeldEntryName);
  struct stat info{};
  const int error_number = fs.lstat(path, &info);
  *held = error_number == 0;
  if (error_number != 0 && error_number != ENOENT) return status_from_errno("cannot examine", path, error_number);
  return {};
}

Status set_queue_held(const std::string& queue_directory, bool held, bool* changed, FileSystem& fs) {
  const std::string path = join_path(queue_directory, kHeldEntryName);
  int error_number = 0;
  if (held) {
    int fd = -1;
    error_number = fs.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, &fd);
    if (error_number == 0) fs.close(fd);
  } else {
    error_number = fs.unlink(path);
  }
  *changed = error_number == 0;
  if (error_number == (held ? EEXIST : ENOENT)) return {};
  if (error_number != 0) return status_from_errno(held ? "cannot create" : "cannot remove", path, error_number);
  // A hold must survive a power cut, and so must a release.
  return sync_directory(fs, queue_directory);
}

Status ask_for_end(const std::string& queue_directory, const std::string& id, FileSystem& fs) {
  const std::string path = join_path(area_path(queue_directory, SpoolArea::kEndRequests), id);
  int fd = -1;
  const int error_number = fs.open(path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600, &fd);
  if (error_number != 0) return status_from_errno("cannot create", path, error_number);
  fs.close(fd);
  return {};
}

namespace {

// Whether the user may ask for the end of request id: an operator, or its
// poster (the owner of its element in an area a server holds it in or
// takes it from).
bool may_end(FileSystem& fs, const std::string& queue_directory, const std::string& id, uid_t asker) {
  if (is_spool_operator(asker, geteuid())) return true;
  for (SpoolArea area : {SpoolArea::kTaken, SpoolArea::kStarted, SpoolArea::kWaiting}) {
    for (const std::string& name : names_for_request(id)) {
      struct stat info{};
      if (fs.lstat(join_path(area_path(queue_directory, area), name), &info) == 0) return info.st_uid == asker;
    }
  }
  return false;
}

}  // namespace

bool end_is_asked(const std::string& queue_directory, const std::string& id, FileSystem& fs) {
  struct stat info{};
  if (fs.lstat(join_path(area_path(queue_directory, SpoolArea::kEndRequests), id), &info) != 0) return false;
  if (may_end(fs, queue_directory, id, info.st_uid)) return true;
  // Another member's ask (a team's cancel/ is theirs to write) is none, and
  // would stand in the way of the poster's own: it goes.
  forget_end_request(queue_directory, id, fs);
  return false;
}

// An ask left behind names a request that is gone: nothing acts on it, and
// the next server's start removes it.
void forget_end_request(const std::string& queue_directory, const std::string& id, FileSystem& fs) {
  static_cast<void>(remove_element(queue_directory, id, SpoolArea::kEndRequests, fs));
}

void remove_stale_end_requests(const std::string& queue_directory, FileSystem& fs) {
  std::vector<std::string> ids;
  // Those not read stay: an ask of a request that is gone is never acted on.
  static_cast<void>(area_names(queue_directory, SpoolArea::kEndRequests, &ids, fs));
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  const std::string started = area_path(queue_directory, SpoolArea::kStarted);
  for (const std::string& id : ids) {
    const std::vector<std::string> names = names_for_request(id);
    struct stat info{};
    const bool stays = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return fs.lstat(join_path(waiting, name), &info) == 0 || fs.lstat(join_path(started, name), &info) == 0;
    });
    if (!stays) forget_end_request(queue_directory, id, fs);
  }
}

std::vector<std::string> names_for_request(const std::string& id) {
  std::vector<std::string> names = element_names_for_id(id);
  if (names.empty() && !id.empty() && id.find('/') == std::string::npos && id != "." && id != "..") {
    names.push_back(id);
  }
  return names;
}

void remove_stale_temporaries(const std::string& queue_directory, FileSystem& fs) {
  std::string directory = area_path(queue_directory, SpoolArea::kTemporary);
  std::vector<std::string> names;
  // A sweep that cannot read the area leaves it for the next one: a
  // temporary is never a posted request.
  static_cast<void>(sorted_names(fs, directory, &names));
  for (const std::string& name : names) {
    if (temporary_is_stale(fs, directory, name)) fs.unlink(join_path(directory, name));
  }
}

}  // namespace vorn::queue
