#include "queue/spool/spool_queue.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "queue/spool/spool_listing.h"
#include "queue/spool/spool_recovery.h"

namespace {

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
  notices_.push_back({QueueNotice::Kind::kSetAside, "", status.message});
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
  // One job at a time: a job a dead server left running ends first.
  end_leftover_jobs(directory, &notices_, queue_fs_);
  // What a dead server had started is told of first and kept aside (and
  // recorded) only at the first read, once the telling is out: a server
  // killed in between leaves it for the next to tell again.
  status = requeue_taken(directory, &notices_, queue_fs_);
  const std::size_t told_before = notices_.size();
  if (status.ok()) status = tell_of_interrupted(directory, &notices_, queue_fs_);
  if (status.ok()) status = raise_sequence_above_waiting(directory, queue_fs_);
  const bool interrupted_untold =
      std::any_of(notices_.begin() + static_cast<std::ptrdiff_t>(told_before), notices_.end(),
                  [](const QueueNotice& n) { return n.kind == QueueNotice::Kind::kInterrupted; });
  int watch_fd = -1;
  if (status.ok()) {
    remove_stale_temporaries(directory, queue_fs_);
    // Watch before the first scan, so that no post falls between the two.
    std::string waiting = area_path(directory, SpoolArea::kWaiting);
    watch_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch_fd < 0 || inotify_add_watch(watch_fd, waiting.c_str(),
                                          IN_MOVED_TO | IN_CREATE | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
      status = watch_failure(waiting, errno);
    }
  }
  int hold_watch = -1;
  if (status.ok()) {
    // The same descriptor wakes the wait when the queue is held or released.
    hold_watch = inotify_add_watch(watch_fd, directory.c_str(),
                                   IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR |
                                       IN_DONT_FOLLOW);
    if (hold_watch < 0) status = watch_failure(directory, errno);
  }
  int end_watch_fd = -1;
  if (status.ok()) {
    // A descriptor of its own, watched while a job runs: posts must not
    // wake that wait.
    remove_stale_end_requests(directory, queue_fs_);
    const std::string requests = area_path(directory, SpoolArea::kEndRequests);
    end_watch_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (end_watch_fd < 0 ||
        inotify_add_watch(end_watch_fd, requests.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
      status = watch_failure(requests, errno);
    }
  }
  if (!status.ok()) {
    if (watch_fd >= 0) close(watch_fd);
    if (end_watch_fd >= 0) close(end_watch_fd);
    queue_fs_.close(lock_fd);
    queue_fs_.release();
    return fail(status);
  }
  directory_ = directory;
  lock_fd_ = lock_fd;
  watch_fd_ = watch_fd;
  // Output is no part of the queue's work: failing here costs only output.
  if (Status outputs = output_.open(directory); !outputs.ok()) fail(outputs);
  job_record_.open(directory);
  hold_watch_ = hold_watch;
  end_watch_fd_ = end_watch_fd;
  told_held_ = false;
  waiting_.clear();
  complete_ = false;
  skipped_.clear();
  interrupted_untold_ = interrupted_untold;
  // Only a poster's question where its request runs needs it: a failure
  // costs that answer alone.
  write_server_file(directory_, this_server(), queue_fs_);
  return kNoError;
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
  // take. No wake is needed for them: what they wait for (there are no
  // cycles) is ready, or this server's own job.
  *found = false;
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
  std::vector<RequestWhereabouts> where(notes.conditions.after.size());
  for (std::size_t i = 0; i < where.size(); ++i) {
    // A store that cannot be asked leaves it waiting, to be asked again.
    if (!find_request(directory_, notes.conditions.after[i].id, &where[i], queue_fs_).ok()) {
      return ConditionState::kPending;
    }
  }
  return judge_conditions(notes.conditions, where, failed);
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
  Status status = set_element_aside(directory_, name, from, SpoolArea::kRejected, reason, queue_fs_);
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
  if (!read_element(directory_, SpoolArea::kTaken, name, request.get(), &reason, queue_fs_)) {
    set_aside(name, SpoolArea::kTaken, reason);
    return TakeResult::kGone;
  }
  if (!notes_fault_.empty()) {
    set_aside(name, SpoolArea::kTaken, notes_fault_);
    return TakeResult::kGone;
  }
  *element = request.get();
  *priority = parsed.priority;
  held_.push_back({name, SpoolArea::kTaken, std::move(request)});
  return TakeResult::kTaken;
}

// Sleeps until something is posted or a stop signal arrives; the signals
// are let through only inside ppoll, so none is missed between the checks
// and the wait.
ApiResult SpoolQueueService::wait_for_post() {
  pollfd watch{watch_fd_, POLLIN, 0};
  if (ppoll(&watch, 1, nullptr, stop_.wait_mask) < 0 && errno != EINTR) {
    return fail(status_from_errno("cannot wait on", area_path(directory_, SpoolArea::kWaiting), errno));
  }
  return kNoError;
}

ApiResult SpoolQueueService::DosReadQueue(JobRequest** element, uint8_t* priority, bool wait) {
  if (lock_fd_ < 0) return kErrorInvalidHandle;
  if (ApiResult result = keep_started_aside_once_told(); result != kNoError) return result;
  for (;;) {
    if (stop_.requested()) return kErrorInterrupt;
    ApiResult result = absorb_posts();
    std::string name;
    bool found = false;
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
  // The job runs now: the server has a moment.
  remove_finished();
  return status.ok() ? kNoError : fail(status);
}

ApiResult SpoolQueueService::append_output(const JobRequest* element, std::string_view bytes) {
  const Held* held = held_started(element);
  if (held == nullptr) return kErrorInvalidParameter;
  // Kept under the request's id, which a moved element's name is not.
  Status status = output_.append(request_id_of(held->name), bytes);
  return status.ok() ? kNoError : fail(status);
}

ApiResult SpoolQueueService::complete_output(const JobRequest* element) {
  const Held* held = held_started(element);
  if (held == nullptr) return kErrorInvalidParameter;
  Status status = output_.complete(request_id_of(held->name));
  return status.ok() ? kNoError : fail(status);
}

ApiResult SpoolQueueService::DosFreeMem(JobRequest* element) {
  auto held = find_held_in(held_, element);
  if (held == held_.end()) return kErrorInvalidParameter;
  Status status = held->area == SpoolArea::kStarted ? put_finished_aside(held->name)
                                                     : remove_element(directory_, held->name, held->area, queue_fs_);
  // After the element: a client that asks once it is gone takes its own
  // request back.
  forget_end_request(directory_, request_id_of(held->name), queue_fs_);
  if (status.ok()) forget_request_notes(directory_, request_id_of(held->name), queue_fs_);
  held_.erase(held);
  return status.ok() ? kNoError : fail(status);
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
  for (const std::string& name : finished_) remove_element(directory_, name, SpoolArea::kTemporary, queue_fs_);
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
  ApiResult result = kNoError;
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

bool SpoolQueueService::is_held() {
  if (lock_fd_ < 0) return false;
  bool held = false;
  queue_is_held(directory_, &held, queue_fs_);
  told_held_ = held;
  return held;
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
  std::vector<QueueNotice> notices;
  notices.swap(notices_);
  return notices;
}

std::string SpoolQueueService::element_id(const JobRequest* element) const {
  auto held = find_held_in(held_, element);
  return held == held_.end() ? "" : request_id_of(held->name);
}

ApiResult SpoolQueueService::record_history(const HistoryRecord& record) {
  if (lock_fd_ < 0) return kErrorInvalidHandle;
  Status status = append_history(directory_, record, queue_fs_);
  if (!status.ok()) return fail(status);
  for (Held& held : held_) {
    if (request_id_of(held.name) == record.id) held.recorded = true;
  }
  return kNoError;
}
