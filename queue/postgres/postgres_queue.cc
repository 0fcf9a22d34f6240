// Opening a queue in a database for this server: the session, the queue's
// advisory lock (waited for by a standby), the recovery of the rows a dead
// server left; and closing it.

#include "queue/postgres/postgres_queue.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <utility>

#include "lib/date_format.h"
#include "queue/least_uid.h"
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
  runs_posters_ = geteuid() == 0;
  if (status.ok() && *locked) status = claim_queue(connection_, number, runs_posters_);
  poster_refusals_.clear();  // the claim cleared them
  if (status.ok() && *locked) status = look_at_posters(number);
  if (status.ok() && *locked) status = connection_.run((std::string("LISTEN ") + kPostChannel).c_str());
  if (status.ok() && *locked) status = say_who_serves();
  if (status.ok() && *locked) warn_of_asynchronous_replicas();
  if (status.ok() && *locked) session_pid_ = connection_.backend_pid();
  *out_of_reach = !status.ok() && status.result == kErrorWriteFault && connection_.lost();
  if (!status.ok() || !*locked) connection_.disconnect();
  return status;
}

// A server run as root publishes the roles whose posts it refuses, when
// they changed since it last did (poster_refusals.h).
Status PostgresQueueService::look_at_posters(int number) {
  next_poster_look_ = std::chrono::steady_clock::now() + kPosterLook;
  if (!runs_posters_) return {};
  PosterRefusals refusals;
  Status status = find_poster_refusals(connection_, least_uid_setting(), &refusals);
  if (status.ok() && refusals != poster_refusals_) status = publish_poster_refusals(connection_, number, refusals);
  if (status.ok()) poster_refusals_ = std::move(refusals);
  return status;
}

// A look that fails with the session there is told; the next one is tried
// at its time all the same.
Status PostgresQueueService::look_at_posters_when_due() {
  if (!runs_posters_ || std::chrono::steady_clock::now() < next_poster_look_) return {};
  Status status = look_at_posters(queue_);
  if (!status.ok() && !connection_.lost()) notices_.tell_failure(status);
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

// The ids of held_ as an array value.
std::string PostgresQueueService::held_ids() const {
  std::vector<std::string> ids;
  for (const Held& held : held_.all()) ids.push_back(held.id);
  return array_of(ids);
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

}  // namespace vorn::queue
