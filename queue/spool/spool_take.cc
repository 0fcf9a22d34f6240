// A take from a spool queue: the window of the smallest waiting names, kept
// up by inotify, the conditions each must meet, and the wait for a post.

#include "queue/spool/spool_queue.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

#include "queue/spool/element_file.h"
#include "queue/spool/files.h"
#include "queue/spool/history_file.h"
#include "queue/spool/operator_asks.h"
#include "queue/spool/request_notes.h"
#include "queue/spool/spool_find.h"
#include "queue/spool/spool_hold.h"
#include "queue/spool/spool_listing.h"
#include "queue/spool/spool_post.h"
#include "queue/spool/spool_permissions.h"
#include "queue/spool/spool_poster.h"

namespace vorn::queue {

namespace {

// How often a waiting take wakes to try again what had to wait.
constexpr long kCatchUpNanoseconds = 500L * 1000 * 1000;

}  // namespace

// Tries again what had to wait for a lock, without waiting for it again.
void SpoolQueueService::catch_up() {
  if (sequence_unraised_) static_cast<void>(raise_sequence(directory_));
  // A record the disk refuses is told in its notice; the take goes on.
  static_cast<void>(write_unwritten(kNoPatience));
}

// Brings the window up to date with what was posted since the last look.
Status SpoolQueueService::absorb_posts(bool* arrived) {
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    ssize_t size = read(watch_fd_, buffer, sizeof buffer);
    if (size < 0 && errno == EINTR) continue;
    if (size < 0 && errno == EAGAIN) return {};
    if (size > 0 && arrived != nullptr) *arrived = true;
    if (size <= 0) return fail(status_from_errno("cannot watch", area_path(directory_, SpoolArea::kWaiting), errno));
    for (ssize_t offset = 0; offset < size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0) {
        // Events were lost (or the area itself went): only a scan can tell.
        waiting_.clear();
        complete_ = false;
        asks_seen_ = true;
        continue;
      }
      // The queue directory's own events only wake the wait: the hold is
      // looked at on each pass.
      asks_seen_ = asks_seen_ || event->wd == asks_watch_;
      if (event->wd == hold_watch_ || event->wd == asks_watch_) continue;
      if (event->len == 0 || skipped_.count(event->name) != 0) continue;
      // A name above the window's end while names beyond it are unknown is
      // left for the next scan, which will find it in its place.
      if (!complete_ && (waiting_.empty() || event->name >= *waiting_.rbegin())) continue;
      waiting_.emplace(event->name);
      if (waiting_.size() > window_) {
        waiting_.erase(std::prev(waiting_.end()));
        complete_ = false;
      }
    }
  }
}

Status SpoolQueueService::next_waiting_name(std::string* name, bool* found) {
  if (waiting_.empty() && !complete_) {
    WaitingScan scan;
    Status status = scan_waiting(directory_, window_, skipped_, &scan, queue_fs_);
    if (!status.ok()) return fail(status);
    waiting_ = std::move(scan.names);
    complete_ = scan.complete;
    remove_stale_temporaries(directory_, queue_fs_);
  }
  // The first in delivery order whose conditions are met; those still
  // waiting for another stay in the window, to be judged again at the next
  // take. No wake is needed for those that wait for another: what they
  // wait for (there are no cycles) is ready, or this server's own job; those
  // whose time is to come set next_at_, which the waiting take wakes for.
  *found = false;
  next_at_ = 0;
  for (auto candidate = waiting_.begin(); candidate != waiting_.end();) {
    Dependency failed;
    notes_fault_.clear();
    const ConditionState state = judge_waiting(*candidate, &failed);
    if (state == ConditionState::kMet) {
      *name = *candidate;
      waiting_.erase(candidate);
      *found = true;
      return {};
    }
    if (state == ConditionState::kPending) {
      ++candidate;
      continue;
    }
    end_unrun(*candidate, failed);
    candidate = waiting_.erase(candidate);
  }
  return {};
}

ConditionState SpoolQueueService::judge_waiting(const std::string& name, Dependency* failed) {
  RequestNotes notes;
  // Notes that cannot be read may hold conditions: the take sets it aside
  // (after its own checks of the element, such as whose it is).
  if (const Status loaded = load_request_notes(directory_, request_id_of(name), queue_fs_, &notes); !loaded.ok()) {
    notes_fault_ = "its notes cannot be read: " + loaded.message;
    return ConditionState::kMet;
  }
  if (notes.conditions.empty()) return ConditionState::kMet;
  // Its dependencies first, so that a failed AFTEROK ends it at once, as
  // the database's take does, whatever its time.
  const ConditionState state = judge_dependencies(notes.conditions, failed);
  if (state != ConditionState::kMet || !at_pending(notes.conditions, calendar_seconds_now())) return state;
  if (next_at_ == 0 || notes.conditions.at < next_at_) next_at_ = notes.conditions.at;
  return ConditionState::kPending;
}

