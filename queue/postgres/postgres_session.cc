// A server's session with its database: losing it, coming back and
// learning what is still this server's, the statements run again across a
// reconnect, and a running job watched for its end and fenced while the
// database is out of reach.

#include "queue/postgres/postgres_queue.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "queue/postgres/job_fence.h"

namespace vorn::queue {

namespace {

constexpr std::chrono::seconds kAwayRetryPause{1};

}  // namespace

Status PostgresQueueService::taken_over_status() const {
  return {kErrorQueueDuplicate, "queue " + std::to_string(queue_) + " is served by another server now"};
}

void PostgresQueueService::lose_session(const Status& why) {
  connection_.disconnect();
  lost_ = true;
  lost_since_ = std::chrono::steady_clock::now();
  next_try_ = lost_since_ + ReconnectPause::kFirst;
  fenced_ = false;
  tell_now_ = true;
  notices_.add(QueueNotice::Kind::kFailure, "", why.message + "; connecting again");
}

// Tries until the queue is held again, pausing longer after each failure,
// under the stop signals.
Status PostgresQueueService::connect_again() {
  ReconnectPause pause;
  for (;;) {
    if (stop_.requested()) return {kErrorInterrupt, "a stop signal arrived"};
    Status status;
    if (come_back(&status)) return status;
    pause_unless_stopped(pause.next());
  }
}

// One try to hold the queue again: true once the session is back, or
// another server holds the queue (*status then says so).
bool PostgresQueueService::come_back(Status* status) {
  bool locked = false;
  bool out_of_reach = false;
  *status = hold_queue(queue_, &locked, &out_of_reach);
  if (!status->ok()) return false;
  if (!locked) {
    taken_over_ = true;
    *status = taken_over_status();
    return true;
  }
  lost_ = false;
  tell_now_ = true;
  notices_.add(QueueNotice::Kind::kConnected, "", "Connected again to " + connection_.masked());
  *status = check_held();
  return true;
}

// A job runs on while its server is away from the database, and another
// server may take the queue over meanwhile: the server tries to come back
// every second, and once fence_bound_ has passed without the database
// it ends the job itself, so that it never runs long beside the next
// server's. Ended too once another server took the queue or the request.
bool PostgresQueueService::end_while_away(const Held& held) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= next_try_) {
    next_try_ = now + kAwayRetryPause;
    Status status;
    if (come_back(&status)) return taken_over_ || !held.ours;
  }
  if (now < lost_since_ + fence_bound_) return false;
  if (!fenced_) {
    fenced_ = true;
    notices_.add(QueueNotice::Kind::kFailure, held.id,
                 "No database for " + std::to_string(fence_bound_.count()) + " s (VORND_FENCE_SECONDS): ending " +
                     held.id + ", so that it never runs beside another server's job");
  }
  return true;
}

int PostgresQueueService::end_check_ms(RequestHandle request) {
  const Held* held = held_.find_started(request);
  if (held == nullptr || taken_over_ || !held->ours) return -1;
  const auto due = lost_ ? std::min(next_try_, lost_since_ + fence_bound_) : next_renewal_;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// What this server held while it was away is still its own only if no
// other server took the queue meanwhile and recovered it.
Status PostgresQueueService::check_held() {
  for (Held& held : held_.all()) {
    PgResult state;
    Status status = connection_.run(
        "SELECT state FROM vornd.requests WHERE queue = $1::int AND id = $2",
        {number_param(queue_), text_param(held.id)}, &state);
    if (!status.ok()) return status;
    // A start whose answer was lost with the session may have been
    // committed; only this queue's holder starts a request.
    std::string now = state.rows() == 0 ? "gone" : state.text(0, 0);
    // A take the database lost in a crash left its request waiting; while
    // this server holds the queue no other can take it, so it is taken again.
    if (held.ours && !held.started() && now == "waiting") {
      status = connection_.run(
          "UPDATE vornd.requests SET state = 'taken' WHERE queue = $1::int AND id = $2 "
          "AND state = 'waiting' RETURNING state",
          {number_param(queue_), text_param(held.id)}, &state);
      if (!status.ok()) return status;
      if (state.rows() == 1) now = "taken";
    }
    if (held.ours && now != "started" && (held.started() || now != "taken")) {
      held.ours = false;
      notices_.add(QueueNotice::Kind::kTakenBack, held.id,
                   "Another server took " + held.id + " back while the database was out of reach");
    }
  }
  return recover_unheld();
}

// A statement on a held request, run again once the session is back when
// it was lost under it, unless another server took the request back
// meanwhile (held is then no longer ours: kErrorQueueDuplicate). held may
// be null for a statement on no held request.
Status PostgresQueueService::run_held(const Held* held, const char* sql, const std::vector<PgParam>& params,
                                      PgResult* result) {
  if (taken_over_) return taken_over_status();
  Status status = lost_ ? Status{kErrorWriteFault, ""} : connection_.run_kept(sql, params, result);
  if (status.ok() || !(lost_ || connection_.lost())) return status;
  if (!lost_) lose_session(status);
  status = connect_again();
  if (status.ok() && held != nullptr && !held->ours) {
    return {kErrorQueueDuplicate, "request " + held->id + " is no longer held by this server"};
  }
  return status.ok() ? connection_.run_kept(sql, params, result) : status;
}

int PostgresQueueService::end_watch_fd() { return queue_ != 0 && !lost_ ? connection_.socket() : -1; }

bool PostgresQueueService::end_requested(RequestHandle request) {
  const Held* held = held_.find(request);
  if (held == nullptr) return false;
  if (held->started() && (lost_ || taken_over_ || !held->ours)) return taken_over_ || !held->ours || end_while_away(*held);
  if (!held->ours || lost_ || taken_over_) return false;
  // Posts notify the same channel: the row tells whether this one's end is
  // asked. A notification that arrives during the look is kept by libpq,
  // not left on the socket, so it is looked for after it, and the row
  // looked at again.
  const std::string own = std::to_string(queue_);
  std::vector<std::string> payloads;
  Status status = connection_.take_notifications(&payloads);
  bool asked = false;
  do {
    PgResult rows;
    if (status.ok()) {
      status = connection_.run_kept("SELECT end_asked FROM vornd.requests WHERE queue = $1::int AND id = $2",
                               {number_param(queue_), text_param(held->id)}, &rows);
    }
    asked = status.ok() && rows.rows() > 0 && rows.flag(0, 0);
    if (status.ok()) status = connection_.take_notifications(&payloads);
  } while (status.ok() && !asked && std::find(payloads.begin(), payloads.end(), own) != payloads.end());
  if (status.ok() && held->started()) status = renew_fence_when_due();
  if (status.ok()) status = look_at_posters_when_due();
  // A session lost under a job is closed now, so that the wait for the job
  // stops watching it; the next call on the queue connects again.
  if (!status.ok() && connection_.lost()) lose_session(status);
  return asked;
}

// A renewal that fails with the session there is told; the next one is
// tried at its time all the same.
Status PostgresQueueService::renew_fence_when_due() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_renewal_) return {};
  next_renewal_ = now + kFenceRenewal;
  Status status = renew_fence(connection_, queue_, fence_horizon(fence_bound_));
  if (!status.ok() && !connection_.lost()) notices_.tell_failure(status);
  return status;
}

}  // namespace vorn::queue
