#include "queue/spool/spool_queue.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstddef>
#include <iterator>
#include <utility>

#include "queue/spool/files.h"
#include "queue/spool/history_file.h"
#include "queue/server_identity.h"
#include "queue/spool/job_process.h"
#include "queue/spool/queue_watch.h"
#include "queue/spool/request_notes.h"
#include "queue/spool/server_file.h"
#include "queue/spool/element_file.h"
#include "queue/spool/end_requests.h"
#include "queue/spool/spool_find.h"
#include "queue/spool/spool_hold.h"
#include "queue/spool/spool_lock.h"
#include "queue/spool/spool_post.h"
#include "queue/spool/spool_sequence.h"
#include "queue/spool/spool_poster.h"
#include "queue/spool/spool_permissions.h"
#include "queue/spool/spool_recovery.h"

namespace vorn::queue {

namespace {

// How long the server waits for the history's lock before it goes on and
// writes the record later: a client stopped while it appends must not
// stall the queue.
constexpr std::chrono::milliseconds kHistoryLockPatience{1000};
constexpr std::chrono::milliseconds kNoPatience{0};
// How often a waiting take wakes to try again what had to wait.
constexpr long kCatchUpNanoseconds = 500L * 1000 * 1000;

template <typename HeldList>
auto find_held_in(HeldList& held, const JobRequest* element) {
  return std::find_if(held.begin(), held.end(),
                      [element](const auto& h) { return h.request.get() == element; });
}

}  // namespace

SpoolQueueService::SpoolQueueService(std::string spool_directory, StopWatch stop,
                                     std::size_t window, FileSystem& fs)
    : spool_(std::move(spool_directory)), stop_(stop), window_(window), fs_(fs), queue_fs_(fs) {}

SpoolQueueService::~SpoolQueueService() {
  if (lock_fd_ >= 0) DosCloseQueue();
}

// Every failure leaves a notice with the details, so the server can say
// more than a number.
ApiResult SpoolQueueService::fail(const Status& status) {
  notices_.push_back({QueueNotice::Kind::kFailure, "", status.message});
  return status.result;
}

Status SpoolQueueService::lock_when_free(const std::string& directory, int* lock_fd) {
  const timespec pause{0, 500 * 1000 * 1000};
  Status status = lock_queue(directory, lock_fd, queue_fs_);
  while (standby_ && status.result == kErrorQueueDuplicate) {
    if (stop_.requested()) return {kErrorInterrupt, "a stop signal arrived"};
    ppoll(nullptr, 0, &pause, stop_.wait_mask);
    status = lock_queue(directory, lock_fd, queue_fs_);
  }
  return status;
}

ApiResult SpoolQueueService::DosCreateQueue(const char* queue_name) {
  if (lock_fd_ >= 0) return fail({kErrorInvalidParameter, "this service already serves a queue"});
  std::string name = queue_name != nullptr ? queue_name : "";
  std::string relative = queue_relative_path(name);
  if (relative.empty()) return fail({kErrorInvalidParameter, "not a queue name: " + name});
  std::string directory;
  Status status = prepare_queue_directory(spool_, relative, &directory, fs_);
  // From here on the queue is reached through the directory opened now, so
  // that whoever could swap the path under the server changes nothing.
  if (status.ok()) status = queue_fs_.anchor(directory);
  if (!status.ok()) return fail(status);
  int lock_fd = -1;
  status = lock_when_free(directory, &lock_fd);
  if (!status.ok()) queue_fs_.release();
  // The server has its own words for a queue already served.
  if (status.result == kErrorQueueDuplicate || status.result == kErrorInterrupt) return status.result;
  if (!status.ok()) return fail(status);
  // Posts the socket answered that a crash took from the files come back
  // first, so that each is found where a dead server left it.
  if (Status journal = post_listener_.recover(directory, &notices_); !journal.ok()) fail(journal);
  // One job at a time: a job a dead server left running ends first, and
  // its request counts as started wherever its element is.
  status = end_leftover_jobs(directory, &notices_, queue_fs_);
  // What a dead server had started is told of first and kept aside (and
  // recorded) only at the first read, once the telling is out: a server
  // killed in between leaves it for the next to tell again.
  if (status.ok()) status = remove_finished_waiting(directory, &notices_, queue_fs_);
  if (status.ok()) status = requeue_taken(directory, &notices_, queue_fs_);
  const std::size_t told_before = notices_.size();
  if (status.ok()) status = tell_of_interrupted(directory, &notices_, queue_fs_);
  if (status.ok()) status = raise_sequence(directory);
  // Unpublished, the rules bind no one: told, not fatal.
  if (status.ok()) {
    if (Status rules = publish_poster_rules(queue_fs_, directory); !rules.ok()) fail(rules);
  }
  const bool interrupted_untold =
      std::any_of(notices_.begin() + static_cast<std::ptrdiff_t>(told_before), notices_.end(),
                  [](const QueueNotice& n) { return n.kind == QueueNotice::Kind::kInterrupted; });
  if (status.ok()) {
    remove_stale_temporaries(directory, queue_fs_);
    remove_stale_end_requests(directory, queue_fs_);
    status = open_watches(directory);
  }
  if (!status.ok()) {
    post_listener_.stop();
    queue_fs_.close(lock_fd);
    queue_fs_.release();
    return fail(status);
  }
  directory_ = directory;
  lock_fd_ = lock_fd;
  // Output is no part of the queue's work: failing here costs only output.
  if (Status outputs = output_.open(directory); !outputs.ok()) fail(outputs);
  job_record_.open(directory);
  told_held_ = false;
  waiting_.clear();
  complete_ = false;
  skipped_.clear();
  interrupted_untold_ = interrupted_untold;
  // Only a poster's question where its request runs needs it: a failure
  // costs that answer alone.
  if (Status written = write_server_file(directory_, this_server(), queue_fs_); !written.ok()) fail(written);
  // Without the socket posters post their own files: told, not fatal.
  if (Status listening = post_listener_.start(); !listening.ok()) fail(listening);
  return kNoError;
}

// What wakes the server, set up before the first scan so that no post
// falls between the two: the waiting area and the queue directory (a hold
// or a release) on one descriptor, and the cancel/ area on one of its own,
// watched while a job runs, which posts must not wake.
Status SpoolQueueService::open_watches(const std::string& directory) {
  const std::string waiting = area_path(directory, SpoolArea::kWaiting);
  const std::string requests = area_path(directory, SpoolArea::kEndRequests);
  const auto watch = [this](int fd, const std::string& path, uint32_t events, int* made) {
    const int error_number = queue_fs_.add_watch(fd, path, events, made);
    return error_number == 0 ? Status{} : watch_failure(path, error_number);
  };
  int watch_fd = -1;
  int end_watch_fd = -1;
  int other_watch = -1;  // told apart from the hold's by its number alone
  int error_number = queue_fs_.open_watch(&watch_fd);
  Status status = error_number == 0 ? Status{} : watch_failure(waiting, error_number);
  if (status.ok()) status = watch(watch_fd, waiting, IN_MOVED_TO | IN_CREATE, &other_watch);
  if (status.ok()) status = watch(watch_fd, directory, IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM, &hold_watch_);
  if (status.ok() && (error_number = queue_fs_.open_watch(&end_watch_fd)) != 0) {
    status = watch_failure(requests, error_number);
  }
  if (status.ok()) status = watch(end_watch_fd, requests, IN_CREATE | IN_MOVED_TO, &other_watch);
  if (!status.ok()) {
    if (watch_fd >= 0) queue_fs_.close(watch_fd);
    if (end_watch_fd >= 0) queue_fs_.close(end_watch_fd);
    hold_watch_ = -1;
    return status;
  }
  watch_fd_ = watch_fd;
  end_watch_fd_ = end_watch_fd;
  return {};
}

// Raised now, or later when a process holds the sequence's lock: till then
// a post's stamp may fall below a waiting one's only if the clock stepped
// back, which is all the raise guards against.
Status SpoolQueueService::raise_sequence(const std::string& directory) {
  const bool told = sequence_unraised_;
  Status status = raise_sequence_above_waiting(directory, queue_fs_);
  sequence_unraised_ = status.result == kErrorLockViolation;
  if (!sequence_unraised_) return status;
  if (!told) fail({status.result, status.message + ": tried again while the queue is served"});
  return {};
}

// Tries again what had to wait for a lock, without waiting for it again.
void SpoolQueueService::catch_up() {
  if (sequence_unraised_) static_cast<void>(raise_sequence(directory_));
  write_unwritten(kNoPatience);
}

ApiResult SpoolQueueService::keep_started_aside_once_told() {
  if (!interrupted_untold_) return kNoError;
  interrupted_untold_ = false;
  std::vector<QueueNotice> notices;
  Status status = keep_started_aside(directory_, &notices, queue_fs_);
  for (QueueNotice& notice : notices) {
    if (notice.kind != QueueNotice::Kind::kInterrupted) notices_.push_back(std::move(notice));
  }
  return status.ok() ? kNoError : fail(status);
}

// Brings the window up to date with what was posted since the last look.
ApiResult SpoolQueueService::absorb_posts() {
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    ssize_t size = read(watch_fd_, buffer, sizeof buffer);
    if (size < 0 && errno == EINTR) continue;
    if (size < 0 && errno == EAGAIN) return kNoError;
    if (size <= 0) return fail(status_from_errno("cannot watch", area_path(directory_, SpoolArea::kWaiting), errno));
    for (ssize_t offset = 0; offset < size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0) {
        // Events were lost (or the area itself went): only a scan can tell.
        waiting_.clear();
        complete_ = false;
        continue;
      }
      // The queue directory's own events only wake the wait: the hold is
      // looked at on each pass.
      if (event->wd == hold_watch_) continue;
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

ApiResult SpoolQueueService::next_waiting_name(std::string* name, bool* found) {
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
      return kNoError;
    }
    if (state == ConditionState::kPending) {
      ++candidate;
      continue;
    }
    end_unrun(*candidate, failed);
    candidate = waiting_.erase(candidate);
  }
  return kNoError;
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
    fail(status);
    return;
  }
  forget_request_notes(directory_, id, queue_fs_);
  notices_.push_back({QueueNotice::Kind::kRemoved, id, dependency_failed_text(id, failed)});
}

