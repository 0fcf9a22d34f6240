/*
 * Turns a poster's calls on one queue into work on the queue's directory, or into an ask to its
 * server where this user may not do the work alone. anchor() comes first: it ties queue_fs_ to the
 * directory and loads permissions_, which the later checks read. A post passes refused_post, and
 * the acts on one request (cancel, move, repost, discard, reading output) pass check_poster,
 * before the spool's free functions do the work. The watches, history_look_ and output_checked_
 * carry state from one call to the next, so a follow or a wait goes on where it stood.
 */
#include "queue/spool/spool_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "queue/spool/files.h"
#include "queue/spool/history_file.h"
#include "queue/spool/post_socket.h"
#include "queue/spool/request_notes.h"
#include "queue/spool/kept_aside.h"
#include "queue/spool/spool.h"
#include "queue/spool/spool_cancel.h"
#include "queue/spool/spool_find.h"
#include "queue/spool/spool_hold.h"
#include "queue/spool/spool_listing.h"
#include "queue/spool/spool_lock.h"
#include "queue/spool/spool_move.h"
#include "queue/spool/spool_post.h"
#include "queue/spool/spool_layout.h"
#include "queue/spool/spool_output.h"
#include "queue/spool/team_spool.h"

namespace vorn::queue {

// The watches are built on the fs handed in, while the client's other file calls go through
// queue_fs_, which wraps it.
SpoolClient::SpoolClient(std::string queue_directory, FileSystem& fs)
    : directory_(std::move(queue_directory)), queue_fs_(fs), watch_(fs), output_watch_(fs), request_watch_(fs) {}

Status SpoolClient::anchor() {
  // The permissions are read through the anchored queue_fs_, so the order matters; when the
  // anchoring fails they are not loaded.
  const Status status = queue_fs_.anchor(directory_);
  return status.ok() ? permissions_.load(queue_fs_, directory_) : status;
}

// The outcome of a post this user may not make, or one with an empty status.
PostOutcome SpoolClient::refused_post(const JobRequest& request) {
  PostOutcome outcome;
  // Set before any check, so a refusal reads as not posted. Callers tell a refusal by the status
  // alone, since the result is the same when the post may go on.
  outcome.result = PostResult::kNotPosted;
  outcome.status = permissions_.may_post(request);
  // A limit of 0 means the waiting requests are not counted, which spares reading the area.
  if (!outcome.status.ok() || permissions_.most_waiting() == 0) return outcome;
  std::size_t mine = 0;
  const std::string waiting = area_path(directory_, SpoolArea::kWaiting);
  const int error_number = queue_fs_.read_directory(waiting, [&](const char* name) {
    struct stat info{};
    // An element the server takes between the directory read and this lstat fails the lstat and is
    // not counted. Ownership goes by the file's uid, so other members' elements do not use up this
    // user's share.
    if (queue_fs_.lstat(join_path(waiting, name), &info) == 0 && info.st_uid == geteuid()) ++mine;
  });
  outcome.status = error_number != 0 ? status_from_errno("cannot read", waiting, error_number)
                                     : permissions_.may_add_waiting(mine);
  return outcome;
}

PostOutcome SpoolClient::post(const JobRequest& request, uint8_t priority) {
  if (PostOutcome refused = refused_post(request); !refused.status.ok()) return refused;
  // A special command stays a file: a closing server discards it without
  // a history line, and the journal would bring it back.
  PostOutcome served;
  // True settles the post, whatever served holds: writing the file as well could queue the request
  // twice. Only false falls through to the file below.
  if (!is_special_command(request) && post_through_server(directory_, request, priority, queue_fs_, &served)) {
    return served;
  }
  return post_request(directory_, request, priority, queue_fs_);
}

PostOutcome SpoolClient::post_when(const JobRequest& request, uint8_t priority,
                                   const PostConditions& conditions) {
  // A post with conditions stays a file: its notes are flushed with it.
  if (conditions.empty()) return post(request, priority);
  // This path does not go through post(), so it makes the check itself.
  if (PostOutcome refused = refused_post(request); !refused.status.ok()) return refused;
  return post_request(directory_, request, priority, queue_fs_, calendar_nanoseconds, conditions);
}

// For a user who is not a member this returns at once and leaves *asked untouched, so callers set
// it to false first. For a member, the poster's name decides whether the act is allowed, and reach
// whether it also needs an owner's rights. Moving another's request, once allowed, gives *asked =
// true if the server takes this user's asks; otherwise may_change_owners has the last word.
Status SpoolClient::check_poster(const std::string& id, const char* verb, Reach reach, bool* asked) {
  if (!permissions_.is_member()) return {};
  RequestWhereabouts where;
  if (Status status = queue::find_request(directory_, id, &where, queue_fs_); !status.ok()) return status;
  // An ended request has no element left to read, so its poster comes from the history record.
  const bool ended = where.found == RequestWhereabouts::Found::kEnded;
  const std::string& poster = ended ? where.record.poster : where.listed.poster;
  Status status = permissions_.may_act_on(id, poster, verb);
  // What is kept aside is in root's areas, and the sticky bit leaves a
  // rename of a waiting element to its owner.
  const bool asks = asked != nullptr && permissions_.asks_server();
  // A member's move of its own waiting request is a plain rename and needs no one else. With the
  // default kServer neither side can hold, so a cancel or a read of output stops at may_act_on.
  const bool owners = (reach == Reach::kAside && is_kept_aside(where)) ||
                      (reach == Reach::kRename && poster != user_name(geteuid()));
  // A refusal keeps this false, so a caller that looks at *asked never hands the server an act
  // that was refused here.
  if (asked != nullptr) *asked = status.ok() && owners && asks;
  if (status.ok() && owners && !asks) {
    status = permissions_.may_change_owners((std::string(verb) + " " + id).c_str());
  }
  return status;
}

template <typename Result>
Result SpoolClient::ask_for(const OperatorAsk& ask, Status* status) {
  // The number is checked against Result's range before the cast, so a caller's switch meets only
  // values the enum has. The server's own status replaces that of the exchange once the answer is
  // accepted.
  AskAnswer answer;
  *status = ask_server(directory_, ask, &answer, queue_fs_);
  // kFailed is the last of each: anything past it is no answer of a server's.
  if (!status->ok() || answer.result < 0 || answer.result > static_cast<int>(Result::kFailed)) return Result::kFailed;
  *status = answer.status;
  return static_cast<Result>(answer.result);
}

Status SpoolClient::list(QueueListing* listing) { return list_queue(directory_, listing, queue_fs_); }

Status SpoolClient::count_waiting(std::size_t* count) {
  return queue::count_waiting(directory_, count, queue_fs_);
}

// For a member cancel_request skips the removal from the waiting area, so a request that still
// waits comes back as kInHand, not kCancelled.
CancelResult SpoolClient::cancel(const std::string& id, Status* status) {
  *status = check_poster(id, "cancel");
  if (!status->ok()) return CancelResult::kFailed;
  // A member may not write a team's history: the server ends and records
  // what a member cancels, also while it waits.
  return cancel_request(directory_, id, status, queue_fs_, permissions_.is_member());
}

bool SpoolClient::is_served() { return queue_is_served(directory_, queue_fs_); }

Status SpoolClient::read_history(std::size_t newest, HistoryReading* reading) {
  return queue::read_history(directory_, newest, reading, queue_fs_);
}

OutputResult SpoolClient::read_output(const std::string& id, uint64_t offset, OutputReading* reading,
                                      Status* status) {
  // Asked once per id: a follow reads on a piece at a time.
  *status = id == output_checked_ ? Status{} : check_poster(id, "read the output of");
  if (!status->ok()) return OutputResult::kFailed;
  // Noted only after the check passed, so a refused id is checked again next time. One id is
  // remembered: reading A, then B, then A checks three times.
  output_checked_ = id;
  return read_spool_output(directory_, id, offset, reading, status, queue_fs_);
}

Status SpoolClient::wait_for_output(const std::string& /*id*/) {
  // The first call only starts the watch and returns, so the caller reads once more before it
  // waits; a change made before the watch began is then seen by that read.
  if (!output_watch_.started()) return output_watch_.start_output(directory_);
  return output_watch_.wait(-1);
}

Status SpoolClient::find_request(const std::string& id, RequestWhereabouts* where) {
  return queue::find_request(directory_, id, where, queue_fs_);
}

Status SpoolClient::visit_listing(ListingVisitor& visitor) {
  return visit_queue(directory_, visitor, queue_fs_);
}

Status SpoolClient::set_held(bool held, bool* changed) {
  *changed = false;
  if (Status refused = permissions_.may_hold(held ? "hold" : "release"); !refused.ok()) return refused;
  // Without a server to ask, the hold is set in the directory by this process.
  if (!permissions_.asks_server()) return set_queue_held(directory_, held, changed, queue_fs_);
  AskAnswer answer;
  Status status = ask_server(directory_, {held ? AskKind::kHold : AskKind::kRelease, "", 0}, &answer, queue_fs_);
  *changed = answer.changed;
  // A failed exchange outranks the answer's status, which means something only when an answer
  // came.
  return status.ok() ? answer.status : status;
}

Status SpoolClient::is_held(bool* held) { return queue_is_held(directory_, held, queue_fs_); }

MoveResult SpoolClient::move(const std::string& id, uint8_t priority, Status* status) {
  // Must start false: check_poster does not write it for a user who is not a member.
  bool asked = false;
  *status = check_poster(id, "move", Reach::kRename, &asked);
  if (!status->ok()) return MoveResult::kFailed;
  if (asked) return ask_for<MoveResult>({AskKind::kMove, id, priority}, status);
  return move_request(directory_, id, priority, status, queue_fs_);
}

Status SpoolClient::wait_for_change(int timeout_ms) {
  // As with the output, the first call starts the watch and the next one waits. A caller therefore
  // looks, calls, looks again, and only then sleeps.
  if (!watch_.started()) return watch_.start(directory_);
  return watch_.wait(timeout_ms);
}

Status SpoolClient::find_request_end(const std::string& id, RequestWhereabouts* where) {
  // history_look_ is kept between calls, so repeated looks for one id need not read the history
  // from its start.
  return queue::find_request_end(directory_, id, &history_look_, where, queue_fs_);
}

Status SpoolClient::wait_for_request_change(const std::string& id, int timeout_ms) {
  // The names are fixed when the watch starts: id is not read on later calls, so one client waits
  // for one request.
  if (!request_watch_.started()) return request_watch_.start_request(directory_, names_for_request(id));
  return request_watch_.wait(timeout_ms);
}

RepostOutcome SpoolClient::ask_for_repost(const std::string& id) {
  AskAnswer answer;
  RepostOutcome outcome;
  outcome.post.status = ask_server(directory_, {AskKind::kRepost, id, 0}, &answer, queue_fs_);
  // kFailed and kUnknown are the last of each: anything past them is no
  // answer of a server's.
  if (!outcome.post.status.ok()) return outcome;
  // Both numbers are checked before either is cast; on a bad one the outcome keeps its default
  // result and carries the error in post.status.
  if (answer.result < 0 || answer.result > static_cast<int>(RepostResult::kFailed) || answer.posted < 0 ||
      answer.posted > static_cast<int>(PostResult::kUnknown)) {
    outcome.post.status = {kErrorWriteFault,
                           "the queue's server answered what vorn cannot read: LIST shows what it did"};
    return outcome;
  }
  outcome.result = static_cast<RepostResult>(answer.result);
  outcome.post = {static_cast<PostResult>(answer.posted), answer.status, answer.id, answer.number, true};
  outcome.reason = answer.reason;
  return outcome;
}

RepostOutcome SpoolClient::repost(const std::string& id) {
  bool asked = false;
  if (Status refused = check_poster(id, "repost", Reach::kAside, &asked); !refused.ok()) {
    RepostOutcome outcome;
    outcome.post.status = refused;
    return outcome;
  }
  // On a team's queue a kept-aside request is posted again as its poster's
  // own, by root: as another's, it would run another's command as them.
  if (asked) return ask_for_repost(id);
  // The plan finds the request and decides whether it can be posted again; any result but
  // kReposted is final and nothing has been posted yet.
  RepostPlan plan = plan_repost(*this, id);
  RepostOutcome& outcome = plan.outcome;
  if (outcome.result != RepostResult::kReposted) return outcome;
  // A request not in the queue any more has nothing kept aside to remove, so it is posted like a
  // new one, with post()'s own checks.
  if (plan.where.found != RequestWhereabouts::Found::kInQueue) {
    outcome.post = post(plan.request, plan.priority);
  } else if (permissions_.is_team()) {
    // Reached on a team's queue when the server was not asked. The effective uid says for whom it
    // is done.
    return repost_kept_aside_for(directory_, id, geteuid(), queue_fs_);
  } else if (outcome.post = refused_post(plan.request); outcome.post.status.ok()) {
    // refused_post ran in the condition above and left its answer in outcome.post; this call then
    // fills in the outcome of the post and of the removal.
    repost_kept_aside(directory_, id, plan.request, plan.priority, &outcome, queue_fs_);
    return outcome;
  }
  // The plan's kReposted was set before the post was tried. If refused_post or post() ends in
  // kNotPosted, it is turned into kFailed here, so the result does not claim a repost that never
  // happened.
  if (outcome.post.result == PostResult::kNotPosted) outcome.result = RepostResult::kFailed;
  return outcome;
}

DiscardResult SpoolClient::discard(const std::string& id, Status* status) {
  bool asked = false;
  *status = check_poster(id, "discard", Reach::kAside, &asked);
  if (!status->ok()) return DiscardResult::kFailed;
  if (asked) return ask_for<DiscardResult>({AskKind::kDiscard, id, 0}, status);
  // The same three ways as a repost: asked of the server, done on a team's queue for the effective
  // uid, or done directly on a queue of one's own.
  if (permissions_.is_team()) return discard_request_for(directory_, id, geteuid(), status, queue_fs_);
  return discard_request(directory_, id, status, queue_fs_);
}

Status SpoolClient::find_in_history(ShortIdFinder& finder) {
  HistoryReading reading;
  // SIZE_MAX asks for every record. What was read is shown to the finder even when the status is a
  // failure, so the finder may hold a match beside an error.
  const Status status = read_history(SIZE_MAX, &reading);
  finder.consider_records(reading.records);
  return status;
}

// A request that leaves the queue is in the history before its numbers/
// entry goes, so one looked for in that order is found.
Status SpoolClient::find_short_id(uint64_t number, std::string* id) {
  *id = id_of_number(directory_, number, queue_fs_);
  if (!id->empty()) return {};
  ShortIdFinder finder(number);
  const Status status = find_in_history(finder);
  *id = finder.id();
  return status;
}

std::string SpoolClient::poster_name() { return user_name(geteuid()); }

Status SpoolClient::find_last_posted(std::string* id) {
  // Read before the history, so a request that leaves the queue in between is still met in one of
  // the two.
  const uint64_t queued = highest_noted_number(directory_, queue_fs_);
  ShortIdFinder finder(0);
  const Status status = find_in_history(finder);
  *id = finder.id();
  // The larger number wins. With 41 noted in the queue and 40 the highest in the history, 41 is
  // looked up; with 40 noted and 42 in the history, the finder's id stands.
  if (!status.ok() || queued <= finder.highest()) return status;
  return find_short_id(queued, id);
}

std::unique_ptr<QueueClient> open_spool_client(const std::string& spool, unsigned queue,
                                               Status* status, FileSystem& fs) {
  std::string directory;
  *status = prepare_queue_directory(spool, queue_relative_path(queue_name_for_number(queue)),
                                    &directory, fs);
  if (!status->ok()) return nullptr;
  // fs is kept by reference and must outlive the client. The client is handed out only after
  // anchor() succeeds, so no caller meets one whose permissions are not loaded.
  auto client = std::make_unique<SpoolClient>(std::move(directory), fs);
  *status = client->anchor();
  if (!status->ok()) return nullptr;
  return client;
}

}  // namespace vorn::queue