ConditionState SpoolQueueService::judge_dependencies(const PostConditions& conditions, Dependency* failed) {
  std::vector<RequestWhereabouts> where(conditions.after.size());
  for (std::size_t i = 0; i < where.size(); ++i) {
    // A store that cannot be asked leaves it waiting, to be asked again.
    if (!find_request(directory_, conditions.after[i].id, &where[i], queue_fs_).ok()) {
      return ConditionState::kPending;
    }
  }
  return judge_conditions(conditions, where, failed);
}

// Ends a waiting request whose AFTEROK failed, never run: taken first (so
// that exactly one of this and a cancel wins), recorded, removed.
void SpoolQueueService::end_unrun(const std::string& name, const Dependency& failed) {
  const std::string id = request_id_of(name);
  if (!move_element(directory_, name, SpoolArea::kWaiting, SpoolArea::kTaken, queue_fs_).ok()) return;
  JobRequest request{};
  std::string unreadable;
  HistoryRecord record;
  record.id = id;
  record.poster = poster_of_element(join_path(area_path(directory_, SpoolArea::kTaken), name), queue_fs_);
  if (read_element(directory_, SpoolArea::kTaken, name, &request, &unreadable, queue_fs_)) {
    copy_request_fields(request, &record);
  }
  ElementName parsed;
  if (parse_element_name(name, &parsed)) record.priority = parsed.priority;
  record.outcome = HistoryOutcome::kDependencyFailed;
  record.value = static_cast<int>(std::min<uint64_t>(failed.number, INT32_MAX));
  Status status = append_history(directory_, record, queue_fs_);
  if (status.ok()) status = remove_element(directory_, name, SpoolArea::kTaken, queue_fs_);
  if (!status.ok()) {
    // Left taken, it goes back in line at the next start and is judged again.
    notices_.tell_failure(status);
    return;
  }
  forget_request_notes(directory_, id, queue_fs_);
  notices_.add(QueueNotice::Kind::kRemoved, id, dependency_failed_text(id, failed));
}

void SpoolQueueService::set_aside(const std::string& name, SpoolArea from, const std::string& reason) {
  Status status = queue::set_element_aside(directory_, name, from, SpoolArea::kSetAside, reason, queue_fs_);
  const std::string id = request_id_of(name);
  if (status.ok()) {
    notices_.set_aside(id, reason);
    return;
  }
  // Left where it is: in the waiting area it must not be tried again; one
  // in the taken area comes back and is judged again after a restart.
  if (from == SpoolArea::kWaiting) skipped_.insert(name);
  notices_.skipped(id, reason, status.message);
}

SpoolQueueService::TakeResult SpoolQueueService::take_named(const std::string& name, Taken* taken,
                                                            Status* failure) {
  ElementName parsed;
  if (!parse_element_name(name, &parsed)) {
    set_aside(name, SpoolArea::kWaiting, "its name is not that of a posted request");
    return TakeResult::kGone;
  }
  Status status = move_element(directory_, name, SpoolArea::kWaiting, SpoolArea::kTaken, queue_fs_);
  if (status.result == kErrorFileNotFound) return TakeResult::kGone;  // cancelled meanwhile
  if (status.result == kErrorAccessDenied) {
    // Another user's directory, say: it cannot be moved at all.
    skipped_.insert(name);
    notices_.add(QueueNotice::Kind::kSkipped, name, "Skipped " + name + ": " + status.message);
    return TakeResult::kGone;
  }
  if (!status.ok()) {
    *failure = fail(status);
    return TakeResult::kFailed;
  }
  auto request = std::make_unique<JobRequest>();
  std::string reason;
  bool runnable = read_element(directory_, SpoolArea::kTaken, name, request.get(), &reason, queue_fs_);
  if (runnable) {
    reason = element_name_fault(directory_, SpoolArea::kTaken, name, queue_fs_);
    runnable = reason.empty();
  }
  if (!runnable) {
    set_aside(name, SpoolArea::kTaken, reason);
    return TakeResult::kGone;
  }
  if (!notes_fault_.empty()) {
    set_aside(name, SpoolArea::kTaken, notes_fault_);
    return TakeResult::kGone;
  }
  // The taken area is this server's alone, so the file looked at is the
  // one just read.
  struct stat info{};
  if (const int error = queue_fs_.lstat(join_path(area_path(directory_, SpoolArea::kTaken), name), &info);
      error != 0) {
    set_aside(name, SpoolArea::kTaken, std::string("its owner cannot be learned: ") + std::strerror(error));
    return TakeResult::kGone;
  }
  Held held;
  held.id = request_id_of(name);
  held.request = std::move(request);
  held.name = name;
  held.owner = info.st_uid;
  taken->outcome = TakeOutcome::kTaken;
  taken->request = held_.add(std::move(held));
  taken->priority = parsed.priority;
  for (const std::string& past : waiting_past_bound(queue_fs_, directory_, info.st_uid)) {
    set_aside(past, SpoolArea::kWaiting, past_bound_reason(info.st_uid));
  }
  return TakeResult::kTaken;
}