void SpoolQueueService::set_aside(const std::string& name, SpoolArea from, const std::string& reason) {
  Status status = queue::set_element_aside(directory_, name, from, SpoolArea::kSetAside, reason, queue_fs_);
  const std::string id = request_id_of(name);
  if (status.ok()) {
    notices_.push_back({QueueNotice::Kind::kSetAside, id, "Set " + id + " aside: " + reason});
    return;
  }
  // Left where it is: in the waiting area it must not be tried again; one
  // in the taken area comes back and is judged again after a restart.
  if (from == SpoolArea::kWaiting) skipped_.insert(name);
  notices_.push_back({QueueNotice::Kind::kSetAside, id,
                      "Skipped " + id + ": " + reason + "; " + status.message});
}

SpoolQueueService::TakeResult SpoolQueueService::take(const std::string& name, JobRequest** element,
                                                      uint8_t* priority, ApiResult* result) {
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
    notices_.push_back({QueueNotice::Kind::kSetAside, name, "Skipped " + name + ": " + status.message});
    return TakeResult::kGone;
  }
  if (!status.ok()) {
    *result = fail(status);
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
  *element = request.get();
  *priority = parsed.priority;
  held_.push_back({name, SpoolArea::kTaken, std::move(request), false, info.st_uid});
  return TakeResult::kTaken;
}

