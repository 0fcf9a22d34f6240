// A held request's life on a spool, from its start to its finish: the
// job's record, its output, its history record and where its element goes.

#include "queue/spool/spool_queue.h"

#include <algorithm>
#include <utility>

#include "queue/spool/element_file.h"
#include "queue/spool/end_requests.h"
#include "queue/spool/files.h"
#include "queue/spool/history_file.h"
#include "queue/spool/operator_asks.h"
#include "queue/spool/queue_watch.h"
#include "queue/spool/request_notes.h"
#include "queue/spool/spool_listing.h"
#include "queue/spool/spool_poster.h"

namespace vorn::queue {

// Not flushed: the job's record, written before its command runs, is the
// start's durable mark (record_job_process), or the post's journal record
// when it was journalled as started.
Status SpoolQueueService::start(RequestHandle request) {
  Held* held = held_.find(request);
  if (held == nullptr) return unknown_request();
  if (held->started()) return {};
  Status status = move_element(directory_, held->name, SpoolArea::kTaken, SpoolArea::kStarted, queue_fs_);
  if (!status.ok()) return fail(status);
  held->area = SpoolArea::kStarted;
  // In the started area, where a checkpoint finds it: the journal's mark
  // may go.
  if (held->marked_start) post_listener_.marked_start_done();
  return {};
}

Status SpoolQueueService::record_job_process(RequestHandle request, int process_group) {
  Held* held = held_.find(request);
  if (held == nullptr || !held->started()) return unknown_request();
  Status status = job_record_.record(held->name, process_group, !held->marked_start);
  if (!status.ok()) {
    // With no record (a full disk, say), the start is marked as earlier
    // releases marked it, by the started area's flush: only the ending of
    // the job after this server's death is lost, and a notice says so.
    notices_.tell_failure({status.result, status.message + "; should this server die, the next will not end this job"});
    status = sync_directory(queue_fs_, area_path(directory_, SpoolArea::kStarted));
  }
  if (!status.ok()) {
    // Its job will not run: closing the queue puts it back in line.
    if (move_element(directory_, held->name, SpoolArea::kStarted, SpoolArea::kTaken, queue_fs_).ok()) {
      held->area = SpoolArea::kTaken;
    }
    return fail(status);
  }
  return {};
}

void SpoolQueueService::job_running(RequestHandle /*request*/) { remove_finished(); }

Status SpoolQueueService::append_output(RequestHandle request, std::string_view bytes) {
  const Held* held = held_.find_started(request);
  if (held == nullptr) return unknown_request();
  // Under the id, which a move does not change: the reader looks there.
  Status status = output_.append(held->id, bytes, held->owner);
  return status.ok() ? status : fail(status);
}

Status SpoolQueueService::complete_output(RequestHandle request) {
  const Held* held = held_.find_started(request);
  if (held == nullptr) return unknown_request();
  Status status = output_.complete(held->id, held->owner);
  return status.ok() ? status : fail(status);
}

void SpoolQueueService::mark_output_lost(RequestHandle request) {
  if (const Held* held = held_.find_started(request); held != nullptr) output_.mark_lost(held->id);
}

Status SpoolQueueService::finish(RequestHandle request) {
  Held held;
  if (!held_.remove(request, &held)) return unknown_request();
  if (held.marked_start && !held.started()) post_listener_.marked_start_done();
  if (held.started() && awaits_record(held.id)) {
    // It leaves the queue once its record is on the disk.
    awaiting_record_.push_back(held.name);
    return {};
  }
  Status status = held.started() ? put_finished_aside(held.name)
                                 : remove_element(directory_, held.name, held.area, queue_fs_);
  // After the element: a client that asks once it is gone takes its own
  // request back.
  forget_end_request(directory_, held.id, queue_fs_);
  if (status.ok()) forget_request_notes(directory_, held.id, queue_fs_);
  return status.ok() ? status : fail(status);
}

bool SpoolQueueService::posted_by_server(RequestHandle request) const {
  const Held* held = held_.find(request);
  return held != nullptr && held->owner == geteuid();
}

Status SpoolQueueService::set_request_aside(RequestHandle request, const std::string& reason) {
  Held held;
  if (!held_.remove(request, &held)) return unknown_request();
  if (held.marked_start && !held.started()) post_listener_.marked_start_done();
  set_aside(held.name, held.area, reason);
  return {};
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

bool SpoolQueueService::end_requested(RequestHandle request) {
  const Held* held = held_.find(request);
  if (held == nullptr) return false;
  // The events only say that something changed; the entry itself tells.
  drain_watch(queue_fs_, end_watch_fd_);
  serve_operator_asks(directory_, notices_.list(), queue_fs_);
  return end_is_asked(directory_, held->id, queue_fs_);
}

Poster SpoolQueueService::request_poster(RequestHandle request) const {
  const Held* held = held_.find(request);
  return held == nullptr ? Poster{} : spool_poster(held->owner);
}

// Once the history's lock was found busy, later records queue up behind
// the first without waiting again: its holder may stay stopped.
Status SpoolQueueService::record_history(const HistoryRecord& record) {
  if (lock_fd_ < 0) return {kErrorInvalidHandle, "no queue is open"};
  const bool behind = !unwritten_.empty();
  unwritten_.push_back(record);
  if (const Held* held = held_.find_id(record.id); held != nullptr && record.poster.empty()) {
    unwritten_.back().poster = poster_of_element(join_path(area_path(directory_, held->area), held->name), queue_fs_);
  }
  return write_unwritten(behind ? kNoPatience : kHistoryLockPatience);
}

// Writes the records that wait, oldest first, until the lock is busy
// (told once, tried again later). A record the disk refuses is lost alone,
// with a notice, as the server goes on; its request leaves the queue.
Status SpoolQueueService::write_unwritten(std::chrono::milliseconds patience) {
  Status result;
  while (!unwritten_.empty()) {
    const Status status = append_history(directory_, unwritten_.front(), queue_fs_, kHistoryLimit, patience);
    if (status.result == kErrorLockViolation) {
      if (!told_unwritten_) notices_.tell_failure({status.result, status.message + ": its records are written once it is free"});
      told_unwritten_ = true;
      return result;
    }
    const std::string id = unwritten_.front().id;
    unwritten_.erase(unwritten_.begin());
    if (!status.ok() && result.ok()) result = fail(status);
    if (Held* held = held_.find_id(id); held != nullptr && status.ok()) held->recorded = true;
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
    if (Status status = put_finished_aside(*name); !status.ok()) notices_.tell_failure(status);
    forget_end_request(directory_, id, queue_fs_);
    name = awaiting_record_.erase(name);
  }
}

}  // namespace vorn::queue
