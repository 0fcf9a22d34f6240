#include "client/output.h"

#include <ostream>

#include "client/exit_codes.h"
#include "client/waiting.h"
#include "lib/text_format.h"

namespace vorn::client {

using lib::escape_control_bytes;
using queue::OutputReading;
using queue::OutputResult;
using queue::QueueClient;
using queue::RequestState;
using queue::RequestWhereabouts;
using queue::Status;
using queue::kOutputReadLimit;

namespace {

enum class Found {
  kOutput,      // reading holds what there is
  kNotStarted,  // it waits in line: no output yet
  kNothingYet,  // it is in the server's hands and has written nothing yet
  kNone,        // the queue keeps no output of it, and none will come
  kFailed,
};

Found find_output(QueueClient& store, const std::string& id, uint64_t offset, OutputReading* reading,
                  Status* status) {
  // It may end between the read and the look for it: a second read tells.
  for (int look = 0; look < 2; ++look) {
    const OutputResult result = store.read_output(id, offset, reading, status);
    if (result == OutputResult::kRead) return Found::kOutput;
    if (result == OutputResult::kFailed) return Found::kFailed;
    RequestWhereabouts where;
    *status = store.find_request_end(id, &where);
    if (!status->ok()) return Found::kFailed;
    if (where.found != RequestWhereabouts::Found::kInQueue) continue;
    const RequestState state = where.listed.state;
    if (state == RequestState::kWaiting) return Found::kNotStarted;
    if (state == RequestState::kTaken || state == RequestState::kRunning) return Found::kNothingYet;
  }
  return Found::kNone;
}

int read_failure(const ClientRequest& request, const Status& status, std::ostream& err) {
  err << "vorn: cannot read the output of " << escape_control_bytes(request.request_id) << " in queue "
      << request.queue << ": " << status.message
      << (request.action == ClientAction::kFollow ? not_the_jobs_status(failure_exit_code(status)) : "") << "\n";
  return failure_exit_code(status);
}

int no_output(const ClientRequest& request, std::ostream& err) {
  err << "vorn: queue " << request.queue << " keeps no output of " << escape_control_bytes(request.request_id)
      << " (an id vorn LIST or HISTORY shows; the oldest outputs go, see vornd OUTTOTAL)\n";
  return kExitRefused;
}

void tell_lost(const ClientRequest& request, std::ostream& err) {
  err << "vorn: the server could not keep all the output of " << escape_control_bytes(request.request_id)
      << " (a full disk or a write error: its log says which): what is shown is only part of it\n";
}

void write_bytes(std::ostream& out, const std::string& bytes) {
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
}

// Writes what is kept from *offset on, a read's worth at a time, until the
// end of what is kept now; *reading is the last read.
Status write_kept(QueueClient& store, const std::string& id, std::ostream& out, uint64_t* offset,
                  OutputReading* reading) {
  for (;;) {
    write_bytes(out, reading->bytes);
    *offset += reading->bytes.size();
    if (reading->bytes.size() < kOutputReadLimit) return {};
    Status status;
    const OutputResult result = store.read_output(id, *offset, reading, &status);
    if (result == OutputResult::kFailed) return status;
    // Dropped meanwhile (the queue's bound): what was written stands.
    if (result == OutputResult::kNone) return {};
  }
}

}  // namespace

int show_output(QueueClient& store, const ClientRequest& request, std::ostream& out, std::ostream& err) {
  OutputReading reading;
  Status status;
  uint64_t offset = 0;
  switch (find_output(store, request.request_id, 0, &reading, &status)) {
    case Found::kOutput:
      status = write_kept(store, request.request_id, out, &offset, &reading);
      if (!status.ok()) break;
      if (!reading.lost) return kExitDone;
      tell_lost(request, err);
      return kExitOutputLost;
    case Found::kNothingYet:
      return kExitDone;
    case Found::kNotStarted:
      err << "vorn: " << escape_control_bytes(request.request_id)
          << " waits in line: it has no output yet (vorn FOLLOW= waits for it)\n";
      return kExitRefused;
    case Found::kNone:
      return no_output(request, err);
    case Found::kFailed:
      break;
  }
  return read_failure(request, status, err);
}

int follow_output(QueueClient& store, const ClientRequest& request, std::ostream& out, std::ostream& err) {
  const std::string& id = request.request_id;
  uint64_t offset = 0;
  for (bool first = true;; first = false) {
    OutputReading reading;
    Status status;
    const Found found = find_output(store, id, offset, &reading, &status);
    if (found == Found::kFailed) return read_failure(request, status, err);
    // Ended with no output kept (cancelled in line, say), or unknown: it ends
    // as a wait for it does.
    if (found == Found::kNone) break;
    if (first && found == Found::kNotStarted) warn_if_held(store, err);
    if (found == Found::kOutput) {
      status = write_kept(store, id, out, &offset, &reading);
      if (!status.ok()) return read_failure(request, status, err);
      if (reading.lost) tell_lost(request, err);
      if (reading.complete) break;
    }
    // In line, its output has not begun: its start, or its end without one,
    // is a change of the request.
    status = found == Found::kNotStarted ? store.wait_for_request_change(id, -1) : store.wait_for_output(id);
    if (!status.ok()) return read_failure(request, status, err);
  }
  return wait_for_request(store, id, out, err);
}

}  // namespace vorn::client
