// Opening a spool queue for this server, with the recovery of what a dead
// server left, and closing it: what the server still holds ends up where
// its state says.

#include "queue/spool/spool_queue.h"

#include <sys/inotify.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include "queue/server_identity.h"
#include "queue/spool/element_file.h"
#include "queue/spool/end_requests.h"
#include "queue/spool/files.h"
#include "queue/spool/job_process.h"
#include "queue/spool/operator_asks.h"
#include "queue/spool/queue_watch.h"
#include "queue/spool/request_notes.h"
#include "queue/spool/server_file.h"
#include "queue/spool/spool_find.h"
#include "queue/spool/spool_hold.h"
#include "queue/spool/spool_lock.h"
#include "queue/spool/spool_permissions.h"
#include "queue/spool/spool_post.h"
#include "queue/spool/spool_poster.h"
#include "queue/spool/spool.h"
#include "queue/spool/spool_recovery.h"
#include "queue/spool/spool_sequence.h"

namespace vorn::queue {

SpoolQueueService::SpoolQueueService(std::string spool_directory, StopWatch stop,
                                     std::size_t window, FileSystem& fs)
    : spool_(std::move(spool_directory)), stop_(stop), window_(window), fs_(fs), queue_fs_(fs) {}

SpoolQueueService::~SpoolQueueService() {
  if (lock_fd_ >= 0) static_cast<void>(close());
}

Status SpoolQueueService::lock_when_free(const std::string& directory, int* lock_fd) {
  Status status = lock_queue(directory, lock_fd, queue_fs_);
  if (!standby_ || status.result != kErrorQueueDuplicate) return status;
  return wait_while_served(stop_, [&](bool* served) {
    Status locked = lock_queue(directory, lock_fd, queue_fs_);
    *served = locked.result == kErrorQueueDuplicate;
    return *served ? Status{} : locked;
  });
}

Status SpoolQueueService::open(const std::string& name, OpenOutcome* outcome) {
  *outcome = OpenOutcome::kOpened;
  if (lock_fd_ >= 0) return fail({kErrorInvalidParameter, "this service already serves a queue"});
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
  if (status.result == kErrorQueueDuplicate || status.result == kErrorInterrupt) {
    *outcome = status.result == kErrorQueueDuplicate ? OpenOutcome::kServedElsewhere : OpenOutcome::kInterrupted;
    return {};
  }
  if (!status.ok()) return fail(status);
  bool interrupted_untold = false;
  status = recover(directory, &interrupted_untold);
  if (status.ok()) {
    remove_stale_temporaries(directory, queue_fs_);
    remove_stale_end_requests(directory, queue_fs_);
    remove_stale_answers(directory, queue_fs_);
    // Not fatal: until shared, members do not see their kept-aside requests.
    if (Status shared = share_kept_aside(directory, queue_fs_); !shared.ok()) notices_.tell_failure(shared);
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
  if (Status outputs = output_.open(directory); !outputs.ok()) notices_.tell_failure(outputs);
  job_record_.open(directory);
  notices_.forget_hold();
  asks_seen_ = true;
  waiting_.clear();
  complete_ = false;
  skipped_.clear();
  interrupted_untold_ = interrupted_untold;
  // Without the socket posters post their own files: told, not fatal. It
  // listens before the server names itself, so a poster who finds the name
  // finds the socket too.
  if (Status listening = post_listener_.start(); !listening.ok()) notices_.tell_failure(listening);
  // Only a poster's question where its request runs needs it: a failure
  // costs that answer alone.
  if (Status written = write_server_file(directory_, this_server(), queue_fs_); !written.ok()) notices_.tell_failure(written);
  return {};
}

// What a dead server left, in the order that keeps the contract; notices
// say what was done. *interrupted_untold says whether requests it had
// started are told of and wait to be kept aside.
Status SpoolQueueService::recover(const std::string& directory, bool* interrupted_untold) {
  // Posts the socket answered that a crash took from the files come back
  // first, so that each is found where a dead server left it.
  if (Status journal = post_listener_.recover(directory, notices_.list()); !journal.ok()) {
    notices_.tell_failure(journal);
  }
  // One job at a time: a job a dead server left running ends first, and
  // its request counts as started wherever its element is.
  Status status = end_leftover_jobs(directory, notices_.list(), queue_fs_);
  // What a dead server had started is told of first and kept aside (and
  // recorded) only at the first read, once the telling is out: a server
  // killed in between leaves it for the next to tell again.
  if (status.ok()) status = remove_finished_waiting(directory, notices_.list(), queue_fs_);
  if (status.ok()) status = requeue_taken(directory, notices_.list(), queue_fs_);
  const std::size_t told_before = notices_.list()->size();
  if (status.ok()) status = tell_of_interrupted(directory, notices_.list(), queue_fs_);
  if (status.ok()) status = raise_sequence(directory);
  // Unpublished, the rules bind no one: told, not fatal.
  if (status.ok()) {
    if (Status rules = publish_poster_rules(queue_fs_, directory); !rules.ok()) notices_.tell_failure(rules);
  }
  const std::vector<QueueNotice>& told = *notices_.list();
  *interrupted_untold =
      std::any_of(told.begin() + static_cast<std::ptrdiff_t>(told_before), told.end(),
                  [](const QueueNotice& n) { return n.kind == QueueNotice::Kind::kInterrupted; });
  return status;
}

// What wakes the server, set up before the first scan so that no post
// falls between the two: the waiting area and the queue directory (a hold
// or a release) on one descriptor, and the cancel/ area on one of its own,
// watched while a job runs, which posts must not wake.
Status SpoolQueueService::open_watches(const std::string& directory) {
  const std::string waiting = area_path(directory, SpoolArea::kWaiting);
  const std::string requests = area_path(directory, SpoolArea::kEndRequests);
  const std::string asks = area_path(directory, SpoolArea::kOperatorAsks);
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
  if (status.ok()) status = watch(watch_fd, asks, IN_MOVED_TO | IN_CREATE, &asks_watch_);
  if (status.ok() && (error_number = queue_fs_.open_watch(&end_watch_fd)) != 0) {
    status = watch_failure(requests, error_number);
  }
  if (status.ok()) status = watch(end_watch_fd, requests, IN_CREATE | IN_MOVED_TO, &other_watch);
  if (status.ok()) status = watch(end_watch_fd, asks, IN_MOVED_TO | IN_CREATE, &other_watch);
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
  if (!told) notices_.tell_failure({status.result, status.message + ": tried again while the queue is served"});
  return {};
}

Status SpoolQueueService::keep_started_aside_once_told() {
  if (!interrupted_untold_) return {};
  interrupted_untold_ = false;
  std::vector<QueueNotice> notices;
  Status status = keep_started_aside(directory_, &notices, queue_fs_);
  for (QueueNotice& notice : notices) {
    if (notice.kind != QueueNotice::Kind::kInterrupted) notices_.list()->push_back(std::move(notice));
  }
  return status.ok() ? Status{} : fail(status);
}

// What a closing server still holds must end up where its state says.
Status SpoolQueueService::release_held(const Held& held) {
  Status status;
  if (held.started()) {
    status = keep_aside_as_interrupted(directory_, held.name, held.recorded, notices_.list(), queue_fs_);
  } else if (is_special_command(*held.request)) {
    status = remove_element(directory_, held.name, held.area, queue_fs_);
    if (status.ok()) forget_request_notes(directory_, held.id, queue_fs_);
  } else {
    status = move_element(directory_, held.name, SpoolArea::kTaken, SpoolArea::kWaiting, queue_fs_);
    if (status.ok()) notices_.add(QueueNotice::Kind::kRequeued, held.id, requeued_notice_text(held.id));
  }
  return status.ok() ? status : fail(status);
}

Status SpoolQueueService::close() {
  if (lock_fd_ < 0) return {kErrorInvalidHandle, "no queue is open"};
  post_listener_.stop();
  Status result = write_unwritten(kHistoryLockPatience);
  // Left in started/, each is kept aside as interrupted by the next server:
  // never run again, though its record tells less than it could.
  for (const HistoryRecord& record : unwritten_) {
    notices_.tell_failure({kErrorLockViolation, "Could not record " + record.id + " in the history: the next server keeps it aside as interrupted"});
  }
  unwritten_.clear();
  awaiting_record_.clear();
  told_unwritten_ = false;
  sequence_unraised_ = false;
  Status released = held_.release_all([this](const Held& held) { return release_held(held); });
  if (result.ok()) result = released;
  remove_finished();
  job_record_.close();
  ::close(watch_fd_);
  ::close(end_watch_fd_);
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

std::vector<QueueNotice> SpoolQueueService::take_notices() {
  std::vector<QueueNotice> notices = notices_.take();
  std::vector<QueueNotice> posted = post_listener_.take_notices();
  notices.insert(notices.end(), posted.begin(), posted.end());
  return notices;
}

}  // namespace vorn::queue
