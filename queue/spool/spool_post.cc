#include "queue/spool/spool_post.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "queue/spool/files.h"
#include "queue/spool/post_journal.h"
#include "queue/spool/request_notes.h"
#include "queue/spool/spool_layout.h"
#include "queue/spool/spool_sequence.h"
#include "queue/spool/team_spool.h"

namespace vorn::queue {

namespace {

constexpr int64_t kStaleTemporarySeconds = 10 * 60;

bool temporary_is_stale(FileSystem& fs, const std::string& directory, const std::string& name) {
  struct stat info{};
  if (fs.lstat(join_path(directory, name), &info) != 0) return false;
  if (time(nullptr) - info.st_mtime > kStaleTemporarySeconds) return true;
  uint32_t poster = 0;
  if (!parse_temporary_poster(name, &poster)) return false;
  if (static_cast<pid_t>(poster) == getpid()) return false;  // another thread of ours
  return fs.signal_process(static_cast<pid_t>(poster), 0) == ESRCH;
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
// nothing behind. Stamped with given when its stamp is not 0, else (and
// when that name is taken) with the sequence's next.
void stamp_and_place(const std::string& queue_directory, const std::string& temporary, uint8_t priority,
                     uint32_t tag, FileSystem& fs, PostClock clock, const PostConditions& conditions,
                     Sequence given, PostOutcome* outcome) {
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  // Each draw is above the last, also without the sequence's lock (which
  // then stays as it was): a name found taken is never drawn again.
  uint64_t floor = 0;
  for (;;) {
    ElementName name{priority, 0, tag};
    Sequence next = std::exchange(given, {});
    outcome->status = next.stamp != 0 ? Status{}
                                      : advance_sequence(fs, queue_directory, {std::max(clock(), floor), 0},
                                                         SequenceTaker::kPoster, &next);
    name.posted_nanoseconds = next.stamp;
    floor = next.stamp + 1;
    std::string id = format_element_name(name);
    bool taken = false;
    if (outcome->status.ok()) {
      outcome->status = write_new_request_notes(queue_directory, id, {next.number, conditions},
                                                !conditions.empty(), fs, &taken);
    }
    if (!outcome->status.ok()) break;
    if (taken) continue;  // another's file where its notes or short id go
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

namespace {

// Claims, stamps, places and flushes the element `written` left at
// temporary, its name carrying tag.
PostOutcome post_written(const std::string& queue_directory, const std::string& temporary, const Status& written,
                         uint8_t priority, uint32_t tag, const std::function<Status()>& claim, FileSystem& fs,
                         PostClock clock, const PostConditions& conditions) {
  PostOutcome outcome;
  outcome.status = written;
  if (!outcome.status.ok()) return outcome;
  if (claim) outcome.status = claim();
  if (!outcome.status.ok()) {
    fs.unlink(temporary);
    return outcome;
  }
  stamp_and_place(queue_directory, temporary, priority, tag, fs, clock, conditions, {}, &outcome);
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

}  // namespace

// On a team's spool another member can make the name a temporary of
// this process would have first: the next name is taken instead.
constexpr int kMostTemporaryNames = 10000;

Status write_new_temporary(FileSystem& fs, const std::string& queue_directory, const JobRequest& element,
                           uid_t owner, bool for_team, bool flush, std::string* path) {
  const std::string directory = area_path(queue_directory, SpoolArea::kTemporary);
  for (int tries = 0; tries < kMostTemporaryNames; ++tries) {
    *path = join_path(directory, temporary_name());
    Status status = write_journalled_element(fs, *path, element, owner, for_team, flush);
    if (status.error_number != EEXIST) return status;
  }
  return {kErrorWriteFault, "no free name for a temporary in " + directory};
}

PostOutcome post_request_claiming(const std::string& queue_directory, const JobRequest& request,
                                  uint8_t priority, const std::function<Status()>& claim, FileSystem& fs,
                                  PostClock clock, const PostConditions& conditions) {
  remove_stale_temporaries(queue_directory, fs);
  std::string temporary;
  const Status written = write_new_temporary(fs, queue_directory, request, 0, false, true, &temporary);
  return post_written(queue_directory, temporary, written, priority, poster_tag(fs, queue_directory), claim, fs,
                      clock, conditions);
}

PostOutcome post_claiming_for(const std::string& queue_directory, const JobRequest& request, uint8_t priority,
                              uid_t poster, const std::function<Status()>& claim, FileSystem& fs) {
  remove_stale_temporaries(queue_directory, fs);
  std::string temporary;
  const Status written = write_new_temporary(fs, queue_directory, request, poster, true, true, &temporary);
  return post_written(queue_directory, temporary, written, priority, poster, claim, fs, calendar_nanoseconds, {});
}

PostOutcome place_unflushed(const std::string& queue_directory, const std::string& temporary, uint8_t priority,
                            uint32_t tag, Sequence given, FileSystem& fs) {
  PostOutcome outcome;
  stamp_and_place(queue_directory, temporary, priority, tag, fs, calendar_nanoseconds, {}, given, &outcome);
  if (!outcome.id.empty()) outcome.result = PostResult::kPosted;
  return outcome;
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
