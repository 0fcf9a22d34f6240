// A held request's life in a database, from its start to its finish: its
// row's statements, its history record, its output rows.

#include "queue/postgres/postgres_queue.h"

#include <chrono>

#include "queue/postgres/history_rows.h"
#include "queue/postgres/job_fence.h"
#include "queue/postgres/output_rows.h"

namespace vorn::queue {

// A statement of the start on the held request's row, which must still be
// this server's (the statement returns it).
Status PostgresQueueService::mark_held(Held& held, const char* sql, const std::vector<PgParam>& params) {
  PgResult marked;
  Status status = held.ours ? run_held(&held, sql, params, &marked) : Status{};
  if (status.ok() && marked.rows() != 1) {
    status = {kErrorInvalidParameter, "request " + held.id + " is no longer held by this server"};
  }
  return status.ok() ? status : fail(status);
}

// Need not wait for the disk: the job's record is the start's durable mark,
// and nothing runs before it. Lost in a crash before it, the request is
// found taken, and goes back in line, as nothing ran.
Status PostgresQueueService::start(RequestHandle request) {
  Held* held = held_.find(request);
  if (held == nullptr) return unknown_request();
  if (held->started()) return {};
  Status status = mark_held(*held,
                                     "UPDATE vornd.requests SET state = 'started', started = now() "
                                     "FROM (SELECT set_config('synchronous_commit', 'off', true)) AS lazy "
                                     "WHERE queue = $1::int AND id = $2 AND state IN ('taken', 'started') "
                                     "RETURNING id",
                                     {number_param(queue_), text_param(held->id)});
  if (status.ok()) held->marked_started = true;
  return status;
}

// On the disk before the job's command runs, whatever the session's
// default, with the queue's fence.
Status PostgresQueueService::record_job_process(RequestHandle request, int process_group) {
  Held* held = held_.find(request);
  if (held == nullptr || !held->started()) return unknown_request();
  Status status = mark_held(*held, record_job_statement(),
                            record_job_params(queue_, held->id, process_group, fence_horizon(fence_bound_)));
  next_renewal_ = std::chrono::steady_clock::now() + kFenceRenewal;
  return status;
}

Status PostgresQueueService::finish(RequestHandle request) {
  // Held while its row goes, so that a reconnect on the way learns whether
  // another server took it back meanwhile.
  const Held* held = held_.find(request);
  if (held == nullptr) return unknown_request();
  Status status;
  if (held->ours && !held->recorded && !taken_over_) {
    status = run_held(held, "DELETE FROM vornd.requests WHERE queue = $1::int AND id = $2 "
                      "AND state IN ('taken', 'started')",
                      {number_param(queue_), text_param(held->id)});
  }
  held_.remove(request);
  // Another server holding the queue now keeps the row; the next take says so.
  if (status.result == kErrorQueueDuplicate) return {};
  return status.ok() ? status : fail(status);
}

Poster PostgresQueueService::request_poster(RequestHandle request) const {
  const Held* held = held_.find(request);
  return held == nullptr ? Poster{} : held->poster;
}

bool PostgresQueueService::posted_by_server(RequestHandle request) const {
  const Held* held = held_.find(request);
  return held != nullptr && held->poster.name == role_;
}

Status PostgresQueueService::set_request_aside(RequestHandle request, const std::string& reason) {
  Held held;
  if (!held_.remove(request, &held)) return unknown_request();
  set_aside(held.id, reason);
  return {};
}

Status PostgresQueueService::trim_history() {
  history_since_trim_ = 0;
  return queue::trim_history(connection_, queue_, kHistoryRecords);
}

Status PostgresQueueService::record_history(const HistoryRecord& record) {
  if (queue_ == 0) return {kErrorInvalidHandle, "no queue is open"};
  Held* held = held_.find_id(record.id);
  // The server that took it back has recorded it as interrupted.
  if (held != nullptr && !held->ours) return {};
  const bool ends_it = held != nullptr && record.outcome != HistoryOutcome::kInterrupted;
  Status status = run_held(held, insert_history_statement(ends_it), history_params(queue_, record));
  if (held != nullptr && !held->ours) return {};  // taken back while the session was away
  if (status.ok() && ends_it) held->recorded = true;
  if (status.ok() && ++history_since_trim_ >= kHistoryTrimEvery) status = trim_history();
  return status.ok() ? status : fail(status);
}

Status PostgresQueueService::append_output(RequestHandle request, std::string_view bytes) {
  const Held* held = held_.find_started(request);
  if (held == nullptr) return unknown_request();
  if (output_id_ != held->id) {
    output_id_ = held->id;
    output_size_ = 0;
  }
  Status status = insert_output(connection_, queue_, held->id, output_size_, bytes);
  if (!status.ok()) return fail(status);
  output_size_ += bytes.size();
  return {};
}

Status PostgresQueueService::complete_output(RequestHandle request) {
  const Held* held = held_.find_started(request);
  if (held == nullptr) return unknown_request();
  const uint64_t size = output_id_ == held->id ? output_size_ : 0;
  output_id_.clear();
  output_size_ = 0;
  Status status = complete_output_rows(connection_, queue_, held->id, size);
  if (status.ok()) {
    output_tally_.add(held->id, size);
    status = drop_outputs(connection_, queue_, output_tally_.take_excess());
  }
  return status.ok() ? status : fail(status);
}

}  // namespace vorn::queue
