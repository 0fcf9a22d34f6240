#include "client/waiting.h"

#include <ostream>

#include "client/actions.h"
#include "client/exit_codes.h"
#include "client/request_actions.h"
#include "lib/text_format.h"

namespace vorn::client {

using lib::escape_control_bytes;
using queue::HistoryOutcome;
using queue::HistoryRecord;
using queue::QueueClient;
using queue::QueueListing;
using queue::RequestState;
using queue::RequestWhereabouts;
using queue::Status;
using queue::is_kept_aside;

namespace {

// Each wait ends after this long even when no event came, and the queue is
// looked at again: a safety net, never the way a change is noticed.
constexpr int kSafetyTimeoutMs = 60 * 1000;

constexpr int kSignalBase = 128;

// A poster's removal (a cancel, a discard) may be seen before the record
// it adds next: a request found nowhere is looked for again, after the
// next change or kGoneLookTimeoutMs, this many times in all before it
// counts as gone (or, never seen, as unknown).
constexpr int kLooksWhileGone = 3;
constexpr int kGoneLookTimeoutMs = 250;

// False, with a line on err (ending with suffix), when the store cannot be
// watched.
bool check_wait(const Status& status, std::ostream& err, const std::string& suffix = "") {
  if (!status.ok()) err << "vorn: cannot wait for the queue to change: " << status.message << suffix << "\n";
  return status.ok();
}

// Waits once; false (with a line on err) when the store cannot be watched.
// A zero timeout starts the watch, or forgets what it saw before, without
// blocking: a caller that watched already (FOLLOW) must not wait here.
bool await_change(QueueClient& store, std::ostream& err, int timeout_ms = kSafetyTimeoutMs,
                  const std::string& suffix = "") {
  return check_wait(store.wait_for_change(timeout_ms), err, suffix);
}

// The same, woken only by what can change where request id is.
bool await_request_change(QueueClient& store, const std::string& id, std::ostream& err,
                          int timeout_ms = kSafetyTimeoutMs, const std::string& suffix = "") {
  return check_wait(store.wait_for_request_change(id, timeout_ms), err, suffix);
}

void warn_if_unserved(QueueClient& store, std::ostream& err) {
  if (!store.is_served()) err << "vorn: no server serves this queue now: waiting for one all the same\n";
}

}  // namespace

std::string not_the_jobs_status(int exit_code) {
  return " (exit status " + std::to_string(exit_code) + " is vorn's own, not the job's)";
}

void warn_if_held(QueueClient& store, std::ostream& err) {
  bool held = false;
  if (store.is_held(&held).ok() && held) {
    err << "vorn: the queue is held: no job starts until vorn RELEASE; waiting all the same\n";
  }
}

int exit_status_of(const HistoryRecord& record, std::string* how) {
  how->clear();
  const std::string signal = " (signal " + std::to_string(record.value) + ")";
  switch (record.outcome) {
    case HistoryOutcome::kExited:
      return record.value;
    case HistoryOutcome::kSignal:
      return kSignalBase + record.value;
    case HistoryOutcome::kSpecial:
      return kExitDone;
    case HistoryOutcome::kCancelled:
      if (record.value != 0) return kSignalBase + record.value;
      *how = "cancelled before it started";
      break;
    case HistoryOutcome::kInterrupted:
      *how = "interrupted: its server stopped while it ran" + (record.value != 0 ? signal : "");
      break;
    case HistoryOutcome::kNotStarted:
      *how = "not run: the command interpreter could not be started";
      break;
    case HistoryOutcome::kNoDirectory:
      *how = "not run: its directory could not be entered";
      break;
    case HistoryOutcome::kUnknown:
      *how = "ran, but how it ended could not be learned";
      break;
    case HistoryOutcome::kUnknownCommand:
      *how = "not run: a special command of no known name";
      break;
    case HistoryOutcome::kWrongVersion:
      *how = "not run: an element of another layout";
      break;
    case HistoryOutcome::kDiscarded:
      *how = "discarded while it was kept aside";
      break;
    case HistoryOutcome::kRefused:
      *how = "not run: a special command from a poster who is no operator";
      break;
    case HistoryOutcome::kDependencyFailed:
      *how = "not run: a request it waited for (AFTEROK) did not exit 0" +
             (record.value != 0 ? std::string(": ") + std::to_string(record.value) : std::string());
      break;
  }
  return kExitNoStatus;
}

int wait_for_request(QueueClient& store, const std::string& id, std::ostream& /*out*/,
                     std::ostream& err) {
  const std::string shown = escape_control_bytes(id);
  const std::string unusable = not_the_jobs_status(kExitSpoolUnusable);
  if (!await_request_change(store, id, err, 0, unusable)) return kExitSpoolUnusable;  // starts watching
  int looks_while_gone = 0;
  bool seen = false;
  for (;;) {
    RequestWhereabouts where;
    const Status status = store.find_request_end(id, &where);
    if (!status.ok()) {
      err << "vorn: cannot look for " << shown << ": " << status.message << unusable << "\n";
      return kExitSpoolUnusable;
    }
    if (where.found == RequestWhereabouts::Found::kNowhere) {
      if (++looks_while_gone == kLooksWhileGone) {
        if (!seen) {
          err << "vorn: " << unknown_request_text(id) << not_the_jobs_status(kExitRefused) << "\n";
          return kExitRefused;
        }
        err << "vorn: " << shown << ": gone from the queue, and the history holds no record of how it ended\n";
        return kExitNoStatus;
      }
      // Its record may be on its way; none coming, the next look is soon.
      if (!await_request_change(store, id, err, kGoneLookTimeoutMs, unusable)) return kExitSpoolUnusable;
      continue;
    }
    if (where.found == RequestWhereabouts::Found::kEnded) {
      std::string how;
      const int exit_status = exit_status_of(where.record, &how);
      if (!how.empty()) err << "vorn: " << shown << ": " << how << "\n";
      return exit_status;
    }
    if (is_kept_aside(where)) {
      err << "vorn: " << describe_whereabouts(store, where, true, false, 0) << "\n";
      return kExitNoStatus;
    }
    if (!seen) warn_if_unserved(store, err);
    // A job that runs ends whatever the hold; one in line waits for RELEASE.
    if (!seen && where.listed.state == RequestState::kWaiting) warn_if_held(store, err);
    seen = true;
    if (!await_request_change(store, id, err, kSafetyTimeoutMs, unusable)) return kExitSpoolUnusable;
  }
}

int wait_for_one_request(QueueClient& store, const ClientRequest& request, std::ostream& out,
                         std::ostream& err) {
  return wait_for_request(store, request.request_id, out, err);
}

int wait_until_drained(QueueClient& store, const ClientRequest& request, std::ostream& /*out*/,
                       std::ostream& err) {
  if (!await_change(store, err, 0)) return kExitSpoolUnusable;  // starts watching
  for (bool first = true;; first = false) {
    // Counting is cheap however many wait; only an empty line needs the
    // listing, for what is taken or runs.
    std::size_t waiting = 0;
    QueueListing listing;
    Status status = store.count_waiting(&waiting);
    if (status.ok() && waiting == 0) status = store.list(&listing);
    if (!status.ok()) {
      err << "vorn: cannot read queue " << request.queue << ": " << status.message << "\n";
      return kExitSpoolUnusable;
    }
    if (waiting == 0 && listing.waiting.empty() && listing.in_hand.empty()) return kExitDone;
    if (first) warn_if_unserved(store, err);
    if (first && waiting > 0) warn_if_held(store, err);
    if (!await_change(store, err)) return kExitSpoolUnusable;
  }
}

}  // namespace vorn::client