// Sleeps until something is posted, the wake descriptor is readable
// (*woken) or a stop signal arrives; the signals
// are let through only inside ppoll, so none is missed between the checks
// and the wait.
Status SpoolQueueService::wait_for_post(bool* woken) {
  const timespec catch_up_pause{0, kCatchUpNanoseconds};
  const bool behind = sequence_unraised_ || !unwritten_.empty();
  timespec at_pause{};
  const timespec* timeout = behind ? &catch_up_pause : time_until(next_at_, &at_pause);
  if (!wait_for_store(watch_fd_, wake_fd_, stop_, woken, timeout)) {
    return fail(status_from_errno("cannot wait on", area_path(directory_, SpoolArea::kWaiting), errno));
  }
  return {};
}

Status SpoolQueueService::take(bool wait, Taken* taken) {
  *taken = Taken{};
  if (lock_fd_ < 0) return {kErrorInvalidHandle, "no queue is open"};
  if (Status status = keep_started_aside_once_told(); !status.ok()) return status;
  for (;;) {
    taken->outcome = TakeOutcome::kInterrupted;
    if (stop_.requested()) return {};
    catch_up();
    Status status = absorb_posts();
    if (std::exchange(asks_seen_, false)) serve_operator_asks(directory_, notices_.list(), queue_fs_);
    if (status.ok() && take_marked_start(taken, &status)) return status;
    std::string name;
    bool found = false;
    next_at_ = 0;  // a held queue takes nothing, so it has no time to wake for
    const bool held = look_at_hold();
    if (status.ok() && !held) status = next_waiting_name(&name, &found);
    if (!status.ok()) return status;
    if (found) {
      if (take_named(name, taken, &status) != TakeResult::kGone) return status;
      continue;
    }
    remove_finished();
    taken->outcome = !wait ? TakeOutcome::kEmpty : TakeOutcome::kNoticesWaiting;
    if (!wait || !notices_.empty()) return {};
    if (!held && arrived_while_going_idle()) continue;
    bool woken = false;
    status = wait_for_post(&woken);
    post_listener_.set_idle(false);
    taken->outcome = TakeOutcome::kWoken;
    if (!status.ok() || woken) return status;
  }
}

// Tells the listener the take idles, then looks again at what arrived
// since the last look: true (and not idle) when anything did, to be taken
// or told first. So a post journalled as started is never one that came
// after another still to be taken.
bool SpoolQueueService::arrived_while_going_idle() {
  if (!post_listener_.set_idle(true)) return false;  // the batch being placed wakes the wait
  bool arrived = false;
  if (absorb_posts(&arrived).ok() && !arrived) return false;
  post_listener_.set_idle(false);
  return true;
}

// A post journalled as started is taken before anything else, held or
// not: its start is on the disk already. True when one was taken, or its
// take failed (*status); one gone meanwhile (cancelled) is done with.
bool SpoolQueueService::take_marked_start(Taken* taken, Status* status) {
  const std::string name = post_listener_.claim_marked_start();
  if (name.empty()) return false;
  // What came just before it (a poster's own file, say) goes first: the
  // mark waits, and is taken back should it wait for long.
  const bool looked = absorb_posts().ok();
  auto first = waiting_.begin();
  if (first != waiting_.end() && *first == name) ++first;
  if (!looked || (first != waiting_.end() && *first < name) || (waiting_.empty() && !complete_)) {
    post_listener_.unclaim_marked_start();
    return false;
  }
  waiting_.erase(name);
  notes_fault_.clear();
  const TakeResult result = take_named(name, taken, status);
  if (result == TakeResult::kGone) post_listener_.marked_start_done();
  if (result == TakeResult::kTaken) held_.find(taken->request)->marked_start = true;
  return result != TakeResult::kGone;
}

// True while the queue is held; a change since the server was last told
// is told in a notice. A hold that cannot be looked at is told too, and
// counts as none, so a failing disk shows rather than stops the queue.
bool SpoolQueueService::look_at_hold() {
  bool held = false;
  Status status = queue_is_held(directory_, &held, queue_fs_);
  if (!status.ok()) notices_.tell_failure(status);
  notices_.tell_hold(held);
  return held;
}

// Only a look: what the takes tell is theirs alone, so asking here never
// swallows a change a take has yet to tell.
bool SpoolQueueService::is_held() {
  if (lock_fd_ < 0) return false;
  bool held = false;
  const Status status = queue_is_held(directory_, &held, queue_fs_);
  return status.ok() && held;
}

}  // namespace vorn::queue
