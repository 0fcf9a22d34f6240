#include "server/job_runner.h"

#include "lib/log.h"
#include "queue/backend.h"
#include "server/job_history.h"
#include "server/job_output.h"
#include "server/presentation.h"
#include "server/shut_down.h"

namespace {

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
  const char* const logs[] = {server.settings.log_name, request.log_file};
  for (const char* log : logs) {
    append_log_line(log, "QP:%02lu PC:%1.1s C:\"%s\" D:\"%s\" ",
                    static_cast<unsigned long>(server.element_priority), class_name,
                    request.command, request.directory);
  }
}

// Keys typed during the previous run must not reach the next command.
void discard_waiting_keys(ConsoleService& console) {
  while (console.key_waiting()) console.read_key();
}

// A stop of the whole service (a system shutdown, say) signals the job as
// well as the server. Such a job did not finish and must not be logged as
// done; the element stays held, so closing the queue keeps it aside.
[[noreturn]] void stop_interrupted(ServerState& server, const JobRequest& request, int signal) {
  const char* const logs[] = {server.settings.log_name, request.log_file};
  for (const char* log : logs) {
    append_log_line(log, "INTERRUPTED by signal %d as the server stopped", signal);
  }
  HistoryRecord record = current_history_record(server);
  record.outcome = HistoryOutcome::kInterrupted;
  record.value = signal;
  record_in_history(server, record);
  stop_on_signal(server);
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
void refuse_without_directory(ServerState& server, const JobRequest& request, ApiResult result) {
  const char* const logs[] = {server.settings.log_name, request.log_file};
  for (const char* log : logs) {
    append_log_line(log, "NOT RUN: its directory cannot be entered (code %lu)",
                    static_cast<unsigned long>(result));
  }
  HistoryRecord record = current_history_record(server);
  record.outcome = HistoryOutcome::kNoDirectory;
  record.value = static_cast<int>(result);
  record_in_history(server, record);
}

// A job ended because a poster cancelled it: the console and both logs say
// so, before the DONE lines.
void tell_ended_on_request(ServerState& server, const JobRequest& request, const JobOutcome& outcome) {
  const std::string text = outcome.signal != 0
                               ? format_text("CANCELLED: ended on request by signal %d", outcome.signal)
                               : format_text("CANCELLED: ended on request, exit status %d", outcome.exit_status);
  show_line(server, kAttrError, text);
  const char* const logs[] = {server.settings.log_name, request.log_file};
  for (const char* log : logs) append_log_line(log, "%s", text.c_str());
}

}  // namespace

void skip_cancelled(ServerState& server, const JobRequest& request) {
  show_bars(server, kAttrError, format_text("CANCELLED before it started: \"%s\"", request.command));
  const char* const logs[] = {server.settings.log_name, request.log_file};
  for (const char* log : logs) {
    append_log_line(log, "CANCELLED before it started: C:\"%s\" D:\"%s\"", request.command, request.directory);
  }
  HistoryRecord record = current_history_record(server);
  record.outcome = HistoryOutcome::kCancelled;
  record.value = 0;
  record_in_history(server, record);
}

void run_job(ServerState& server, const JobRequest& request) {
  const char* class_name = priority_class_name(request.priority_class);
  announce_job(server, request, class_name);
  log_job_start(server, request, class_name);
  check_api_result(server, "MarkStarted", server.platform.queue.mark_started(server.current_request));

  const ApiResult entered = change_directory(server, request.directory);
  if (entered != kNoError) {
    refuse_without_directory(server, request, entered);
    return;
  }
  if (server.settings.clear_keyboard != 0) discard_waiting_keys(server.platform.console);
  const int32_t class_before = server.platform.priority.current_class();
  set_priority_class(server, request.priority_class);
  // Complete once it goes: after the history record, which a reader that
  // saw the output end may look for next.
  JobOutputKeeper output(server);
  const JobOutcome outcome = run_command(server, request.command, output);
  if (request.priority_class != 0) return_to_server_class(server, class_before);
  change_directory(server, server.home_directory);
  if (outcome.signal != 0 && server.stop_requested()) stop_interrupted(server, request, outcome.signal);
  if (outcome.ended_on_request) tell_ended_on_request(server, request, outcome);

  // Each log gets the time read at its own line, as a reader of either
  // log alone would expect.
  append_log_line(server.settings.log_name, "DONE in %lu seconds", seconds_since_start(server));
  append_log_line(request.log_file, "DONE in %lu seconds", seconds_since_start(server));

  HistoryRecord record = current_history_record(server);
  set_job_outcome(outcome, &record);
  record_in_history(server, record);
}

ApiResult change_directory(ServerState& server, const char* path) {
  const ApiResult result = server.platform.directory.change_directory(path);
  if (result == kNoError) return kNoError;
  show_line(server, kAttrError, "ChDir error");
  append_log_line(server.settings.log_name, "ChDir error");
  return result;
}

// The command service hands the terminal to the job and takes it back. The
// queue learns the job's group, so that a server after this one, should it
// die, ends the job before it starts another; failing that costs only that.
// A job learns which queue and request it is, for its own logs and files.
// What it writes goes to output as it comes. A cancel of the request ends
// the job (JobWatch).
JobOutcome run_command(ServerState& server, const char* text, JobOutputKeeper& output) {
  JobEnvironment environment = {
      "VORN_QUEUE=" + std::to_string(server.settings.queue_number),
      "VORN_JOB_ID=" + server.platform.queue.element_id(server.current_request)};
  for (std::string& entry : store_environment_for_jobs()) environment.push_back(std::move(entry));
  JobWatch watch;
  watch.started = [&server](int process_group) {
    server.platform.queue.record_job_process(server.current_request, process_group);
  };
  watch.output = [&output](std::string_view bytes) { output.keep(bytes); };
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
  return server.platform.command.run_command(text, environment, watch);
}
