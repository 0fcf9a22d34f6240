#include "server/request_loop.h"

#include <optional>

#include "lib/log.h"
#include "server/end_hook.h"
#include "server/job_history.h"
#include "server/job_poster.h"
#include "server/job_runner.h"
#include "server/presentation.h"
#include "server/queue_calls.h"
#include "server/shut_down.h"
#include "server/special_commands.h"
#include "server/system_calls.h"

namespace vorn::server {

using lib::append_log_line;
using queue::ApiResult;
using queue::HistoryOutcome;
using queue::HistoryRecord;
using queue::JobRequest;
using queue::RequestHandle;
using queue::QueueService;
using queue::is_special_command;
using queue::kErrorInterrupt;
using queue::kJobRequestVersion;

namespace {

constexpr unsigned kEmptyQueuePause = 2;

// Reads one key, or one extended key pair, if any is waiting; every other
// key is swallowed.
bool stop_key_pressed(ServerState& server) {
  ConsoleService& console = server.platform.console;
  if (!console.key_waiting()) return false;
  if (console.read_key() != kKeyExtended) return false;
  return console.read_key() == kScanAltF4;
}

// Takes the next element, waiting for it and for the keyboard at once. A
// key already waiting (one of several typed) is not waited for: an empty
// queue then only passes on to it.
ApiResult read_element(ServerState& server, RequestHandle* request, uint8_t* priority) {
  QueueService& queue = server.platform.queue;
  queue.set_wake_fd(server.platform.console.key_fd());
  const bool key_waiting = server.platform.console.key_waiting();
  ApiResult result = DosReadQueue(queue, request, priority, !key_waiting);
  if (key_waiting && result == kErrorQueueEmpty) result = kQueueWoken;
  // A hold or release while idle shows in the banner at once.
  if (show_queue_notices(server)) show_status_banner(server);
  return result;
}

ServerEnd release_element(ServerState& server) {
  const ApiResult result = DosFreeMem(server.platform.queue, server.current_request);
  server.current_request = {};
  return check_api_result(server, "DosFreeMem", result);
}

// An element of another layout version cannot be read field by field; it is
// reported and released without touching anything beyond its version.
ServerEnd reject_element(ServerState& server) {
  show_line(server, kAttrError,
            "Error in format of queue structure. VORN and VORND not the same version?");
  append_log_line(server.settings.log_name,
                  "ERROR in format of queue structure. VORN and VORND not the same version?");
  server.start_time = server.platform.clock.now();
  HistoryRecord record = current_history_record(server);
  record.outcome = HistoryOutcome::kWrongVersion;
  record_in_history(server, record);
  return release_element(server);
}

// A job its poster may not run is kept aside unrun, with the reason, which
// the queue's notice tells.
ServerEnd set_element_aside(ServerState& server, const std::string& reason) {
  const ApiResult result = server.platform.queue.set_request_aside(server.current_request, reason).result;
  server.current_request = {};
  show_queue_notices(server);
  return check_api_result(server, "SetAside", result);
}

// Does what the request asks, or what is done instead; *job_ended is the
// record of a job run or skipped, for the end hook.
ServerEnd carry_out(ServerState& server, const JobRequest& request, std::optional<HistoryRecord>* job_ended) {
  // Chosen for a special command too: its job log is written as its poster.
  const std::string refusal = choose_job_user(server);
  if (server.platform.queue.end_requested(server.current_request)) {
    *job_ended = skip_cancelled(server, request);
    return kServerGoesOn;
  }
  if (is_special_command(request)) return run_special(server, request);
  if (!refusal.empty()) return set_element_aside(server, refusal);
  return run_job(server, request, job_ended);
}

ServerEnd handle_request(ServerState& server) {
  const JobRequest& request = *server.platform.queue.request(server.current_request);
  server.start_time = server.platform.clock.now();
  std::optional<HistoryRecord> job_ended;
  if (ServerEnd end = carry_out(server, request, &job_ended)) return end;
  if (server.current_request) {
    if (ServerEnd end = release_element(server)) return end;
  }
  if (job_ended) run_end_hook(server, *job_ended);
  if (server.settings.clear_screen != 0) server.platform.console.clear_screen();
  show_status_banner(server);
  return kServerGoesOn;
}

// One pass: a look for the stop key, one take, and the element taken
// handled in full.
ServerEnd serve_one(ServerState& server) {
  Platform& platform = server.platform;
  if (stop_key_pressed(server)) return stop_on_key(server);
  RequestHandle request;
  uint8_t priority = 0;
  const ApiResult result = read_element(server, &request, &priority);
  if (result == kQueueNoticesWaiting || result == kQueueWoken) return kServerGoesOn;
  if (result == kErrorQueueEmpty) {
    platform.console.write("Waiting...\n\r");
    platform.clock.sleep_seconds(kEmptyQueuePause);
    return kServerGoesOn;
  }
  if (result == kErrorInterrupt) return stop_on_signal(server);
  if (ServerEnd end = check_api_result(server, "DosReadQueue", result)) return end;

  server.current_request = request;
  server.element_priority = priority;
  if (platform.queue.request(request)->version != kJobRequestVersion) return reject_element(server);
  return handle_request(server);
}

}  // namespace

ServerEnd serve_requests(ServerState& server) {
  for (;;) {
    if (ServerEnd end = serve_one(server)) return end;
  }
}

}  // namespace vorn::server
