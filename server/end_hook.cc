#include "server/end_hook.h"

#include <cstring>
#include <string>

#include "lib/log.h"
#include "lib/text_format.h"
#include "server/presentation.h"

namespace vorn::server {

using lib::append_log_line;
using lib::format_text;
using queue::HistoryRecord;
using queue::history_outcome_name;

namespace {

// Why a hook's run counts as failed, or "" when it did not.
std::string hook_failure(const HookOutcome& outcome) {
  if (!outcome.started) return std::string("it could not be started: ") + std::strerror(outcome.error);
  if (outcome.timed_out) return format_text("it ran past %d seconds and was ended", kEndHookLimitSeconds);
  if (outcome.signal != 0) return format_text("signal %d", outcome.signal);
  if (outcome.exit_status != 0) return format_text("exit %d", outcome.exit_status);
  return "";
}

}  // namespace

JobEnvironment end_hook_environment(int32_t queue_number, const HistoryRecord& record) {
  // One entry for each thing a hook may want; a new one (a short id, say)
  // goes here, and into the manual's list.
  return {
      "VORN_QUEUE=" + std::to_string(queue_number),
      "VORN_JOB_ID=" + record.id,
      "VORN_JOB_OUTCOME=" + std::string(history_outcome_name(record.outcome)),
      "VORN_JOB_STATUS=" + std::to_string(record.value),
      "VORN_JOB_SECONDS=" + std::to_string(record.duration),
      "VORN_JOB_COMMAND=" + record.command,
      "VORN_JOB_DIRECTORY=" + record.directory,
      "VORN_JOB_LOG=" + record.log_file,
  };
}

void run_end_hook(ServerState& server, const HistoryRecord& record) {
  const std::string& command = server.settings.on_end_command;
  if (command.empty()) return;
  const HookOutcome outcome = server.platform.hook.run_hook(
      command, end_hook_environment(server.settings.queue_number, record), kEndHookLimitSeconds);
  const std::string failure = hook_failure(outcome);
  if (failure.empty()) return;
  const std::string text = "ONEND command for " + record.id + " failed: " + failure;
  show_bars(server, kAttrError, text);
  append_log_line(server.settings.log_name, "%s", text.c_str());
}

}  // namespace vorn::server