// Sleeps until something is posted, the wake descriptor is readable
// (kQueueWoken) or a stop signal arrives; the signals
// are let through only inside ppoll, so none is missed between the checks
// and the wait.
ApiResult SpoolQueueService::wait_for_post() {
  const timespec catch_up_pause{0, kCatchUpNanoseconds};
  const bool behind = sequence_unraised_ || !unwritten_.empty();
  timespec at_pause{};
  const timespec* timeout = behind ? &catch_up_pause : time_until(next_at_, &at_pause);
  bool woken = false;
  if (!wait_for_store(watch_fd_, wake_fd_, stop_, &woken, timeout)) {
    return fail(status_from_errno("cannot wait on", area_path(directory_, SpoolArea::kWaiting), errno));
  }
  return woken ? kQueueWoken : kNoError;
}

ApiResult SpoolQueueService::DosReadQueue(JobRequest** element, uint8_t* priority, bool wait) {
  if (lock_fd_ < 0) return kErrorInvalidHandle;
  if (ApiResult result = keep_started_aside_once_told(); result != kNoError) return result;
  for (;;) {
    if (stop_.requested()) return kErrorInterrupt;
    catch_up();
    ApiResult result = absorb_posts();
    std::string name;
    bool found = false;
    next_at_ = 0;  // a held queue takes nothing, so it has no time to wake for
    if (result == kNoError && !look_at_hold()) result = next_waiting_name(&name, &found);
    if (result != kNoError) return result;
    if (found) {
      TakeResult taken = take(name, element, priority, &result);
      if (taken == TakeResult::kTaken) return kNoError;
      if (taken == TakeResult::kFailed) return result;
      continue;
    }
    remove_finished();
    if (!wait) return kErrorQueueEmpty;
    if (!notices_.empty()) return kQueueNoticesWaiting;
    result = wait_for_post();
    if (result != kNoError) return result;
  }
}

