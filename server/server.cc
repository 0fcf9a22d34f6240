#include "server/server.h"

#include <cstdio>
#include <string>
#include <vector>

#include "lib/log.h"
#include "queue/queue_name.h"
#include "server/presentation.h"
#include "server/queue_calls.h"
#include "server/request_loop.h"
#include "server/server_end.h"
#include "server/server_state.h"
#include "server/settings.h"
#include "server/system_calls.h"

namespace vorn::server {

using lib::append_log_line;
using queue::ApiResult;
using queue::kErrorInterrupt;
using queue::kErrorQueueDuplicate;
using queue::queue_name_for_number;

namespace {

constexpr uint32_t kToneMilliseconds = 200;
constexpr uint32_t kFallingTones[] = {2000, 1000, 500};

// A second server on a served queue would take its requests from under it.
ServerEnd refuse_duplicate_queue(ServerState& server) {
  show_line(server, kAttrError,
            "Error: Queue already exists. Another server already running with same queue #?");
  for (uint32_t frequency : kFallingTones) server.platform.tones.DosBeep(frequency, kToneMilliseconds);
  return kServerFails;
}

ServerEnd create_queue(ServerState& server) {
  const std::string name = queue_name_for_number(static_cast<unsigned>(server.settings.queue_number));
  std::snprintf(server.queue_name, sizeof server.queue_name, "%s", name.c_str());
  server.platform.queue.set_standby(server.settings.standby != 0);
  server.platform.queue.set_output_total(static_cast<uint64_t>(server.settings.output_total_mib) << 20);
  ApiResult result = DosCreateQueue(server.platform.queue, server.queue_name);
  // A store out of reach (a database down) is waited for; what the queue
  // says meanwhile is told as it comes.
  while (result == kQueueNoticesWaiting) {
    show_queue_notices(server);
    result = DosCreateQueue(server.platform.queue, server.queue_name);
  }
  // What the queue found on opening (and why it failed) comes first.
  show_queue_notices(server);
  if (result == kErrorQueueDuplicate) return refuse_duplicate_queue(server);
  // A standby stopped before its queue came free holds nothing to release.
  if (result == kErrorInterrupt) {
    append_log_line(server.settings.log_name, "Stop signal received");
    return kServerEnds;
  }
  return check_api_result(server, "DosCreateQueue", result);
}

// Jobs run in their own directories; the server comes back here after each.
ServerEnd save_home_directory(ServerState& server) {
  return check_api_result(server, "DosQueryCurrentDir",
                          server.platform.directory.current_directory(server.home_directory,
                                                                      sizeof server.home_directory));
}

// A typo would serve another queue, or bound nothing: the server stops.
ServerEnd refuse_arguments(ServerState& server, const std::vector<std::string>& refusals) {
  for (const std::string& refused : refusals) {
    show_bars(server, kAttrError, refused);
    append_log_line(server.settings.log_name, "%s", refused.c_str());
  }
  return kServerFails;
}

// /? and /v show the system's texts alone; --help and --version add this
// release's words after them. Help wins over version.
ServerEnd answer_help_or_version(ServerState& server) {
  const ServerSettings& settings = server.settings;
  if (settings.help != 0 || settings.release_help != 0) {
    show_help(server);
    if (settings.release_help != 0) server.platform.console.write(release_help_text());
    return kServerEnds;
  }
  if (settings.version != 0 || settings.release_version != 0) {
    show_version(server);
    if (settings.release_version != 0) server.platform.console.write(release_version_text());
    return kServerEnds;
  }
  return kServerGoesOn;
}

// What the server took other than it was written is named, never unseen.
void name_arguments_taken_otherwise(ServerState& server) {
  for (const std::string& clamped : server.settings.clamped_arguments) {
    show_bars(server, kAttrError, clamped);
    append_log_line(server.settings.log_name, "%s", clamped.c_str());
  }
  for (const std::string& argument : server.settings.ignored_arguments) {
    show_bars(server, kAttrError, "Unknown argument ignored: \"" + argument + "\"");
    append_log_line(server.settings.log_name, "Unknown argument ignored: \"%s\"", argument.c_str());
  }
}

ServerEnd start_server(ServerState& server, int argc, char** argv) {
  show_title_banner(server);
  const std::vector<std::string> refusals = read_server_settings(argc, argv, server.settings);
  if (!refusals.empty()) return refuse_arguments(server, refusals);
  if (ServerEnd end = answer_help_or_version(server)) return end;
  server.platform.console.clear_screen();
  show_status_banner(server);
  name_arguments_taken_otherwise(server);
  set_priority_class(server, server.settings.default_class);
  if (ServerEnd end = create_queue(server)) return end;
  return save_home_directory(server);
}

}  // namespace

int run_server(int argc, char** argv, Platform& platform, StopQuery stop_requested) {
  ServerState server(platform, stop_requested);
  ServerEnd end = start_server(server, argc, argv);
  if (!end) end = serve_requests(server);
  return *end.exit_code;
}

}  // namespace vorn::server
