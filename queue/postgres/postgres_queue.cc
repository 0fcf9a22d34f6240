#include "queue/postgres/postgres_queue.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "lib/date_format.h"
#include "queue/postgres/history_rows.h"
#include "queue/postgres/job_fence.h"
#include "queue/postgres/output_rows.h"
#include "queue/postgres/schema.h"
#include "queue/postgres/team_schema.h"
#include "queue/queue_name.h"
#include "queue/server_identity.h"

namespace vorn::queue {

using lib::format_local_seconds;

namespace {

constexpr std::chrono::seconds kLockPatience{1};
constexpr std::chrono::milliseconds kLockRetryPause{20};
constexpr std::chrono::seconds kAwayRetryPause{1};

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

bool same_queue_name(std::string_view given, std::string_view name) {
  if (given.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char a = given[i] == '/' ? '\\' : given[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != name[i]) return false;
  }
  return true;
}

// 1..255 for "\queues\jobNNN.que" (any case, either slash), else 0.
int queue_number_of(std::string_view name) {
  for (int number = kLowestQueue; number <= kHighestQueue; ++number) {
    if (same_queue_name(name, queue_name_for_number(static_cast<unsigned>(number)))) return number;
  }
  return 0;
}

// An element of an array value in its text form, quoted whatever it holds.
std::string array_element(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string array_of(const std::vector<std::string>& texts) {
  std::string array = "{";
  for (const std::string& text : texts) {
    if (array.size() > 1) array += ',';
    array += array_element(text);
  }
  return array + "}";
}

std::vector<std::string> ids_of(const PgResult& rows) {
  std::vector<std::string> ids;
  for (int row = 0; row < rows.rows(); ++row) ids.push_back(rows.text(row, 0));
  std::sort(ids.begin(), ids.end());
  return ids;
}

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

// What the history keeps of a request found interrupted: columns id,
// priority, element, start time in seconds.
HistoryRecord interrupted_record(const PgResult& rows, int row) {
  HistoryRecord record;
  record.id = rows.text(row, 0);
  record.priority = static_cast<int>(rows.number(row, 1, 0));
  record.outcome = HistoryOutcome::kInterrupted;
  record.started = rows.number(row, 3);
  const std::string element = rows.bytes(row, 2);
  JobRequest request{};
  std::string unreadable;
  if (accept_job_request(reinterpret_cast<const unsigned char*>(element.data()), element.size(),
                         &request, &unreadable)) {
    copy_request_fields(request, &record);
  }
  return record;
}

}  // namespace

PostgresQueueService::PostgresQueueService(std::string uri, StopWatch stop)
    : uri_(std::move(uri)),
      stop_(stop),
      fence_bound_(seconds_from_environment("VORND_FENCE_SECONDS", kDefaultFenceBound)) {}

PostgresQueueService::~PostgresQueueService() {
  if (queue_ != 0) static_cast<void>(close());
}

Status PostgresQueueService::try_lock(int number, bool* locked) {
  PgResult answer;
  Status status = connection_.run("SELECT pg_try_advisory_lock($1::int, $2::int), current_user",
                                  {number_param(kQueueLockClass), number_param(number)}, &answer);
  *locked = status.ok() && answer.flag(0, 0);
  if (status.ok()) role_ = answer.text(0, 1);
  return status;
}

// A killed server's session ends a moment after its process: the lock is
// tried again for a while before the queue counts as served.
Status PostgresQueueService::lock_queue(int number, bool* locked) {
  const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
  for (;;) {
    Status status = try_lock(number, locked);
    if (!status.ok() || *locked || std::chrono::steady_clock::now() >= deadline) return status;
    std::this_thread::sleep_for(kLockRetryPause);
  }
}

// A stop signal ends the wait with kErrorInterrupt.
Status PostgresQueueService::wait_for_lock(int number, bool* locked) {
  return wait_while_served(stop_, [&](bool* served) {
    Status status = try_lock(number, locked);
    *served = status.ok() && !*locked;
    return status;
  });
}

// Connects and takes the queue's lock; the session then listens for posts.
// A session of this server that the database still keeps (cut off by the
// network, say) is ended first, so it cannot keep the queue from it.
// *out_of_reach says whether a failure was the database's absence (no
// connection, or the session lost on the way), which a later try can mend.
Status PostgresQueueService::hold_queue(int number, bool* locked, bool* out_of_reach) {
  *locked = false;
  Status status = connection_.connect(uri_, "vornd");
  std::vector<std::string> warnings;
  if (status.ok()) status = create_schema(connection_, &warnings);
  for (const std::string& warning : warnings) notices_.add(QueueNotice::Kind::kFailure, "", warning);
  if (status.ok() && session_pid_ != 0) status = end_old_session(number);
  if (status.ok()) status = lock_queue(number, locked);
  if (status.ok() && !*locked && standby_) status = wait_for_lock(number, locked);
  if (status.ok() && *locked) status = claim_queue(connection_, number, geteuid() == 0);
  if (status.ok() && *locked) status = connection_.run((std::string("LISTEN ") + kPostChannel).c_str());
  if (status.ok() && *locked) status = say_who_serves();
  if (status.ok() && *locked) warn_of_asynchronous_replicas();
  if (status.ok() && *locked) session_pid_ = connection_.backend_pid();
  *out_of_reach = !status.ok() && status.result == kErrorWriteFault && connection_.lost();
  if (!status.ok() || !*locked) connection_.disconnect();
  return status;
}

// Sleeps for pause unless a stop signal arrives first; false then.
bool PostgresQueueService::pause_unless_stopped(std::chrono::seconds pause) {
  const timespec wait{static_cast<time_t>(pause.count()), 0};
  if (!stop_.requested()) ppoll(nullptr, 0, &wait, stop_.wait_mask);
  return !stop_.requested();
}

// Each row this session takes is stamped with it (schema.cc), so that a
// poster can tell where its request runs.
Status PostgresQueueService::say_who_serves() {
  const ServerIdentity server = this_server();
  return connection_.run(
      "SELECT set_config('vornd.server_host', $1, false), set_config('vornd.server_pid', $2, false)",
      {text_param(server.host), number_param(server.pid)});
}

// A post is answered once the primary has it; a replica promoted before it
// had the post forgets it. Only a synchronous standby has every answered
// post. (A role that may not see the replicas' state sees them attached
// only: with synchronous standbys named, nothing is said then.)
void PostgresQueueService::warn_of_asynchronous_replicas() {
  PgResult replicas;
  Status status = connection_.run(
      "SELECT count(*), count(*) FILTER (WHERE sync_state IN ('sync', 'quorum')), count(sync_state), "
      "current_setting('synchronous_standby_names') = '' FROM pg_stat_replication",
      {}, &replicas);
  if (!status.ok()) return;
  const int64_t attached = replicas.number(0, 0, 0);
  const bool none_named = replicas.flag(0, 3);
  if (attached == 0 || replicas.number(0, 1, 0) > 0 || (!none_named && replicas.number(0, 2, 0) == 0)) return;
  notices_.add(QueueNotice::Kind::kFailure, "",
               connection_.masked() + " streams to " + std::to_string(attached) +
                   (attached == 1 ? " replica" : " replicas") +
                   ", none of them synchronous: a failover to one can lose answered posts "
                   "(synchronous_standby_names)");
}

Status PostgresQueueService::end_old_session(int number) {
  return connection_.run(
      "SELECT pg_terminate_backend(pid, 5000) FROM pg_locks WHERE locktype = 'advisory' "
      "AND classid = $1::int::oid AND objid = $2::int::oid AND objsubid = 2 AND pid = $3::int "
      "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())",
      {number_param(kQueueLockClass), number_param(number), number_param(session_pid_)});
}

Status PostgresQueueService::open(const std::string& name, OpenOutcome* outcome) {
  *outcome = OpenOutcome::kOpened;
  if (queue_ != 0) return fail({kErrorInvalidParameter, "this service already serves a queue"});
  const int number = queue_number_of(name);
  if (number == 0) return fail({kErrorInvalidParameter, "not a queue name: " + name});
  // A database out of reach is tried again with the pause growing, each new
  // reason told as it comes (kWaitingForStore: the caller shows it and
  // calls again).
  *outcome = OpenOutcome::kInterrupted;
  if (opening_tries_ > 0 && !pause_unless_stopped(opening_pause_.next())) return {};
  bool locked = false;
  bool out_of_reach = false;
  session_pid_ = 0;
  Status status = hold_queue(number, &locked, &out_of_reach);
  *outcome = OpenOutcome::kWaitingForStore;
  if (out_of_reach) {
    wait_to_open(status);
    return {};
  }
  if (opening_tries_ > 0 && status.ok()) {
    notices_.add(QueueNotice::Kind::kConnected, "", "Connected to " + connection_.masked());
  }
  opening_tries_ = 0;
  opening_pause_ = ReconnectPause();
  told_outage_.clear();
  // The server has its own words for a queue already served.
  *outcome = status.ok() && !locked ? OpenOutcome::kServedElsewhere : OpenOutcome::kInterrupted;
  if ((status.ok() && !locked) || status.result == kErrorInterrupt) return {};
  *outcome = OpenOutcome::kOpened;
  queue_ = number;
  lost_ = false;
  taken_over_ = false;
  notices_.forget_hold();
  if (status.ok()) status = recover_unheld();
  if (status.ok()) status = trim_history();
  if (status.ok()) {
    // Output is no part of the queue's work: failing here costs only output.
    Status outputs = recover_outputs(connection_, queue_, &output_tally_);
    if (outputs.ok()) outputs = drop_outputs(connection_, queue_, output_tally_.take_excess());
    if (!outputs.ok()) notices_.tell_failure(outputs);
  }
  if (!status.ok()) {
    queue_ = 0;
    connection_.disconnect();
    return fail(status);
  }
  return {};
}

void PostgresQueueService::wait_to_open(const Status& why) {
  ++opening_tries_;
  if (why.message == told_outage_) return;
  told_outage_ = why.message;
  notices_.add(QueueNotice::Kind::kFailure, "",
               why.message + "; trying again, with a growing pause (up to " +
                   std::to_string(ReconnectPause::kLongest.count()) + " s)");
}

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

// The ids of held_ as an array value.
std::string PostgresQueueService::held_ids() const {
  std::vector<std::string> ids;
  for (const Held& held : held_.all()) ids.push_back(held.id);
  return array_of(ids);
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

// Only the server holding the queue's lock takes or starts its requests, so
// a taken or started row that this one does not hold is a dead server's, or
// one whose end the database lost (a crash before its commit reached the
// disk): on opening and on every reconnect, what was taken goes back in
// line at once; what was started is told of now and kept aside only at the
// next read, once the telling is out, so that a server killed in between
// leaves it for the next to tell again. A job such a row's server left is
// ended, or waited out, before anything starts (job_fence.h).
Status PostgresQueueService::recover_unheld() {
  const std::vector<PgParam> params = {number_param(queue_), text_param(held_ids())};
  PgResult requeued;
  Status status = connection_.run(
      "UPDATE vornd.requests SET state = 'waiting' WHERE queue = $1::int AND state = 'taken' "
      "AND NOT (id = ANY ($2::text[])) RETURNING id",
      params, &requeued);
  if (!status.ok()) return status;
  for (const std::string& id : ids_of(requeued)) {
    notices_.add(QueueNotice::Kind::kRequeued, id, requeued_notice_text(id));
  }
  PgResult started;
  status = connection_.run(
      "SELECT id, end_asked FROM vornd.requests WHERE queue = $1::int AND state = 'started' "
      "AND NOT (id = ANY ($2::text[]))",
      params, &started);
  if (!status.ok()) return status;
  for (int row = 0; row < started.rows(); ++row) {
    const std::string id = started.text(row, 0);
    if (std::find(started_untold_.begin(), started_untold_.end(), id) != started_untold_.end()) continue;
    notices_.add(QueueNotice::Kind::kInterrupted, id,
                 started.flag(row, 1) ? cancelled_interrupted_notice_text(id) : interrupted_notice_text(id));
    started_untold_.push_back(id);
  }
  std::chrono::milliseconds wait{};
  status = end_or_fence_left_jobs(connection_, queue_, held_ids(), notices_.list(), &wait);
  if (status.ok() && wait.count() > 0) fence_until_ = std::max(fence_until_, std::chrono::steady_clock::now() + wait);
  return status;
}

Status PostgresQueueService::keep_started_aside_once_told() {
  if (started_untold_.empty()) return {};
  const std::string reason =
      "its server stopped while it ran (found " + format_local_seconds(time(nullptr)) + ")";
  PgTransaction transaction(connection_);
  Status status = transaction.begun();
  // One whose poster had asked for its end is no interrupted request to
  // post again: it ends recorded as cancelled.
  PgResult cancelled;
  if (status.ok()) {
    status = connection_.run(
        "DELETE FROM vornd.requests WHERE queue = $1::int AND state = 'started' AND end_asked "
        "RETURNING id, priority, element, extract(epoch FROM started)::bigint",
        {number_param(queue_)}, &cancelled);
  }
  for (int row = 0; status.ok() && row < cancelled.rows(); ++row) {
    HistoryRecord record = interrupted_record(cancelled, row);
    record.outcome = HistoryOutcome::kCancelled;
    status = insert_history(connection_, queue_, record);
  }
  PgResult kept;
  if (status.ok()) {
    status = connection_.run(
        "UPDATE vornd.requests SET state = 'interrupted', reason = $2 "
        "WHERE queue = $1::int AND state = 'started' AND id = ANY ($3::text[]) "
        "RETURNING id, priority, element, extract(epoch FROM started)::bigint",
        {number_param(queue_), text_param(reason), text_param(array_of(started_untold_))}, &kept);
  }
  for (int row = 0; status.ok() && row < kept.rows(); ++row) {
    status = insert_history(connection_, queue_, interrupted_record(kept, row));
  }
  if (status.ok()) status = transaction.commit();
  if (!status.ok()) return fail(status);
  started_untold_.clear();
  return {};
}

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
  if (!taken.flag(0, 4)) {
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
// earliest AT= still to come, or the end of a fence to wait out (whole
// seconds, rounded up), whichever comes first.
const timespec* PostgresQueueService::sleep_for_take(timespec* room) const {
  const timespec* timeout = time_until(next_at_, room);
  const auto fence_left = std::chrono::ceil<std::chrono::seconds>(fence_until_ - std::chrono::steady_clock::now());
  if (fence_left.count() <= 0 || (timeout != nullptr && timeout->tv_sec <= fence_left.count())) return timeout;
  *room = timespec{static_cast<time_t>(fence_left.count()), 0};
  return room;
}

// Sleeps until a post of this queue is notified, the wake descriptor is
// readable (*woken), a stop signal arrives or the earliest AT= still
// to come comes, or the fence of a job left running passes (then, and after
// any wake while one is to come, the take looks again).
// The signals are let through only inside ppoll, so none is missed between
// the checks and the wait; a notification libpq read already (during the
// last take, say) is found before the wait.
Status PostgresQueueService::wait_for_post(bool* woken) {
  const std::string own = std::to_string(queue_);
  timespec pause{};
  const timespec* timeout = sleep_for_take(&pause);
  *woken = false;
  for (;;) {
    std::vector<std::string> payloads;
    Status status = connection_.take_notifications(&payloads);
    if (!status.ok()) return fail(status);
    if (std::find(payloads.begin(), payloads.end(), own) != payloads.end()) return {};
    if (stop_.requested()) return {};
    if (!wait_for_store(connection_.socket(), wake_fd_, stop_, woken, timeout)) {
      return fail(status_from_errno("cannot wait on", connection_.masked(), errno));
    }
    if (*woken || timeout != nullptr) return {};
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

Status PostgresQueueService::release_held(const Held& held) {
  const std::vector<PgParam> key = {number_param(queue_), text_param(held.id)};
  if (held.started()) {
    Status status = connection_.run(
        "UPDATE vornd.requests SET state = 'interrupted', reason = 'its server stopped while it ran' "
        "WHERE queue = $1::int AND id = $2",
        key);
    if (status.ok()) notices_.add(QueueNotice::Kind::kInterrupted, held.id, interrupted_notice_text(held.id));
    return status.ok() ? status : fail(status);
  }
  if (is_special_command(*held.request)) {
    Status status = connection_.run("DELETE FROM vornd.requests WHERE queue = $1::int AND id = $2", key);
    return status.ok() ? status : fail(status);
  }
  Status status = connection_.run(
      "UPDATE vornd.requests SET state = 'waiting' WHERE queue = $1::int AND id = $2", key);
  if (status.ok()) notices_.add(QueueNotice::Kind::kRequeued, held.id, requeued_notice_text(held.id));
  return status.ok() ? status : fail(status);
}

Status PostgresQueueService::close() {
  if (queue_ == 0) return {kErrorInvalidHandle, "no queue is open"};
  Status result = held_.release_all([this](const Held& held) {
    // Without the session the rows stay as they are, for the next server
    // to recover; a recorded one's row is gone already.
    return !held.ours || held.recorded || lost_ || taken_over_ ? Status{} : release_held(held);
  });
  // Ending the session would release the lock too, but only once the
  // database's process for it has gone: released here, the queue is free
  // for the next server when this returns.
  if (connection_.connected() && !taken_over_) {
    // Its job has ended: the next server need not wait for it. (Should this
    // fail, the next server waits out the fence; should the unlock fail,
    // the disconnect below releases the lock a moment later.)
    static_cast<void>(lower_fence(connection_, queue_));
    static_cast<void>(connection_.run("SELECT pg_advisory_unlock($1::int, $2::int)",
                                      {number_param(kQueueLockClass), number_param(queue_)}));
  }
  connection_.disconnect();
  queue_ = 0;
  started_untold_.clear();
  lost_ = false;
  taken_over_ = false;
  return result;
}

// Only a look, as on the spool: the takes tell the changes.
bool PostgresQueueService::is_held() {
  bool held = false;
  if (queue_ == 0 || lost_) return false;
  const Status status = queue_is_held(connection_, queue_, &held);
  return status.ok() && held;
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
