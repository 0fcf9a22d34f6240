/*
 * Carries out the vorn actions that name one request by its id: telling where it is, posting it
 * again and discarding it. Small helpers put one part each of a request's whereabouts into words,
 * and describe_whereabouts joins them into the single line that serves both a status answer and a
 * refusal. When the store turns down a repost or a discard because of the request's state, the
 * request is looked up afresh, so that the refusal can say where it is. The helpers pass stored
 * ids, reasons, hosts and posters through escape_control_bytes.
 */
#include "client/request_actions.h"

#include <ostream>

#include "client/actions.h"
#include "client/exit_codes.h"
#include "client/json.h"
#include "client/tables.h"
#include "lib/date_format.h"
#include "lib/text_format.h"

namespace vorn::client {

using lib::escape_control_bytes;
using lib::format_local_seconds;
using queue::DiscardResult;
using queue::HistoryRecord;
using queue::ListedRequest;
using queue::QueueClient;
using queue::RepostOutcome;
using queue::RepostResult;
using queue::RequestState;
using queue::RequestWhereabouts;
using queue::ServerIdentity;
using queue::Status;

namespace {

// A negative time means that none is known. An empty text from the formatter is worded the same
// way, so the sentences built around this never have a gap.
std::string time_text(int64_t seconds) {
  const std::string text = seconds < 0 ? "" : format_local_seconds(seconds);
  return text.empty() ? "an unknown time" : text;
}

// Names whichever half is known: pid 4711 without a host gives "an unknown host (pid 4711)", a
// host without a pid stands alone, and neither gives "an unknown server". A pid counts as known
// only above zero.
std::string server_text(const ServerIdentity& server) {
  if (server.host.empty() && server.pid <= 0) return "an unknown server";
  std::string text = server.host.empty() ? "an unknown host" : escape_control_bytes(server.host);
  if (server.pid > 0) text += " (pid " + std::to_string(server.pid) + ")";
  return text;
}

// Start and run time are left out when negative, which stands for unknown. A duration of 0 is a
// known one and still adds "ran 0 s".
std::string ended_text(const HistoryRecord& record) {
  std::string text = "ended: " + history_result(record);
  if (record.started >= 0) text += ", started " + time_text(record.started);
  if (record.duration >= 0) text += ", ran " + std::to_string(record.duration) + " s";
  return text;
}

// Place 2 with waiting 5 gives "waiting, 2nd of 5 in line"; the post time, the reason of an
// unreadable request and the conditions follow only where there are any.
std::string in_line_text(const RequestWhereabouts& where) {
  const ListedRequest& listed = where.listed;
  std::string text = "waiting, " + ordinal(where.place) + " of " + std::to_string(where.waiting) + " in line";
  if (listed.posted_seconds >= 0) text += " (posted " + time_text(listed.posted_seconds) + ")";
  if (!listed.readable) text += "; " + escape_control_bytes(listed.reason);
  if (!listed.conditions.empty()) text += "; " + conditions_text(listed.conditions);
  return text;
}

// Taken and running differ most when no server holds the queue: a taken request has not started
// and goes back in line, a running one is kept aside as interrupted.
std::string in_hand_text(const RequestWhereabouts& where, bool served, int32_t queue) {
  const bool running = where.listed.state == RequestState::kRunning;
  std::string text = running ? "running" : "taken";
  if (where.since >= 0) text += " since " + time_text(where.since);
  text += (running ? " on " : " by ") + server_text(where.server);
  if (!running) text += ", about to start";
  if (!served) {
    text += "; no server holds queue " + std::to_string(queue) + " now: the next one " +
            (running ? "keeps it aside as interrupted" : "puts it back in line");
  }
  return text;
}

}  // namespace

// The last two digits are looked at before the last one, because 11 to 13 take "th" whatever they
// end in: 111 leaves tens at 11 and gives "111th", while 121 has tens 21 and ones 1 and gives
// "121st".
std::string ordinal(std::size_t number) {
  const std::size_t tens = number % 100;
  const std::size_t ones = number % 10;
  const char* suffix = "th";
  if (tens < 11 || tens > 13) {
    if (ones == 1) suffix = "st";
    if (ones == 2) suffix = "nd";
    if (ones == 3) suffix = "rd";
  }
  return std::to_string(number) + suffix;
}

namespace {

// An ended request is settled first because its facts are in where.record; the other answers read
// where.listed. The caller must have ruled out kNowhere, or the request would be worded from
// where.listed as if it were in the queue.
std::string whereabouts_text(const RequestWhereabouts& where, bool served, bool held, int32_t queue) {
  if (where.found == RequestWhereabouts::Found::kEnded) {
    return request_label(where.record.number, where.record.id) + ": " + ended_text(where.record);
  }
  const ListedRequest& listed = where.listed;
  const std::string head = request_label(listed.number, listed.id) + ": ";
  // Added for a waiting request only, since a hold keeps new jobs from starting and says nothing
  // about one already in hand or aside.
  const std::string held_text =
      held ? "; queue " + std::to_string(queue) + " is held: no new job starts until vorn RELEASE" : "";
  switch (listed.state) {
    case RequestState::kWaiting:
      return head + in_line_text(where) +
             (served ? "" : "; no server serves queue " + std::to_string(queue) + " now") + held_text;
    case RequestState::kTaken:
    case RequestState::kRunning:
      return head + in_hand_text(where, served, queue);
    case RequestState::kInterrupted:
      return head + "kept aside, interrupted: " + escape_control_bytes(listed.reason);
    // Leaves for the return after the switch, which words a request set aside.
    case RequestState::kSetAside:
      break;
  }
  return head + "set aside, never to be run: " + escape_control_bytes(listed.reason);
}

// "; posted by ann", for a request another user or role posted (on a
// team's queue).
std::string posted_by(const std::string& poster, const std::string& self) {
  // An unknown poster adds nothing, just as the user's own name does.
  if (poster.empty() || poster == self) return "";
  return "; posted by " + escape_control_bytes(poster);
}

}  // namespace

std::string describe_whereabouts(QueueClient& store, const RequestWhereabouts& where, bool served, bool held,
                                 int32_t queue) {
  const bool ended = where.found == RequestWhereabouts::Found::kEnded;
  const std::string& poster = ended ? where.record.poster : where.listed.poster;
  // The store is asked for its own name only when there is a poster to compare it with; for an
  // empty poster posted_by returns "" whatever self is.
  return whereabouts_text(where, served, held, queue) + posted_by(poster, poster.empty() ? "" : store.poster_name());
}

// A look-up that fails ends in kExitSpoolUnusable, an id that is not there in kExitRefused. Both
// are ruled out before the request is described, which keeps the precondition of
// describe_whereabouts.
int show_request_status(QueueClient& store, const ClientRequest& request, std::ostream& out,
                        std::ostream& err) {
  RequestWhereabouts where;
  const Status status = store.find_request(request.request_id, &where);
  if (!status.ok()) {
    err << "vorn: cannot look for " << escape_control_bytes(request.request_id) << " in queue "
        << request.queue << ": " << status.message << "\n";
    return kExitSpoolUnusable;
  }
  if (where.found == RequestWhereabouts::Found::kNowhere) {
    err << "vorn: queue " << request.queue << ": " << unknown_request_text(request.request_id) << "\n";
    return kExitRefused;
  }
  const bool served = store.is_served();
  // A store that cannot tell says it is not held, as the server takes it.
  bool held = false;
  if (!store.is_held(&held).ok()) held = false;
  out << (request.json ? json_request_status(where, served, held)
                       : describe_whereabouts(store, where, served, held, request.queue))
      << "\n";
  return kExitDone;
}

namespace {

// Why a request other than one kept aside is refused: where it is, as
// STATUS says it, or that the queue does not know it.
int refuse_with_whereabouts(QueueClient& store, const ClientRequest& request, const char* refusal,
                            std::ostream& err) {
  // The refusing call gave a result but no whereabouts, hence this second look. The request may
  // have moved in between, so the line tells its place now, not the one that led to the refusal.
  RequestWhereabouts where;
  const Status status = store.find_request(request.request_id, &where);
  if (!status.ok() || where.found == RequestWhereabouts::Found::kNowhere) {
    err << "vorn: queue " << request.queue << ": " << unknown_request_text(request.request_id) << "\n";
    return kExitRefused;
  }
  bool held = false;
  if (!store.is_held(&held).ok()) held = false;
  err << "vorn: " << refusal << ": " << describe_whereabouts(store, where, store.is_served(), held, request.queue)
      << "\n";
  return kExitRefused;
}

}  // namespace

int repost_request(QueueClient& store, const ClientRequest& request, std::ostream& out, std::ostream& err) {
  const std::string id = escape_control_bytes(request.request_id);
  // Every result but kReposted returns from inside the switch, so the code after it can rely on
  // outcome.post being a post that was made.
  const RepostOutcome outcome = store.repost(request.request_id);
  switch (outcome.result) {
    case RepostResult::kReposted:
      break;
    case RepostResult::kNotEnded:
      return refuse_with_whereabouts(store, request, "only a request kept aside or ended can be reposted",
                                     err);
    case RepostResult::kUnreadable:
      err << "vorn: " << id << " cannot be reposted: what the queue holds of it cannot be read ("
          << escape_control_bytes(outcome.reason) << ")\n";
      return kExitRefused;
    case RepostResult::kNotFound:
      err << "vorn: queue " << request.queue << ": " << unknown_request_text(request.request_id) << "\n";
      return kExitRefused;
    case RepostResult::kSpent:
      err << "vorn: " << id << " is not posted again: " << escape_control_bytes(outcome.reason) << "\n";
      return kExitRefused;
    case RepostResult::kFailed:
      err << "vorn: nothing reposted to queue " << request.queue << ": " << outcome.post.status.message << "\n";
      return failure_exit_code(outcome.post.status);
  }
  // The new post is reported like any other and sets the exit code. A reason that comes with a
  // successful repost is only a warning and leaves that code alone; whether a server is there to
  // run it matters only once the post is done.
  const int exit_code = report_post_outcome(outcome.post, request.queue, out, err);
  if (!outcome.reason.empty()) err << "vorn: warning: " << escape_control_bytes(outcome.reason) << "\n";
  if (exit_code == kExitDone) warn_if_no_server(store, outcome.post, request.queue, err);
  return exit_code;
}

int discard_request(QueueClient& store, const ClientRequest& request, std::ostream& out, std::ostream& err) {
  const std::string id = escape_control_bytes(request.request_id);
  Status status;
  switch (store.discard(request.request_id, &status)) {
    case DiscardResult::kDiscarded:
      out << "discarded " << id << " in queue " << request.queue << "\n";
      // The discard has already happened here, so a bad status is told as a warning and the exit
      // code stays kExitDone.
      if (!status.ok()) err << "vorn: warning: " << status.message << "\n";
      return kExitDone;
    case DiscardResult::kNotAside:
      return refuse_with_whereabouts(store, request, "only a request kept aside can be discarded", err);
    case DiscardResult::kFailed:
      break;
  }
  return report_failure("discard " + id, status, err);
}

}  // namespace vorn::client
