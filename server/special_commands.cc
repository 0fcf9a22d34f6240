#include "server/special_commands.h"

#include "lib/log.h"
#include "lib/ascii.h"
#include "server/job_history.h"
#include "server/job_poster.h"
#include "server/presentation.h"
#include "server/shut_down.h"

namespace vorn::server {

using lib::append_log_line;
using lib::format_log_time;
using lib::format_text;
using lib::names_equal_ignoring_case;
using queue::HistoryOutcome;
using queue::HistoryRecord;
using queue::JobRequest;

namespace {

constexpr int32_t kBeepClass = 3;
constexpr uint32_t kToneMilliseconds = 200;
constexpr uint32_t kRisingTones[] = {2000, 2500, 3000};
constexpr int kBeepSignals = 3;

void announce_special(ServerState& server, const JobRequest& request, const char* name) {
  show_line(server, kAttrRequest,
            format_text("TIME: %s   QUEUE PRIORITY: %lu", format_log_time(server.start_time),
                        static_cast<unsigned long>(server.element_priority)));
  show_line(server, kAttrRequest, format_text("Special cmd: \"%s\"", request.command));
  append_log_line(server.settings.log_name, "P:%02lu Special cmd: \"%s\" ",
                  static_cast<unsigned long>(server.element_priority), name);
}

// The tones are played time-critical so they come out evenly; neither class
// change is worth a word to the operator.
void beep(ServerState& server) {
  PriorityService& priority = server.platform.priority;
  priority.DosSetPriority(kPriorityScopeProcess, kBeepClass, 0, 0);
  for (int signal = 0; signal < kBeepSignals; ++signal) {
    for (uint32_t frequency : kRisingTones) server.platform.tones.DosBeep(frequency, kToneMilliseconds);
  }
  priority.DosSetPriority(kPriorityScopeProcess, static_cast<uint32_t>(server.settings.default_class),
                          0, 0);
}

void record_special(ServerState& server, HistoryOutcome outcome) {
  HistoryRecord record = current_history_record(server);
  record.outcome = outcome;
  record_in_history(server, record);
}

// Stopping, beeping at or clearing a team's server is its operators' to
// do: anyone else's is told of and recorded, not carried out.
void refuse_special(ServerState& server, const JobRequest& request) {
  const std::string text = format_text("Special cmd \"%s\" refused: its poster, %s, is no operator",
                                       request.command, describe(server.poster).c_str());
  show_bars(server, kAttrError, text);
  log_to_both(server, request, text);
  record_special(server, HistoryOutcome::kRefused);
}

}  // namespace

ServerEnd run_special(ServerState& server, const JobRequest& request) {
  if (!server.poster.is_operator) {
    refuse_special(server, request);
    return kServerGoesOn;
  }
  const char* name = request.command + 2;
  if (names_equal_ignoring_case(name, "STOP")) {
    // On the console too: a STOP left in the queue ends the next server as
    // soon as it starts, which must not look like a server that died.
    show_line(server, kAttrBanner, "STOP command received");
    append_log_line(server.settings.log_name, "STOP command received");
    record_special(server, HistoryOutcome::kSpecial);
    return shut_down(server);
  }
  announce_special(server, request, name);
  if (names_equal_ignoring_case(name, "BEEP")) {
    beep(server);
  } else if (names_equal_ignoring_case(name, "CLS")) {
    server.platform.console.clear_screen();
  } else if (!names_equal_ignoring_case(name, "NOP")) {
    show_line(server, kAttrError, "Unknown special command");
    record_special(server, HistoryOutcome::kUnknownCommand);
    return kServerGoesOn;
  }
  record_special(server, HistoryOutcome::kSpecial);
  return kServerGoesOn;
}

}  // namespace vorn::server