// Not flushed: the job's record, written before its command runs, is the
// start's durable mark (record_job_process).
ApiResult SpoolQueueService::mark_started(JobRequest* element) {
  auto held = find_held_in(held_, element);
  if (held == held_.end()) return kErrorInvalidParameter;
  if (held->area == SpoolArea::kStarted) return kNoError;
  Status status = move_element(directory_, held->name, SpoolArea::kTaken, SpoolArea::kStarted, queue_fs_);
  if (!status.ok()) return fail(status);
  held->area = SpoolArea::kStarted;
  return kNoError;
}

const SpoolQueueService::Held* SpoolQueueService::held_started(const JobRequest* element) const {
  auto held = find_held_in(held_, element);
  return held != held_.end() && held->area == SpoolArea::kStarted ? &*held : nullptr;
}

ApiResult SpoolQueueService::record_job_process(const JobRequest* element, int process_group) {
  const Held* held = held_started(element);
  if (held == nullptr) return kErrorInvalidParameter;
  Status status = job_record_.record(held->name, process_group);
  if (!status.ok()) {
    // With no record (a full disk, say), the start is marked as earlier
    // releases marked it, by the started area's flush: only the ending of
    // the job after this server's death is lost, and a notice says so.
    fail({status.result, status.message + "; should this server die, the next will not end this job"});
    status = sync_directory(queue_fs_, area_path(directory_, SpoolArea::kStarted));
  }
  if (!status.ok()) {
    // Its job will not run: closing the queue puts it back in line.
    if (move_element(directory_, held->name, SpoolArea::kStarted, SpoolArea::kTaken, queue_fs_).ok()) {
      find_held_in(held_, element)->area = SpoolArea::kTaken;
    }
    return fail(status);
  }
  return kNoError;
}

void SpoolQueueService::job_running(const JobRequest* /*element*/) { remove_finished(); }

ApiResult SpoolQueueService::append_output(const JobRequest* element, std::string_view bytes) {
  const Held* held = held_started(element);
  if (held == nullptr) return kErrorInvalidParameter;
  // Under the id, which a move does not change: the reader looks there.
  Status status = output_.append(request_id_of(held->name), bytes, held->owner);
  return status.ok() ? kNoError : fail(status);
}

ApiResult SpoolQueueService::complete_output(const JobRequest* element) {
  const Held* held = held_started(element);
  if (held == nullptr) return kErrorInvalidParameter;
  Status status = output_.complete(request_id_of(held->name), held->owner);
  return status.ok() ? kNoError : fail(status);
}

void SpoolQueueService::mark_output_lost(const JobRequest* element) {
  if (const Held* held = held_started(element); held != nullptr) output_.mark_lost(request_id_of(held->name));
}

