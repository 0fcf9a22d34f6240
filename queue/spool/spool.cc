// The spool protocol.
//
// A queue is the directory <spool>/queues/jobNNN.que/, private to the user
// who runs its server (every directory 0700, made by whoever comes first; no
// directory above the spool that another user could change). A team's
// spool (its directory root's and the posting group's, team_spool.h) is
// root's instead: root makes the posting areas (tmp/, waiting/, notes/,
// numbers/, cancel/, asks/) 3770 and the rest 0750, all of the group, and the files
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
//                 has no short id. A post makes both as new files: where
//                 either name is taken (on a team's spool another member
//                 may have made it first) it draws the next stamp and
//                 number, as it does for a temporary's name or a waiting
//                 name that is taken; an entry counts only when the notes
//                 of the request it names give that number, and a number
//                 in notes of another user than root and the reader only
//                 when its entry names their request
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
//   rejected/     <name>/element + <name>/reason: never to be run; on a
//                 team's spool each <name>/ of either area root's 0750
//                 and its reason 0640, of the posting group, the element
//                 its poster's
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
//                 server holds, which the server watches with inotify; on a
//                 team's spool <id>.<uid>.<16 random hex digits>, which no
//                 other member can make first (the server reads both); an
//                 ask counts only when its owner is the request's poster or
//                 an operator, and another's is removed
//   asks/         what a member who is not root asks the server to do (an
//                 operator's move, hold or release; a poster's or an
//                 operator's discard or repost of a kept-aside request), and
//                 answers/ its answers: operator_asks.cc describes both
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
//   post.sock     while a server serves: the socket it takes posts on
//                 (post_socket.h; 0600, on a team's spool 0660 root's and
//                 the posting group's), made as it opens the queue, removed
//                 as it closes it; one a dead server left is replaced
//   journal       the server's alone: the posts it took on its socket, a
//                 fixed-size ring of checksummed records behind a header
//                 with the checkpoint (post_journal.h)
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
// element again while it waits. A post the server takes on its socket
// goes the same way without either fsync (its element given to the
// peer's uid and named with it on a team's spool), and the batch that
// arrived together is made durable by one O_DSYNC write of its records to
// the journal before any of its posters is answered; when no post came
// for a moment, or the ring is full, syncfs() and the header's checkpoint
// mark the records kept by the files. While the take waits idle on a
// queue not held, a post that arrives alone is journalled as started: the
// take that wakes waits for that record, takes it first and starts it
// with jobs/running written unflushed (the record is the start's durable
// mark); no checkpoint covers the record before its element is in
// started/ (one the take has not claimed yet is withdrawn first, and then
// starts as any other). A starting server moves the element of such a
// record to started/ (flushed), or writes it there, wherever a crash left
// it, to be kept aside as interrupted. A starting server, right after the
// lock, writes back every record after the checkpoint whose request is in
// no area and not in the history (and rewrites one whose file holds other
// bytes), flushed as a post; a special command or a post with conditions
// is always a file. Take: the first waiting name in byte order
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
// write jobs/running naming it and the element (O_DSYNC, or unflushed
// for a post journalled as started); only then let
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
// post that fails renames the claimed element back. On a team's spool root
// does it (the server for an ask), posting the new element as the old
// one's owner's (that owner's file, named with its uid), and claims only an
// element of that owner's. A starting
// server first ends each job of jobs/ whose leader still runs with the
// start time recorded (SIGTERM, then SIGKILL), so no two jobs run at once,
// and moves the element each record names from taken/ (or waiting/) to started/;
// then it removes from waiting/, taken/ and started/ what the history holds as
// finished, puts the rest of taken/ back into waiting/ (not started: run at
// least once) and moves started/ to interrupted/ (started: run at most
// once), recording it in the history first. Temporaries of dead posters,
// or older than ten minutes, are removed by the next post or scan.
#include "queue/spool/spool.h"

#include <sys/stat.h>

#include <cerrno>
#include <iterator>
#include <string_view>

#include "queue/spool/files.h"
#include "queue/spool/team_spool.h"

namespace vorn::queue {

namespace {

constexpr int kMaxAsideCopies = 1000;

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

bool is_team_queue(FileSystem& fs, const std::string& queue_directory) {
  struct stat info{};
  return fs.stat(queue_directory, &info) == 0 && is_team_owned(info);
}

}  // namespace

Status share_aside_directory(FileSystem& fs, const std::string& queue_directory, const std::string& directory) {
  if (!is_team_queue(fs, queue_directory)) return {};
  Status status = share_with_team(fs, directory, 0750);
  const std::string reason = join_path(directory, "reason");
  struct stat info{};
  if (status.ok() && fs.lstat(reason, &info) == 0) status = share_with_team(fs, reason, 0640);
  return status;
}

Status share_kept_aside(const std::string& queue_directory, FileSystem& fs) {
  if (!is_team_queue(fs, queue_directory)) return {};
  Status status;
  for (SpoolArea area : kKeptAsideAreas) {
    std::vector<std::string> names;
    if (status.ok()) status = area_names(queue_directory, area, &names, fs);
    const std::string area_directory = area_path(queue_directory, area);
    for (const std::string& name : names) {
      if (status.ok()) status = share_aside_directory(fs, queue_directory, join_path(area_directory, name));
    }
  }
  return status;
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

Status set_element_aside(const std::string& queue_directory, const std::string& name,
                         SpoolArea from, SpoolArea to, const std::string& reason, FileSystem& fs,
                         std::string* aside_directory) {
  std::string directory;
  Status status = make_aside_directory(fs, area_path(queue_directory, to), name, &directory);
  if (!status.ok()) return status;
  std::string line = reason + "\n";
  status = write_file(fs, join_path(directory, "reason"), line.data(), line.size(), false);
  if (!status.ok()) return status;
  // One not shared now is shared when a server next opens the queue.
  static_cast<void>(share_aside_directory(fs, queue_directory, directory));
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

std::vector<std::string> names_for_request(const std::string& id) {
  std::vector<std::string> names = element_names_for_id(id);
  if (names.empty() && !id.empty() && id.find('/') == std::string::npos && id != "." && id != "..") {
    names.push_back(id);
  }
  return names;
}

}  // namespace vorn::queue
