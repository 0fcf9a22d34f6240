/*
 * Carries out posting, listing, history, counting, cancelling, holding and moving against a
 * QueueClient, writing results to out, problems to err, and returning a process exit code. A post
 * runs in a fixed order: the requests it must wait for are looked up, the request is posted with
 * those conditions, the outcome is reported, and only then come warnings, which leave the exit
 * code alone. The other actions each put one main question to the store and turn its Status or
 * result value into text and a code. Text the user typed goes through escape_control_bytes before
 * it is quoted in a message.
 */
#include "client/actions.h"

#include <filesystem>
#include <ostream>
#include <system_error>

#include "client/commands.h"
#include "client/exit_codes.h"
#include "client/tables.h"
#include "lib/ascii.h"
#include "lib/text_format.h"

namespace vorn::client {

using lib::escape_control_bytes;
using lib::names_equal_ignoring_case;
using queue::CancelResult;
using queue::HistoryReading;
using queue::IdResult;
using queue::MoveResult;
using queue::PostConditions;
using queue::PostOutcome;
using queue::PostResult;
using queue::QueueClient;
using queue::RequestWhereabouts;
using queue::Status;
using queue::is_drive_form;
using queue::kErrorAccessDenied;
using queue::kErrorInvalidParameter;
using queue::kJobEndGraceSeconds;
using queue::resolve_request_id;
using queue::unknown_id_text;

// An earlier job may still make them, so these are only warnings: a job
// whose directory is missing when it starts is not run, and a job log whose
// directory is missing costs each of its lines some eleven seconds of tries.
void warn_of_missing_places(const ClientRequest& request, std::ostream& err) {
  // Taking an error_code keeps is_directory from throwing; a path that cannot be examined then
  // counts as no directory and gets the warning.
  std::error_code ignored;
  // A drive form such as "X:..." is mapped by the server, so testing it against this file system
  // would say nothing about it.
  if (!is_drive_form(request.directory) && !std::filesystem::is_directory(request.directory, ignored)) {
    err << "vorn: warning: " << escape_control_bytes(request.directory)
        << " is not a directory now; if it is none when the job starts, the job is not run\n";
  }
  // "NUL" in any letter case names no file, so there is no directory to look for.
  if (names_equal_ignoring_case(request.log_file.c_str(), "NUL")) return;
  // For "/home/a/job.log" this is "/home/a"; the log file itself need not exist.
  const std::filesystem::path log_directory = std::filesystem::path(request.log_file).parent_path();
  if (!std::filesystem::is_directory(log_directory, ignored)) {
    err << "vorn: warning: the job log's directory " << escape_control_bytes(log_directory.string())
        << " is not there now; if it is missing when the job runs, its log lines are lost after "
           "some eleven seconds of tries each\n";
  }
}

// The server looks the command up on its own PATH, which may differ; so an
// unknown one is posted, with a word.
void warn_of_unknown_command(const std::string& command_line, std::ostream& err) {
  const std::string_view word = command_word(command_line);
  // With no word to look up there is nothing to warn of.
  if (word.empty() || names_a_command(word)) return;
  err << "vorn: warning: " << escape_control_bytes(word)
      << " is neither a shell builtin nor a command on this PATH; posted all the same\n";
}

std::string unknown_request_text(const std::string& id) {
  return "no request " + escape_control_bytes(id) +
         " waits, runs or is kept aside, and the history holds no record of it";
}

int report_failure(const std::string& what, const Status& status, std::ostream& err) {
  err << "vorn: cannot " << what << ": " << status.message << "\n";
  return failure_exit_code(status);
}

namespace {

// A cancel or move of a request that does not wait: one kept aside, or one
// the queue does not hold (id as shown).
int refuse_kept_aside(const std::string& id, std::ostream& err) {
  err << "vorn: " << id << " does not wait: it is kept aside (vorn LIST shows why)\n";
  return kExitRefused;
}

int refuse_unknown(const std::string& id, int32_t queue, std::ostream& err) {
  err << "vorn: no request " << id << " waits in queue " << queue << "\n";
  return kExitRefused;
}

}  // namespace

int report_post_outcome(const PostOutcome& outcome, int32_t queue, std::ostream& out, std::ostream& err) {
  if (outcome.result == PostResult::kNotPosted) {
    err << "vorn: nothing posted to queue " << queue << ": " << outcome.status.message << "\n";
    // Refused for who the poster is, not for a fault of the queue.
    return outcome.status.result == kErrorAccessDenied ? kExitRefused : failure_exit_code(outcome.status);
  }
  // The request may or may not be in the queue, so this has an exit code of its own: a caller that
  // took it for a plain failure and posted again could run the job twice. The id, where there is
  // one, tells the user what to look for.
  if (outcome.result == PostResult::kUnknown) {
    err << "vorn: queue " << queue << ": " << outcome.status.message << "; look for "
        << (outcome.id.empty() ? std::string("it") : outcome.id)
        << " with vorn LIST or HISTORY before posting it again\n";
    return kExitPostUnknown;
  }
  out << "posted " << request_label(outcome.number, outcome.id) << " to queue " << queue << "\n";
  return kExitDone;
}

void warn_if_no_server(QueueClient& store, const PostOutcome& posted, int32_t queue, std::ostream& err) {
  // The store is asked only when the post learned nothing of its server; a known "not served" is
  // an answer too and leads straight to the warning.
  if (!(posted.served ? *posted.served : store.is_served())) {
    err << "vorn: no server is serving queue " << queue << ": the request waits for one (start one with vornd QUEUE="
        << queue << " on a terminal, or systemctl --user start vornd@" << queue << ")\n";
  }
}

namespace {

// post_command prints the message and returns kExitRefused for a failed status of either kind, so
// the code here only has to mark failure.
Status nothing_posted(const std::string& why) { return {kErrorInvalidParameter, "nothing posted: " + why}; }

// The requests AFTER= names, each looked up: only one that exists can be
// named, so no request can wait for itself or for one that waits for it.
Status find_dependencies(QueueClient& store, const ClientRequest& request, PostConditions* conditions) {
  // Filled in before the lookups, so after a failure *conditions is incomplete and must not be
  // posted.
  conditions->after_ok = request.after_ok;
  conditions->at = request.at;
  for (const std::string& typed : request.after) {
    std::string id;
    Status status;
    const IdResult resolved = resolve_request_id(store, typed, &id, &status);
    RequestWhereabouts where;
    // Runs only for a resolved id; otherwise status still holds what resolve_request_id left
    // there.
    if (resolved == IdResult::kResolved) status = store.find_request(id, &where);
    // Tested before resolved and where are judged, so that a lookup that failed is not reported as
    // a request that does not exist.
    if (!status.ok()) return {status.result, "cannot look for " + escape_control_bytes(typed) + ": " + status.message};
    if (resolved == IdResult::kUnknown) return nothing_posted(unknown_id_text(typed));
    if (where.found == RequestWhereabouts::Found::kNowhere) return nothing_posted(unknown_request_text(id));
    // An ended request has its number in its history record, one still in the queue in its listing
    // entry; only the matching half of where is read.
    const bool ended = where.found == RequestWhereabouts::Found::kEnded;
    // One entry per id typed, in that order; AFTER=a,a therefore adds the same request twice.
    conditions->after.push_back({id, ended ? where.record.number : where.listed.number});
  }
  return {};
}

}  // namespace

int post_command(QueueClient& store, const ClientRequest& request, std::ostream& out, std::ostream& err) {
  PostConditions conditions;
  // A store that cannot look for them refuses the post too: nothing is posted.
  if (const Status found = find_dependencies(store, request, &conditions); !found.ok()) {
    err << "vorn: queue " << request.queue << ": " << found.message << "\n";
    return kExitRefused;
  }
  // job_request_for copies the command, directory and log name into fixed arrays without checking
  // their lengths, and the priority is narrowed to one byte. Both rely on the limits
  // parse_client_arguments enforces, so a request built any other way must keep to them.
  const PostOutcome outcome =
      store.post_when(job_request_for(request), static_cast<uint8_t>(request.priority), conditions);
  const int exit_code = report_post_outcome(outcome, request.queue, out, err);
  // The warnings below speak of a request that is in the queue, so a refused or uncertain post
  // stops here.
  if (exit_code != kExitDone) return exit_code;
  // A special command such as ::STOP is no program to find on the PATH, so both checks are
  // skipped; a missing server still matters to it.
  if (!request.command.starts_with("::")) {
    warn_of_missing_places(request, err);
    warn_of_unknown_command(request.command, err);
  }
  warn_if_no_server(store, outcome, request.queue, err);
  return kExitDone;
}

// Printed as it is read, so that a listing of any depth takes little memory.
int list_queue(QueueClient& store, const ClientRequest& request, std::ostream& out, std::ostream& err) {
  bool held = false;
  // Read first because both listing forms take the held state when they are constructed; if it
  // cannot be read, neither branch runs and nothing is listed.
  Status status = store.is_held(&held);
  if (status.ok() && request.json) {
    ListingJson json(out, held);
    status = store.visit_listing(json);
  } else if (status.ok()) {
    ListingTable table(out, request.queue, store.is_served(), held);
    status = store.visit_listing(table);
    // Called even when the visit failed, so rows already printed are finished off before the error
    // goes to err.
    table.finish();
  }
  if (!status.ok()) {
    err << "vorn: cannot list queue " << request.queue << ": " << status.message << "\n";
    return kExitSpoolUnusable;
  }
  return kExitDone;
}

int show_queue_history(QueueClient& store, const ClientRequest& request, std::ostream& out,
                       std::ostream& err) {
  HistoryReading reading;
  // HISTORY ALL arrives here as a count of SIZE_MAX.
  Status status = store.read_history(request.history_count, &reading);
  if (!status.ok()) {
    err << "vorn: cannot read the history of queue " << request.queue << ": " << status.message << "\n";
    return kExitSpoolUnusable;
  }
  // Damaged lines do not fail the action, and the note goes to err so that JSON on out stays clean
  // for a reader.
  if (reading.damaged != 0) {
    err << "vorn: skipped " << reading.damaged << " damaged line(s) of " << reading.source
        << "\n";
  }
  if (request.json) {
    show_history_json(out, reading.records);
  } else {
    show_history_table(out, request.queue, reading.records);
  }
  return kExitDone;
}

int count_queue(QueueClient& store, const ClientRequest& request, std::ostream& out, std::ostream& err) {
  std::size_t count = 0;
  Status status = store.count_waiting(&count);
  if (!status.ok()) {
    err << "vorn: cannot count queue " << request.queue << ": " << status.message << "\n";
    return kExitSpoolUnusable;
  }
  out << count << "\n";
  return kExitDone;
}

int cancel_request(QueueClient& store, const ClientRequest& request, std::ostream& out,
                   std::ostream& err) {
  Status status;
  // The escaped form is for messages only; the store is given the id as typed.
  std::string id = escape_control_bytes(request.cancel_id);
  switch (store.cancel(request.cancel_id, &status)) {
    case CancelResult::kCancelled:
      out << "cancelled " << id << " in queue " << request.queue << "\n";
      // The request is cancelled even so: a status that is not ok only adds a warning here, and
      // the exit code stays kExitDone.
      if (!status.ok()) {
        err << "vorn: warning: " << status.message << "\n";
      }
      return kExitDone;
    // Counts as done although the job may still be running when vorn returns; the server does the
    // ending.
    case CancelResult::kInHand:
      out << "ending " << id << " in queue " << request.queue
          << ": its server does not start it, or ends its job (SIGTERM, then SIGKILL after "
          << kJobEndGraceSeconds << " s)\n";
      return kExitDone;
    case CancelResult::kFinished:
      err << "vorn: " << id << " has finished already: vorn HISTORY shows how it ended\n";
      return kExitRefused;
    case CancelResult::kAside:
      return refuse_kept_aside(id, err);
    case CancelResult::kNotFound:
      return refuse_unknown(id, request.queue, err);
    // The one result handled below the switch, where status explains the failure and chooses the
    // exit code.
    case CancelResult::kFailed:
      break;
  }
  return report_failure("cancel " + id, status, err);
}

int hold_queue(QueueClient& store, const ClientRequest& request, std::ostream& out, std::ostream& err) {
  // Every action other than kHold releases the queue, so callers must pass only kHold or kRelease.
  const bool hold = request.action == ClientAction::kHold;
  bool changed = false;
  Status status = store.set_held(hold, &changed);
  if (!status.ok()) {
    return report_failure((hold ? "hold queue " : "release queue ") + std::to_string(request.queue), status, err);
  }
  if (hold) {
    // Finding the queue already in the wanted state changes only the wording, not the exit code.
    out << "queue " << request.queue << (changed ? " held" : " was held already")
        << ": its server finishes the running job and starts no new one until vorn RELEASE\n";
  } else {
    out << "queue " << request.queue << (changed ? " released: its server takes requests again\n"
                                                 : " was not held: nothing to release\n");
  }
  return kExitDone;
}

int move_request(QueueClient& store, const ClientRequest& request, std::ostream& out, std::ostream& err) {
  Status status;
  const std::string id = escape_control_bytes(request.move_id);
  const char* const unchangeable = ": its priority can no longer change\n";
  // The parser refuses MOVE= without PRTY, so this priority is one the user typed and not a
  // default.
  switch (store.move(request.move_id, static_cast<uint8_t>(request.priority), &status)) {
    case MoveResult::kMoved:
      out << "moved " << id << " in queue " << request.queue << " to priority " << request.priority << "\n";
      // The new priority is in force but may not have been stored durably; that is a warning, and
      // the move still counts as done.
      if (!status.ok()) err << "vorn: warning: the move may not survive a restart: " << status.message << "\n";
      return kExitDone;
    case MoveResult::kTaken:
      err << "vorn: " << id << " is already taken by the server" << unchangeable;
      return kExitRefused;
    case MoveResult::kRunning:
      err << "vorn: " << id << " is running" << unchangeable;
      return kExitRefused;
    case MoveResult::kAside:
      return refuse_kept_aside(id, err);
    case MoveResult::kNotFound:
      return refuse_unknown(id, request.queue, err);
    case MoveResult::kFailed:
      break;
  }
  return report_failure("move " + id, status, err);
}

}  // namespace vorn::client
