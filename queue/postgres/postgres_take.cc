// A take from a queue in a database: one statement that looks at the hold
// and takes the first request whose conditions are met, and the wait for a
// post's notification.

#include "queue/postgres/postgres_queue.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "queue/postgres/history_rows.h"
#include "queue/request_conditions.h"

namespace vorn::queue {

namespace {

// Looks at the queue's hold and takes its first waiting request, unless it
// is held, in one statement: one row, whether the queue is held, then the
// request taken (all null when none was). A row a cancel holds locked is
// passed over rather than waited for. The choice is a scalar subquery, run
// once before the update: a join that looked again for each row would skip
// the rows it had just updated and take them all.
// A take need not wait for the disk: should the database lose it in a
// crash, the request is found waiting again, as a server's recovery would
// leave it anyway; the start's commit, which waits, carries it to the disk.
// Of a waiting row w, with e one of its after entries ("<id>:<number>"):
// the request e names has not ended; it has ended, but not by exiting 0.
const std::string kDependencyPending =
    "EXISTS (SELECT 1 FROM vornd.requests p WHERE p.queue = w.queue "
    "AND p.id = split_part(d.e, ':', 1) AND p.state IN ('waiting', 'taken', 'started'))";
const std::string kDependencyFailed =
    "(NOT " + kDependencyPending + " AND (SELECT h.outcome = 'exited' AND h.value = 0 "
    "FROM vornd.history h WHERE h.queue = w.queue AND h.id = split_part(d.e, ':', 1) "
    "ORDER BY h.seq DESC LIMIT 1) IS NOT TRUE)";

// The take passes over a request whose conditions are not met (schema.cc):
// one that waits for another, one whose AT= is still to come by the
// server's clock ($2), or whose AFTEROK failed (ended apart, by
// end_failed_dependents). Its last column is the earliest AT= still to
// come, 0 for none, which a take that found nothing waits for.
const std::string kTakeNext =
    "WITH hold AS (SELECT EXISTS (SELECT 1 FROM vornd.held_queues WHERE queue = $1::int) AS held, "
    "set_config('synchronous_commit', 'off', true)), "
    "taken AS (UPDATE vornd.requests AS r SET state = 'taken' "
    "WHERE NOT (SELECT held FROM hold) AND r.queue = $1::int "
    "AND r.id = (SELECT id FROM vornd.requests w WHERE queue = $1::int "
    "AND state = 'waiting' AND (w.at IS NULL OR w.at <= $2::bigint) "
    "AND NOT EXISTS (SELECT 1 FROM unnest(w.after) AS d(e) WHERE " +
    kDependencyPending + " OR (w.after_ok AND " + kDependencyFailed + ")) "
    "ORDER BY priority DESC, arrival LIMIT 1 FOR UPDATE SKIP LOCKED) "
    "RETURNING r.id, r.priority, r.element, r.poster = current_user, r.poster) "
    "SELECT hold.held, taken.*, (SELECT coalesce(min(at), 0) FROM vornd.requests "
    "WHERE queue = $1::int AND state = 'waiting' AND at > $2::bigint), "
    "vornd.role_is(taken.poster, '{vornd_servers,vornd_operators}') "
    "FROM hold LEFT JOIN taken ON true";

// Waiting requests whose AFTEROK failed: id, and the short id of the first
// request they waited for that did not exit 0.
const std::string kFailedDependents =
    "SELECT w.id, (SELECT d.e FROM unnest(w.after) AS d(e) WHERE " + kDependencyFailed +
    " LIMIT 1) FROM vornd.requests w WHERE w.queue = $1::int AND w.state = 'waiting' AND w.after IS NOT NULL "
    "AND w.after_ok "
    "AND EXISTS (SELECT 1 FROM unnest(w.after) AS d(e) WHERE " + kDependencyFailed + ")";

// Takes a failed dependent out of line, with the columns interrupted_record reads.
constexpr const char* kRemoveFailedDependent =
    "DELETE FROM vornd.requests WHERE queue = $1::int AND id = $2 AND state = 'waiting' "
    "RETURNING id, priority, element, NULL::bigint, number";

}  // namespace

void PostgresQueueService::set_aside(const std::string& id, const std::string& reason) {
  Status status = connection_.run(
      "UPDATE vornd.requests SET state = 'set_aside', reason = $3 WHERE queue = $1::int AND id = $2",
      {number_param(queue_), text_param(id), text_param(reason)});
  if (status.ok()) {
    notices_.set_aside(id, reason);
    return;
  }
  // Left taken: it comes back and is judged again after a restart.
  notices_.skipped(id, reason, status.message);
}

PostgresQueueService::TakeResult PostgresQueueService::take_next(Taken* next, Status* failure) {
  PgResult taken;
  Status status =
      connection_.run_kept(kTakeNext.c_str(), {number_param(queue_), number_param(calendar_seconds_now())}, &taken);
  if (!status.ok()) {
    *failure = fail(status);
    return TakeResult::kFailed;
  }
  notices_.tell_hold(taken.flag(0, 0));
  // A held queue takes nothing, so it has no time to wake for.
  next_at_ = taken.flag(0, 0) ? 0 : taken.number(0, 6, 0);
  if (taken.is_null(0, 1)) return TakeResult::kNone;
  const std::string id = taken.text(0, 1);
  // A server run as root runs each role's requests as the local user of
  // its name: it judges the poster itself.
  if (!taken.flag(0, 4) && !runs_posters_) {
    set_aside(id, "it was posted by role " + taken.text(0, 5) + ", not by this server's role " + role_);
    return TakeResult::kGone;
  }
  const std::string bytes = taken.bytes(0, 3);
  auto request = std::make_unique<JobRequest>();
  std::string reason;
  if (!accept_job_request(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                          request.get(), &reason)) {
    set_aside(id, reason);
    return TakeResult::kGone;
  }
  Held held;
  held.id = id;
  held.request = std::move(request);
  held.poster = {taken.text(0, 5), std::nullopt, taken.flag(0, 7)};
  next->outcome = TakeOutcome::kTaken;
  next->request = held_.add(std::move(held));
  next->priority = static_cast<uint8_t>(taken.number(0, 2, 0));
  return TakeResult::kTaken;
}

// How long a waiting take sleeps at most (null: no end): until the
// earliest AT= still to come, the end of a fence to wait out, or a root
// server's next look at the posters (whole seconds, rounded up), whichever
// comes first.
const timespec* PostgresQueueService::sleep_for_take(timespec* room) const {
  const timespec* timeout = time_until(next_at_, room);
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> left;
  if (fence_until_ > now) left = fence_until_ - now;
  if (runs_posters_) left = std::min(left.value_or(kPosterLook), std::max(next_poster_look_ - now, {}));
  if (!left) return timeout;
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(*left).count();
  if (timeout != nullptr && timeout->tv_sec <= seconds) return timeout;
  *room = timespec{static_cast<time_t>(seconds), 0};
  return room;
}

// Sleeps until a post of this queue is notified, the wake descriptor is
// readable (*woken), a stop signal arrives, the earliest AT= still to
// come comes, the fence of a job left running passes, or a root server's
// look at the posters is due (then the take looks again).
// The signals are let through only inside ppoll, so none is missed between
// the checks and the wait; a notification libpq read already (during the
// last take, say) is found before the wait.
Status PostgresQueueService::wait_for_post(bool* woken) {
  const std::string own = std::to_string(queue_);
  timespec pause{};
  const timespec* timeout = sleep_for_take(&pause);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(pause.tv_sec) + std::chrono::nanoseconds(pause.tv_nsec);
  *woken = false;
  for (;;) {
    std::vector<std::string> payloads;
    Status status = connection_.take_notifications(&payloads);
    if (!status.ok()) return fail(status);
    if (std::find(payloads.begin(), payloads.end(), own) != payloads.end()) return {};
    if (stop_.requested()) return {};
    // What woke the wait but brought nothing of this queue's (another
    // queue's post, the session's end being read) is looked at again
    // within what is left of the timeout.
    if (timeout != nullptr) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pause = timespec{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    }
    if (!wait_for_store(connection_.socket(), wake_fd_, stop_, woken, timeout)) {
      return fail(status_from_errno("cannot wait on", connection_.masked(), errno));
    }
    if (*woken) return {};
  }
}

// Ends each waiting request whose AFTEROK failed, never run: out of line
// and into the history in one transaction (this and a cancel each lock
// the row, so one of them wins).
Status PostgresQueueService::end_failed_dependents() {
  PgResult failed;
  Status status = connection_.run(kFailedDependents.c_str(), {number_param(queue_)}, &failed);
  for (int row = 0; status.ok() && row < failed.rows(); ++row) {
    const std::string id = failed.text(row, 0);
    std::vector<Dependency> dependency;
    if (!parse_dependencies(failed.text(row, 1), &dependency) || dependency.size() != 1) continue;
    PgTransaction transaction(connection_);
    status = transaction.begun();
    PgResult removed;
    if (status.ok()) {
      status = connection_.run(kRemoveFailedDependent, {number_param(queue_), text_param(id)}, &removed);
    }
    if (!status.ok() || removed.rows() == 0) continue;
    HistoryRecord record = interrupted_record(removed, 0);
    record.number = static_cast<uint64_t>(removed.number(0, 4, 0));
    record.outcome = HistoryOutcome::kDependencyFailed;
    record.value = static_cast<int>(std::min<uint64_t>(dependency[0].number, INT32_MAX));
    status = insert_history(connection_, queue_, record);
    if (status.ok()) status = transaction.commit();
    if (status.ok()) notices_.add(QueueNotice::Kind::kRemoved, id, dependency_failed_text(id, dependency[0]));
  }
  return status;
}

Status PostgresQueueService::take(bool wait, Taken* taken) {
  *taken = Taken{};
  if (queue_ == 0) return {kErrorInvalidHandle, "no queue is open"};
  if (taken_over_) return fail(taken_over_status());
  if (lost_) {
    Status status = connect_again();
    taken->outcome = TakeOutcome::kInterrupted;
    if (status.result == kErrorInterrupt) return {};
    if (!status.ok()) return fail(status);
  }
  // News of the connection goes out before the next wait, which may be long.
  // Told as notices, not as an empty queue: nothing is waited for here.
  const TakeOutcome tell = wait ? TakeOutcome::kNoticesWaiting : TakeOutcome::kEmpty;
  taken->outcome = tell;
  if (std::exchange(tell_now_, false)) return {};
  Status status = take_connected(wait, taken);
  if (status.ok() || !connection_.lost()) return status;
  // The failure's notice is there already; the server shows it and comes
  // back to connect again.
  lost_ = true;
  connection_.disconnect();
  notices_.list()->back().text += "; connecting again";
  *taken = Taken{};
  taken->outcome = tell;
  return {};
}

Status PostgresQueueService::take_connected(bool wait, Taken* taken) {
  Status status = keep_started_aside_once_told();
  for (;;) {
    if (!status.ok()) return status;
    taken->outcome = TakeOutcome::kInterrupted;
    if (stop_.requested()) return {};
    if (Status ended = end_failed_dependents(); !ended.ok()) return fail(ended);
    if (Status looked = look_at_posters_when_due(); !looked.ok() && connection_.lost()) return fail(looked);
    // Nothing is taken while a job another server left may still run.
    const bool fenced = std::chrono::steady_clock::now() < fence_until_;
    const TakeResult result = fenced ? TakeResult::kNone : take_next(taken, &status);
    if (result == TakeResult::kTaken || result == TakeResult::kFailed) return status;
    if (result == TakeResult::kGone) continue;
    taken->outcome = wait ? TakeOutcome::kNoticesWaiting : TakeOutcome::kEmpty;
    if (!wait || !notices_.empty()) return {};
    bool woken = false;
    status = wait_for_post(&woken);
    taken->outcome = TakeOutcome::kWoken;
    if (status.ok() && woken) return {};
  }
}

}  // namespace vorn::queue