ApiResult SpoolQueueService::DosFreeMem(JobRequest* element) {
  auto held = find_held_in(held_, element);
  if (held == held_.end()) return kErrorInvalidParameter;
  const std::string id = request_id_of(held->name);
  if (held->area == SpoolArea::kStarted && awaits_record(id)) {
    // It leaves the queue once its record is on the disk.
    awaiting_record_.push_back(held->name);
    held_.erase(held);
    return kNoError;
  }
  Status status = held->area == SpoolArea::kStarted ? put_finished_aside(held->name)
                                                     : remove_element(directory_, held->name, held->area, queue_fs_);
  // After the element: a client that asks once it is gone takes its own
  // request back.
  forget_end_request(directory_, id, queue_fs_);
  if (status.ok()) forget_request_notes(directory_, id, queue_fs_);
  held_.erase(held);
  return status.ok() ? kNoError : fail(status);
}

bool SpoolQueueService::posted_by_server(const JobRequest* element) const {
  auto held = find_held_in(held_, element);
  return held != held_.end() && held->owner == geteuid();
}

ApiResult SpoolQueueService::set_element_aside(JobRequest* element, const std::string& reason) {
  auto held = find_held_in(held_, element);
  if (held == held_.end()) return kErrorInvalidParameter;
  const std::string name = held->name;
  const SpoolArea area = held->area;
  held_.erase(held);
  set_aside(name, area, reason);
  return kNoError;
}

// Removing a file costs this disk several times what a rename does (its
// inode and block are freed), and between two jobs it would delay the next:
// a finished element leaves started/ for tmp/ under a temporary name of
// this server's, and is removed while the next job runs, or before the
// server waits for posts. A server that dies first leaves it to the next
// post's sweep of dead posters' temporaries.
Status SpoolQueueService::put_finished_aside(const std::string& name) {
  const std::string temporary = temporary_name();
  if (queue_fs_.rename(join_path(area_path(directory_, SpoolArea::kStarted), name),
                       join_path(area_path(directory_, SpoolArea::kTemporary), temporary)) != 0) {
    return remove_element(directory_, name, SpoolArea::kStarted, queue_fs_);
  }
  finished_.push_back(temporary);
  // Jobs that never run (special commands) leave no moment for it.
  if (finished_.size() >= kMostFinishedAside) remove_finished();
  return {};
}

void SpoolQueueService::remove_finished() {
  // A finished element left behind is no request any more: the sweep of
  // dead servers' temporaries takes it later.
  for (const std::string& name : finished_) {
    static_cast<void>(remove_element(directory_, name, SpoolArea::kTemporary, queue_fs_));
  }
  finished_.clear();
}

// What a closing server still holds must end up where its state says.
ApiResult SpoolQueueService::release_held(const Held& held) {
  Status status;
  if (held.area == SpoolArea::kStarted) {
    status = keep_aside_as_interrupted(directory_, held.name, held.recorded, &notices_, queue_fs_);
  } else if (is_special_command(*held.request)) {
    status = remove_element(directory_, held.name, held.area, queue_fs_);
    if (status.ok()) forget_request_notes(directory_, request_id_of(held.name), queue_fs_);
  } else {
    status = move_element(directory_, held.name, SpoolArea::kTaken, SpoolArea::kWaiting, queue_fs_);
    if (status.ok()) {
      const std::string id = request_id_of(held.name);
      notices_.push_back({QueueNotice::Kind::kRequeued, id, requeued_notice_text(id)});
    }
  }
  return status.ok() ? kNoError : fail(status);
}

ApiResult SpoolQueueService::DosCloseQueue() {
  if (lock_fd_ < 0) return kErrorInvalidHandle;
  post_listener_.stop();
  ApiResult result = write_unwritten(kHistoryLockPatience);
  // Left in started/, each is kept aside as interrupted by the next server:
  // never run again, though its record tells less than it could.
  for (const HistoryRecord& record : unwritten_) {
    fail({kErrorLockViolation, "Could not record " + record.id + " in the history: the next server keeps it aside as interrupted"});
  }
  unwritten_.clear();
  awaiting_record_.clear();
  told_unwritten_ = false;
  sequence_unraised_ = false;
  for (const Held& held : held_) {
    ApiResult released = release_held(held);
    if (result == kNoError) result = released;
  }
  held_.clear();
  remove_finished();
  job_record_.close();
  close(watch_fd_);
  close(end_watch_fd_);
  end_watch_fd_ = -1;
  queue_fs_.close(lock_fd_);
  queue_fs_.release();
  watch_fd_ = -1;
  hold_watch_ = -1;
  lock_fd_ = -1;
  waiting_.clear();
  complete_ = false;
  skipped_.clear();
  return result;
}

