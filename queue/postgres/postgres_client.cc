#include "queue/postgres/postgres_client.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "queue/postgres/history_rows.h"
#include "queue/postgres/output_rows.h"
#include "queue/postgres/schema.h"
#include "queue/postgres/team_schema.h"

namespace vorn::queue {

namespace {

// The database's post_request stamps the id, arrival, poster and short id,
// refuses what the queue's server would not run, and waits for the disk
// before it answers, whatever the role's or the database's default says
// (team_schema.cc). Whether a server serves the queue comes back with it,
// as vorn tells a poster that next.
const std::string kPost =
    "SELECT p.posted_id, p.posted_number, " + served_test("$7", "$1") +
    " FROM vornd.post_request($1::int, $2::int, $3::bytea, string_to_array(NULLIF($4, ''), ' '), $5::boolean, "
    "NULLIF($6::bigint, 0)) AS p";
const std::string kServed = "SELECT " + served_test("$1", "$2");

// The columns listed_from reads, of the requests' row r.
const std::string kListedColumns =
    "r.id, r.state, r.priority, extract(epoch FROM r.posted)::bigint, r.element, r.reason, r.number, "
    "array_to_string(r.after, ' '), r.after_ok, coalesce(r.at, 0), r.poster";

ListedRequest listed_from(const PgResult& rows, int row) {
  ListedRequest listed;
  listed.id = rows.text(row, 0);
  listed.priority = static_cast<int>(rows.number(row, 2));
  listed.posted_seconds = rows.number(row, 3);
  listed.number = static_cast<uint64_t>(rows.number(row, 6, 0));
  if (parse_dependencies(rows.text(row, 7), &listed.conditions.after)) listed.conditions.after_ok = rows.flag(row, 8);
  listed.conditions.at = rows.number(row, 9, 0);
  listed.poster = rows.text(row, 10);
  const std::string element = rows.bytes(row, 4);
  listed.readable = accept_job_request(reinterpret_cast<const unsigned char*>(element.data()),
                                       element.size(), &listed.request, &listed.reason);
  return listed;
}

std::string aside_reason(const PgResult& rows, int row) {
  std::string reason = rows.text(row, 5);
  return reason.empty() ? "no reason recorded" : reason;
}

// The row's request in its state (column 1), with the reason LIST gives it.
ListedRequest listed_in_state(const PgResult& rows, int row) {
  ListedRequest listed = listed_from(rows, row);
  const std::string state = rows.text(row, 1);
  if (state == "waiting") {
    if (!listed.readable) listed.reason = "will be set aside: " + listed.reason;
  } else if (state == "taken") {
    listed.state = RequestState::kTaken;
    listed.reason = "taken, about to start";
  } else if (state == "started") {
    listed.state = RequestState::kRunning;
    listed.reason = "running";
  } else {
    listed.state = state == "interrupted" ? RequestState::kInterrupted : RequestState::kSetAside;
    listed.reason = aside_reason(rows, row);
  }
  return listed;
}

// A kept-aside request taken out by its poster or an operator, recorded
// as discarded when $3 is true (on the disk before the answer, as the
// function commits a removal's record): its element, or no row when it is
// not kept aside (team_schema.cc).
constexpr const char* kRemoveAside =
    "SELECT e FROM vornd.remove_aside($1::int, $2, $3::boolean) AS e WHERE e IS NOT NULL";

// One request's row with the columns listed_from reads, then since when it
// is taken or running, its server, and for one waiting its place in line
// and how many wait.
const std::string kFindRequest =
    "SELECT " + kListedColumns + ", "
    "extract(epoch FROM CASE r.state WHEN 'taken' THEN r.taken ELSE r.started END)::bigint, "
    "r.server_host, r.server_pid, "
    "(SELECT count(*) FROM vornd.requests w WHERE w.queue = r.queue AND w.state = 'waiting' "
    "AND (w.priority > r.priority OR (w.priority = r.priority AND w.arrival < r.arrival))) + 1, "
    "(SELECT count(*) FROM vornd.requests w WHERE w.queue = r.queue AND w.state = 'waiting') "
    "FROM vornd.requests r WHERE r.queue = $1::int AND r.id = $2";

}  // namespace

PostgresClient::PostgresClient(std::unique_ptr<PgConnection> connection, std::string uri, int queue,
                               std::chrono::seconds patience)
    : connection_(std::move(connection)), uri_(std::move(uri)), queue_(queue), patience_(patience) {}

Status PostgresClient::reconnect(const Status& lost) {
  const auto deadline = std::chrono::steady_clock::now() + patience_;
  ReconnectPause pause;
  for (;;) {
    const std::chrono::seconds wait = pause.next();
    if (std::chrono::steady_clock::now() + wait > deadline) {
      return {lost.result, lost.message + "; not connected again within " + std::to_string(patience_.count()) +
                               " s (VORN_RECONNECT_SECONDS)"};
    }
    std::this_thread::sleep_for(wait);
    Status status = connection_->connect(uri_, "vorn");
    if (status.ok() && listening_for_changes_) status = connection_->run((std::string("LISTEN ") + kChangeChannel).c_str());
    if (status.ok() && listening_for_output_) status = connection_->run((std::string("LISTEN ") + kOutputChannel).c_str());
    if (status.ok() || status.result == kErrorInvalidParameter) return status;
  }
}

template <typename Look>
Status PostgresClient::riding_out(Look look) {
  Status status = look();
  if (status.ok() || !connection_->lost()) return status;
  Status back = reconnect(status);
  return back.ok() ? look() : back;
}

PostOutcome PostgresClient::post(const JobRequest& request, uint8_t priority) {
  return post_when(request, priority, {});
}

PostOutcome PostgresClient::post_when(const JobRequest& request, uint8_t priority,
                                      const PostConditions& conditions) {
  PgResult posted;
  const Status status = connection_->run(kPost.c_str(), post_params(request, priority, conditions), &posted);
  return post_outcome(status, posted);
}

std::vector<PgParam> PostgresClient::post_params(const JobRequest& request, uint8_t priority,
                                                 const PostConditions& conditions) const {
  return {number_param(queue_), number_param(priority), bytes_param(&request, sizeof request),
          text_param(format_dependencies(conditions.after)), text_param(conditions.after_ok ? "true" : "false"),
          number_param(conditions.at), number_param(kQueueLockClass)};
}

// What a post's statement (or the commit of the transaction it was in) and
// the id it returned say.
PostOutcome PostgresClient::post_outcome(const Status& status, const PgResult& posted) const {
  PostOutcome outcome;
  outcome.status = status;
  if (outcome.status.ok()) {
    outcome.result = PostResult::kPosted;
    outcome.id = posted.text(0, 0);
    outcome.number = static_cast<uint64_t>(posted.number(0, 1, 0));
    outcome.served = posted.flag(0, 2);
  } else if (connection_->lost()) {
    // The commit may have reached the database before the answer was lost.
    outcome.result = PostResult::kUnknown;
    outcome.status.message += "; if it was committed before the connection was lost, it is in the queue";
  } else if (outcome.status.result == kErrorAccessDenied &&
             outcome.status.message.find("permission denied") != std::string::npos) {
    outcome.status.message += ": to post, this role needs the database's administrator to run "
                              "GRANT vornd_posters TO it";
  }
  return outcome;
}

Status PostgresClient::list(QueueListing* listing) {
  *listing = QueueListing{};
  PgResult rows;
  Status status = riding_out([&] {
    return connection_->run(
        ("SELECT " + kListedColumns + " FROM vornd.requests r WHERE queue = $1::int ORDER BY priority DESC, arrival")
            .c_str(),
        {number_param(queue_)}, &rows);
  });
  if (!status.ok()) return status;
  std::vector<ListedRequest> running;
  for (int row = 0; row < rows.rows(); ++row) {
    ListedRequest listed = listed_in_state(rows, row);
    switch (listed.state) {
      case RequestState::kWaiting:
        listing->waiting.push_back(std::move(listed));
        break;
      case RequestState::kTaken:
        listing->in_hand.push_back(std::move(listed));
        break;
      case RequestState::kRunning:
        running.push_back(std::move(listed));
        break;
      case RequestState::kInterrupted:
        listing->interrupted.push_back(std::move(listed));
        break;
      case RequestState::kSetAside:
        listing->set_aside.push_back(std::move(listed));
        break;
    }
  }
  for (ListedRequest& listed : running) listing->in_hand.push_back(std::move(listed));
  return queue_is_held(*connection_, queue_, &listing->held);
}

Status PostgresClient::count_waiting(std::size_t* count) {
  *count = 0;
  PgResult rows;
  Status status = riding_out([&] {
    return connection_->run("SELECT count(*) FROM vornd.requests WHERE queue = $1::int AND state = 'waiting'",
                            {number_param(queue_)}, &rows);
  });
  if (status.ok()) *count = static_cast<std::size_t>(rows.number(0, 0, 0));
  return status;
}

// One call of the database's cancel_request (team_schema.cc), which locks
// the row, as the server's take does, and checks that the caller may: a
// waiting request is removed and recorded as cancelled; one a server holds,
// maybe on another machine, is marked and its server woken. Either is on
// the disk before the answer, whatever the session's default (SET LOCAL,
// by set_config).
CancelResult PostgresClient::cancel(const std::string& id, Status* status) {
  PgResult result;
  *status = connection_->run("SELECT vornd.cancel_request($1::int, $2), set_config('synchronous_commit', 'on', true)",
                             {number_param(queue_), text_param(id)}, &result);
  if (!status->ok()) return CancelResult::kFailed;
  const std::string said = result.text(0, 0);
  if (said == "cancelled") return CancelResult::kCancelled;
  if (said == "in_hand") return CancelResult::kInHand;
  if (said == "aside") return CancelResult::kAside;
  return said == "finished" ? CancelResult::kFinished : CancelResult::kNotFound;
}

RepostOutcome PostgresClient::repost(const std::string& id) {
  RepostPlan plan = plan_repost(*this, id);
  RepostOutcome& outcome = plan.outcome;
  if (outcome.result != RepostResult::kReposted) return outcome;
  if (plan.where.found == RequestWhereabouts::Found::kEnded) {
    // What was posted again becomes the caller's own post: a look, for a
    // clear refusal; the database checks the kept-aside ones itself.
    outcome.post.status = connection_->run("SELECT vornd.check_own($1, $2, 'repost it')",
                                           {text_param(plan.where.record.poster), text_param(id)});
    if (outcome.post.status.ok()) outcome.post = post(plan.request, plan.priority);
  } else {
    // Taken out of the kept-aside rows and posted in one transaction: of
    // two reposts of one request, one posts it.
    PgTransaction transaction(*connection_);
    Status status = transaction.begun();
    PgResult removed;
    PgResult posted;
    if (status.ok()) {
      status = connection_->run(kRemoveAside, {number_param(queue_), text_param(id), text_param("false")}, &removed);
    }
    if (status.ok() && removed.rows() == 0) {
      outcome.result = RepostResult::kSpent;
      outcome.reason = "another client has reposted or discarded it meanwhile";
      return outcome;
    }
    if (status.ok()) status = connection_->run(kPost.c_str(), post_params(plan.request, plan.priority), &posted);
    if (status.ok()) status = transaction.commit();
    outcome.post = post_outcome(status, posted);
  }
  if (outcome.post.result == PostResult::kNotPosted) outcome.result = RepostResult::kFailed;
  return outcome;
}

DiscardResult PostgresClient::discard(const std::string& id, Status* status) {
  PgResult removed;
  *status = connection_->run(kRemoveAside, {number_param(queue_), text_param(id), text_param("true")}, &removed);
  if (!status->ok()) return DiscardResult::kFailed;
  return removed.rows() > 0 ? DiscardResult::kDiscarded : DiscardResult::kNotAside;
}

Status PostgresClient::request_state(const std::string& id, std::string* state, std::string* poster) {
  PgResult found;
  Status status = connection_->run("SELECT state, poster FROM vornd.requests WHERE queue = $1::int AND id = $2",
                                   {number_param(queue_), text_param(id)}, &found);
  *state = status.ok() && found.rows() > 0 ? found.text(0, 0) : "";
  *poster = status.ok() && found.rows() > 0 ? found.text(0, 1) : "";
  return status;
}

// The update and the server's take each lock the row, as with a cancel;
// the id stays, and the order is the priority's, then the arrival's. On the
// disk before the answer, as a cancel's mark.
MoveResult PostgresClient::move(const std::string& id, uint8_t priority, Status* status) {
  PgResult moved;
  *status = connection_->run(
      "UPDATE vornd.requests SET priority = $3::int FROM (SELECT set_config('synchronous_commit', 'on', true)) "
      "AS durable WHERE queue = $1::int AND id = $2 AND state = 'waiting' RETURNING id",
      {number_param(queue_), text_param(id), number_param(priority)}, &moved);
  if (!status->ok()) return MoveResult::kFailed;
  if (moved.rows() > 0) return MoveResult::kMoved;
  std::string state;
  std::string poster;
  *status = request_state(id, &state, &poster);
  if (!status->ok()) return MoveResult::kFailed;
  if (state.empty()) return MoveResult::kNotFound;
  // Waiting, yet not moved: the rows this role may change left it out.
  if (state == "waiting") {
    *status = connection_->run("SELECT vornd.check_own($1, $2, 'move it')", {text_param(poster), text_param(id)});
    if (!status->ok()) return MoveResult::kFailed;
  }
  if (state == "taken") return MoveResult::kTaken;
  return state == "started" ? MoveResult::kRunning : MoveResult::kAside;
}

bool PostgresClient::is_served() {
  PgResult rows;
  Status status = riding_out([&] {
    return connection_->run(kServed.c_str(), {number_param(kQueueLockClass), number_param(queue_)}, &rows);
  });
  return status.ok() && rows.flag(0, 0);
}

Status PostgresClient::read_history(std::size_t newest, HistoryReading* reading) {
  return riding_out([&] { return select_history(*connection_, queue_, newest, reading); });
}

OutputResult PostgresClient::read_output(const std::string& id, uint64_t offset, OutputReading* reading,
                                         Status* status) {
  OutputResult result = select_output(*connection_, queue_, id, offset, reading, status);
  if (!status->ok() && connection_->lost()) {
    *status = reconnect(*status);
    if (status->ok()) result = select_output(*connection_, queue_, id, offset, reading, status);
  }
  // Another's output is no row to this role: said as such, not as none.
  if (result == OutputResult::kNone) {
    *status = connection_->run(
        "SELECT vornd.check_own(p, $2, 'read its output') FROM (SELECT coalesce("
        "(SELECT poster FROM vornd.requests WHERE queue = $1::int AND id = $2), "
        "(SELECT poster FROM vornd.history WHERE queue = $1::int AND id = $2 ORDER BY seq DESC LIMIT 1)) AS p) "
        "AS w WHERE p IS NOT NULL",
        {number_param(queue_), text_param(id)});
    if (!status->ok()) return OutputResult::kFailed;
  }
  return result;
}

Status PostgresClient::wait_for_output(const std::string& /*id*/) {
  // A request's end wakes it too, also one that wrote nothing: its record
  // notifies the change channel.
  if (!listening_for_changes_) {
    Status status = wait_for_notification(kChangeChannel, &listening_for_changes_, 0);
    if (!status.ok()) return status;
  }
  return wait_for_notification(kOutputChannel, &listening_for_output_, -1);
}
// The history holds a finished request's record before its row goes, so
// one looked for in the rows first is found in one place or the other.
Status PostgresClient::find_request(const std::string& id, RequestWhereabouts* where) {
  *where = RequestWhereabouts{};
  PgResult rows;
  Status status =
      riding_out([&] { return connection_->run(kFindRequest.c_str(), {number_param(queue_), text_param(id)}, &rows); });
  if (!status.ok()) return status;
  if (rows.rows() == 0) {
    bool ended = false;
    status = riding_out([&] { return select_request_history(*connection_, queue_, id, &where->record, &ended); });
    if (ended) where->found = RequestWhereabouts::Found::kEnded;
    return status;
  }
  where->found = RequestWhereabouts::Found::kInQueue;
  where->listed = listed_in_state(rows, 0);
  const RequestState state = where->listed.state;
  if (state == RequestState::kTaken || state == RequestState::kRunning) {
    where->since = rows.number(0, 11);
    where->server = {rows.text(0, 12), static_cast<int>(rows.number(0, 13, 0))};
  } else if (state == RequestState::kWaiting) {
    where->place = static_cast<std::size_t>(rows.number(0, 14, 0));
    where->waiting = static_cast<std::size_t>(rows.number(0, 15, 0));
  }
  return {};
}

// The database's set_held (team_schema.cc) checks that the caller is an
// operator, and wakes the queue's servers in the same transaction, only
// for a change; on the disk before the answer, as a cancel.
Status PostgresClient::set_held(bool held, bool* changed) {
  PgResult rows;
  Status status = connection_->run("SELECT vornd.set_held($1::int, $2::boolean), "
                                   "set_config('synchronous_commit', 'on', true)",
                                   {number_param(queue_), text_param(held ? "true" : "false")}, &rows);
  *changed = status.ok() && rows.flag(0, 0);
  return status;
}

Status PostgresClient::is_held(bool* held) { return queue_is_held(*connection_, queue_, held); }

Status PostgresClient::wait_for_change(int timeout_ms) {
  return wait_for_notification(kChangeChannel, &listening_for_changes_, timeout_ms);
}

Status PostgresClient::wait_for_notification(const char* channel, bool* listening, int timeout_ms) {
  if (!*listening) {
    Status status = connection_->run((std::string("LISTEN ") + channel).c_str());
    *listening = status.ok();
    return status;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string own = std::to_string(queue_);
  for (;;) {
    std::vector<std::string> payloads;
    Status status = connection_->take_notifications(&payloads);
    // Connected again, the caller looks again: what changed meanwhile was
    // not notified.
    if (!status.ok()) return connection_->lost() ? reconnect(status) : status;
    if (std::find(payloads.begin(), payloads.end(), own) != payloads.end()) return {};
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      wait_ms = static_cast<int>(left.count());
    }
    pollfd watch{connection_->socket(), POLLIN, 0};
    if (poll(&watch, 1, wait_ms) < 0 && errno != EINTR) {
      return status_from_errno("cannot wait on", connection_->masked(), errno);
    }
  }
}

// The history holds a finished request's record before its row goes, so
// one looked for in the rows first is found in one place or the other.
Status PostgresClient::find_short_id(uint64_t number, std::string* id) {
  PgResult rows;
  const Status status = connection_->run(
      "(SELECT id FROM vornd.requests WHERE queue = $1::int AND number = $2::bigint) UNION ALL "
      "(SELECT id FROM vornd.history WHERE queue = $1::int AND number = $2::bigint ORDER BY seq DESC LIMIT 1) "
      "LIMIT 1",
      {number_param(queue_), number_param(static_cast<int64_t>(number))}, &rows);
  *id = status.ok() && rows.rows() > 0 ? rows.text(0, 0) : "";
  return status;
}

std::string PostgresClient::poster_name() {
  PgResult rows;
  const Status status = connection_->run("SELECT session_user::text", {}, &rows);
  return status.ok() && rows.rows() == 1 ? rows.text(0, 0) : "";
}

Status PostgresClient::find_last_posted(std::string* id) {
  PgResult rows;
  const Status status = connection_->run(
      "SELECT id FROM (SELECT id, number FROM vornd.requests WHERE queue = $1::int AND poster = current_user "
      "UNION ALL SELECT id, number FROM vornd.history WHERE queue = $1::int AND poster = current_user) AS mine "
      "WHERE number IS NOT NULL ORDER BY number DESC LIMIT 1",
      {number_param(queue_)}, &rows);
  *id = status.ok() && rows.rows() > 0 ? rows.text(0, 0) : "";
  return status;
}

std::unique_ptr<QueueClient> open_postgres_client(const std::string& uri, unsigned queue,
                                                  Status* status) {
  auto connection = std::make_unique<PgConnection>();
  *status = connection->connect(uri, "vorn");
  if (status->ok()) *status = check_schema(*connection);
  if (!status->ok()) return nullptr;
  return std::make_unique<PostgresClient>(std::move(connection), uri, static_cast<int>(queue),
                                          seconds_from_environment("VORN_RECONNECT_SECONDS", kDefaultReconnectPatience));
}

}  // namespace vorn::queue
