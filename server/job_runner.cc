#include "server/job_runner.h"

#include "lib/log.h"
#include "queue/backend.h"
#include "server/job_history.h"
#include "server/job_output.h"
#include "server/job_poster.h"
#include "server/presentation.h"
#include "server/shut_down.h"
#include "server/system_calls.h"

namespace vorn::server {

using lib::append_log_line;
using lib::format_log_time;
using lib::format_text;
using queue::ApiResult;
using queue::HistoryOutcome;
using queue::HistoryRecord;
using queue::JobRequest;
using queue::kErrorAccessDenied;
using queue::kNoError;
using queue::store_environment_for_jobs;

namespace {

constexpr int32_t kRegularClass = 2;

void announce_job(ServerState& server, const JobRequest& request, const char* class_name) {
  show_line(server, kAttrRequest,
            format_text("TIME: %s   QUEUE PRIORITY: %lu   CPU PRIORITY: %s",
                        format_log_time(server.start_time),
                        static_cast<unsigned long>(server.element_priority), class_name));
  // A long one goes on further bars, so the end of a command is never hidden.
  show_bars(server, kAttrRequest, format_text("CMD:  \"%s\"", request.command));
  show_bars(server, kAttrRequest, format_text("DIR:  \"%s\"", request.directory));
}

void log_job_start(ServerState& server, const JobRequest& request, const char* class_name) {
  log_to_both(server, request,
              format_text("QP:%02lu PC:%1.1s C:\"%s\" D:\"%s\" ", static_cast<unsigned long>(server.element_priority),
                          class_name, request.command, request.directory));
}

// Keys typed during the previous run must not reach the next command.
void discard_waiting_keys(ConsoleService& console) {
  while (console.key_waiting()) console.read_key();
}

// A stop of the whole service (a system shutdown, say) signals the job as
// well as the server. Such a job did not finish and must not be logged as
// done; the element stays held, so closing the queue keeps it aside. Its
// output is complete before that close, which lets the request go.
ServerEnd stop_interrupted(ServerState& server, const JobRequest& request, int signal, JobOutputKeeper& output) {
  log_to_both(server, request, format_text("INTERRUPTED by signal %d as the server stopped", signal));
  HistoryRecord record = current_history_record(server);
  record.outcome = HistoryOutcome::kInterrupted;
  record.value = signal;
  record_in_history(server, record);
  output.complete();
  return stop_on_signal(server);
}

// The default class again after a job with a class of its own. A server
// that may not take its default (an unprivileged one with PRTYC=3, say) goes
// back to the class it had before the job, so no job's class outlives it.
void return_to_server_class(ServerState& server, int32_t class_before) {
  if (set_priority_class(server, server.settings.default_class) != kNoError) {
    server.platform.priority.restore_class(class_before);
  }
}

// A job runs only where its poster meant it to: run anywhere else, a
// "rm -rf *" posted for a directory since removed would run in the server's
// home. Both logs and the history say that it was not run, and why.
HistoryRecord refuse_without_directory(ServerState& server, const JobRequest& request, ApiResult result) {
  log_to_both(server, request,
              format_text("NOT RUN: its directory cannot be entered (code %lu)", static_cast<unsigned long>(result)));
  HistoryRecord record = current_history_record(server);
  record.outcome = HistoryOutcome::kNoDirectory;
  record.value = static_cast<int>(result);
  record_in_history(server, record);
  return record;
}

// A job ended because a poster cancelled it: the console and both logs say
// so, before the DONE lines.
void tell_ended_on_request(ServerState& server, const JobRequest& request, const JobOutcome& outcome) {
  const std::string text = outcome.signal != 0
                               ? format_text("CANCELLED: ended on request by signal %d", outcome.signal)
                               : format_text("CANCELLED: ended on request, exit status %d", outcome.exit_status);
  show_line(server, kAttrError, text);
  log_to_both(server, request, text);
}

// How a job ended, after the system's "DONE in N seconds": nothing for an
// exit with 0, so that line stays as it was; else the end, in the
// history's words.
std::string end_of_job(const HistoryRecord& record) {
  switch (record.outcome) {
    case HistoryOutcome::kExited:
      return record.value == 0 ? "" : format_text(", exit %d", record.value);
    case HistoryOutcome::kSignal:
      return format_text(", signal %d", record.value);
    case HistoryOutcome::kCancelled:
      return ", cancelled";
    case HistoryOutcome::kNotStarted:
      return ", not started";
    default:
      return ", end unknown";
  }
}

// Each log gets the time read at its own line, as a reader of either log
// alone would expect. A job that failed says so on the console as well;
// one cancelled has said so already.
void tell_job_done(ServerState& server, const JobRequest& request, const JobOutcome& outcome) {
  HistoryRecord ended;
  set_job_outcome(outcome, &ended);
  const std::string end = end_of_job(ended);
  const auto done = [&server, &end] { return format_text("DONE in %lu seconds", seconds_since_start(server)) + end; };
  const std::string server_line = done();
  append_log_line(server.settings.log_name, "%s", server_line.c_str());
  append_job_log(server, request, done());
  if (!end.empty() && !outcome.ended_on_request) show_line(server, kAttrError, server_line);
}

// The classes above REGULAR take the machine from everyone else: an
// operator's alone. Anyone else's job runs at REGULAR, and says so.
int32_t class_for_poster(ServerState& server, const JobRequest& request) {
  if (request.priority_class <= kRegularClass || server.poster.is_operator) return request.priority_class;
  const std::string text = format_text("CPU PRIORITY %s is for operators: the job runs at %s",
                                       priority_class_name(request.priority_class),
                                       priority_class_name(kRegularClass));
  show_line(server, kAttrError, text);
  log_to_both(server, request, text);
  return kRegularClass;
}

// With the poster's rights: a directory its poster may not enter is not
// entered for it. Rights that cannot be taken enter nothing.
ApiResult enter_job_directory(ServerState& server, const char* path) {
  const PosterRights rights(server);
  if (rights.taken()) return change_directory(server, path);
  show_line(server, kAttrError, "ChDir error");
  append_log_line(server.settings.log_name, "ChDir error: the poster's rights cannot be taken");
  return kErrorAccessDenied;
}

// The poster's own account in the job's environment, as a login gives it.
void add_user_environment(const JobUser& user, JobEnvironment* environment) {
  environment->push_back("HOME=" + user.home);
  environment->push_back("USER=" + user.name);
  environment->push_back("LOGNAME=" + user.name);
  environment->push_back("SHELL=" + user.shell);
}

}  // namespace

HistoryRecord skip_cancelled(ServerState& server, const JobRequest& request) {
  show_bars(server, kAttrError, format_text("CANCELLED before it started: \"%s\"", request.command));
  log_to_both(server, request,
              format_text("CANCELLED before it started: C:\"%s\" D:\"%s\"", request.command, request.directory));
  HistoryRecord record = current_history_record(server);
  record.outcome = HistoryOutcome::kCancelled;
  record.value = 0;
  record_in_history(server, record);
  return record;
}

ServerEnd run_job(ServerState& server, const JobRequest& request, std::optional<HistoryRecord>* ended) {
  const int32_t job_class = class_for_poster(server, request);
  const char* class_name = priority_class_name(job_class);
  announce_job(server, request, class_name);
  log_job_start(server, request, class_name);
  const ApiResult marked = server.platform.queue.start(server.current_request).result;
  if (ServerEnd end = check_api_result(server, "MarkStarted", marked)) return end;

  const ApiResult entered = enter_job_directory(server, request.directory);
  if (entered != kNoError) {
    *ended = refuse_without_directory(server, request, entered);
    return kServerGoesOn;
  }
  if (server.settings.clear_keyboard != 0) discard_waiting_keys(server.platform.console);
  const int32_t class_before = server.platform.priority.current_class();
  // A class refused leaves the job at the one in force, which the history
  // then records.
  const bool class_taken = set_priority_class(server, job_class) == kNoError;
  // Whole before the history record, complete once it goes: after the
  // record, which a reader that saw the output end may look for next.
  JobOutputKeeper output(server);
  JobOutcome outcome;
  if (ServerEnd end = run_command(server, request.command, output, &outcome)) return end;
  output.add_tail();
  if (job_class != 0) return_to_server_class(server, class_before);
  change_directory(server, server.home_directory);
  if (outcome.signal != 0 && server.stop_requested()) return stop_interrupted(server, request, outcome.signal, output);
  if (outcome.ended_on_request) tell_ended_on_request(server, request, outcome);

  tell_job_done(server, request, outcome);
  HistoryRecord record = current_history_record(server);
  record.priority_class = class_taken ? job_class : class_before;
  set_job_outcome(outcome, &record);
  record_in_history(server, record);
  *ended = record;
  return kServerGoesOn;
}

ApiResult change_directory(ServerState& server, const char* path) {
  const ApiResult result = server.platform.directory.change_directory(path);
  if (result == kNoError) return kNoError;
  show_line(server, kAttrError, "ChDir error");
  append_log_line(server.settings.log_name, "ChDir error");
  return result;
}

// The command service hands the terminal to the job and takes it back. The
// queue learns the job's group before its command runs, so that a server
// after this one, should it die, knows the job started and ends it before
// it starts another; failing that, the job does not run.
// A job learns which queue and request it is, for its own logs and files.
// What it writes goes to output as it comes. A cancel of the request ends
// the job (JobWatch).
ServerEnd run_command(ServerState& server, const char* text, JobOutputKeeper& output, JobOutcome* outcome) {
  JobEnvironment environment = {
      "VORN_QUEUE=" + std::to_string(server.settings.queue_number),
      "VORN_JOB_ID=" + server.platform.queue.request_id(server.current_request)};
  for (std::string& entry : store_environment_for_jobs()) environment.push_back(std::move(entry));
  if (server.job_user) add_user_environment(*server.job_user, &environment);
  JobWatch watch;
  ApiResult recorded = kNoError;
  watch.started = [&server, &recorded](int process_group) {
    recorded = server.platform.queue.record_job_process(server.current_request, process_group).result;
    return recorded == kNoError;
  };
  watch.running = [&server] { server.platform.queue.job_running(server.current_request); };
  watch.output = [&output, &server](std::string_view bytes) {
    output.keep(bytes);
    server.platform.console.note_job_output(bytes);
  };
  // A poster's cancel reaches the job through the queue, wherever it runs.
  watch.end_fd = server.platform.queue.end_watch_fd();
  // What the queue found while it looked (its connection lost, say) is told
  // at once, not after the job.
  watch.end_requested = [&server] {
    const bool asked = server.platform.queue.end_requested(server.current_request);
    show_queue_notices(server);
    return asked;
  };
  watch.end_check_ms = [&server] { return server.platform.queue.end_check_ms(server.current_request); };
  const JobUser* user = server.job_user ? &*server.job_user : nullptr;
  *outcome = server.platform.command.run_command(text, environment, watch, user);
  // A start the queue could not record ran nothing: a failure of the queue.
  return check_api_result(server, "MarkStarted", recorded);
}

}  // namespace vorn::server