// True while the queue is held; a change since the server was last told
// is told in a notice. A hold that cannot be looked at is told too, and
// counts as none, so a failing disk shows rather than stops the queue.
bool SpoolQueueService::look_at_hold() {
  bool held = false;
  Status status = queue_is_held(directory_, &held, queue_fs_);
  if (!status.ok()) fail(status);
  tell_hold_change(held, &told_held_, &notices_);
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

bool SpoolQueueService::end_requested(const JobRequest* element) {
  auto held = find_held_in(held_, element);
  if (held == held_.end()) return false;
  // The events only say that something changed; the entry itself tells.
  alignas(inotify_event) char buffer[4096];
  while (read(end_watch_fd_, buffer, sizeof buffer) > 0) {
  }
  return end_is_asked(directory_, request_id_of(held->name), queue_fs_);
}

std::vector<QueueNotice> SpoolQueueService::take_notices() {
  std::vector<QueueNotice> notices = post_listener_.take_notices();
  notices.insert(notices.begin(), notices_.begin(), notices_.end());
  notices_.clear();
  return notices;
}

std::string SpoolQueueService::element_id(const JobRequest* element) const {
  auto held = find_held_in(held_, element);
  return held == held_.end() ? "" : request_id_of(held->name);
}

Poster SpoolQueueService::element_poster(const JobRequest* element) const {
  auto held = find_held_in(held_, element);
  return held == held_.end() ? Poster{} : spool_poster(held->owner);
}

// Once the history's lock was found busy, later records queue up behind
// the first without waiting again: its holder may stay stopped.
ApiResult SpoolQueueService::record_history(const HistoryRecord& record) {
  if (lock_fd_ < 0) return kErrorInvalidHandle;
  const bool behind = !unwritten_.empty();
  unwritten_.push_back(record);
  for (const Held& held : held_) {
    if (!record.poster.empty() || request_id_of(held.name) != record.id) continue;
    unwritten_.back().poster = poster_of_element(join_path(area_path(directory_, held.area), held.name), queue_fs_);
  }
  return write_unwritten(behind ? kNoPatience : kHistoryLockPatience);
}

// Writes the records that wait, oldest first, until the lock is busy
// (told once, tried again later). A record the disk refuses is lost alone,
// with a notice, as the server goes on; its request leaves the queue.
ApiResult SpoolQueueService::write_unwritten(std::chrono::milliseconds patience) {
  ApiResult result = kNoError;
  while (!unwritten_.empty()) {
    const Status status = append_history(directory_, unwritten_.front(), queue_fs_, kHistoryLimit, patience);
    if (status.result == kErrorLockViolation) {
      if (!told_unwritten_) fail({status.result, status.message + ": its records are written once it is free"});
      told_unwritten_ = true;
      return result;
    }
    const std::string id = unwritten_.front().id;
    unwritten_.erase(unwritten_.begin());
    if (!status.ok() && result == kNoError) result = fail(status);
    for (Held& held : held_) {
      if (status.ok() && request_id_of(held.name) == id) held.recorded = true;
    }
    release_recorded(id);
  }
  told_unwritten_ = false;
  return result;
}

bool SpoolQueueService::awaits_record(const std::string& id) const {
  return std::any_of(unwritten_.begin(), unwritten_.end(),
                     [&id](const HistoryRecord& record) { return record.id == id; });
}

// The finished elements of request id leave the queue, now that their
// record is written (or lost to the disk for good).
void SpoolQueueService::release_recorded(const std::string& id) {
  if (awaits_record(id)) return;
  for (auto name = awaiting_record_.begin(); name != awaiting_record_.end();) {
    if (request_id_of(*name) != id) {
      ++name;
      continue;
    }
    if (Status status = put_finished_aside(*name); !status.ok()) fail(status);
    forget_end_request(directory_, id, queue_fs_);
    name = awaiting_record_.erase(name);
  }
}

}  // namespace vorn::queue
