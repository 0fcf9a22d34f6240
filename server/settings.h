// The server's settings, filled from their defaults and then from the
// command line through the option table server_options.
#ifndef VORN_SERVER_SETTINGS_H_
#define VORN_SERVER_SETTINGS_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/options.h"
#include "queue/queue_name.h"

inline constexpr int32_t kLowestDefaultClass = 1;
inline constexpr int32_t kHighestDefaultClass = 4;
inline constexpr int32_t kDefaultOutputKib = 1024;
inline constexpr int32_t kDefaultOutputTotalMib = 256;

struct ServerSettings {
  char log_name[260] = "NUL";  // server log; "NUL" discards its lines
  int32_t clear_screen = 0;    // non-zero: clear the screen after each request
  int32_t clear_keyboard = 0;  // non-zero: discard waiting keys before each job
  int32_t queue_number = 1;    // 1..255 after clamping
  int32_t default_class = 2;   // 1..4 after clamping
  int32_t standby = 0;         // non-zero: wait for a served queue instead of refusing it
  // Each job's output kept by the queue: at most output_kib KiB of it (0
  // keeps none), and at most output_total_mib MiB of all the queue's kept
  // outputs (0: no bound), the oldest going first.
  int32_t output_kib = kDefaultOutputKib;
  int32_t output_total_mib = kDefaultOutputTotalMib;
  char on_end_command[260] = "";  // ONEND: run after each job (end_hook.h); "" none
  int32_t version = 0;         // show the version text and end
  int32_t help = 0;            // show the syntax text and end
  // Arguments that name no option: ignored, as the option rules say, but
  // named in a warning so that a typo never goes unseen.
  std::vector<std::string> ignored_arguments;
};

using ServerOptionTable = std::array<OptionEntry, 23>;

// The server's option table, its targets the fields of settings. Rows before
// the group end are the saved group; the switches after it are not saved.
// REQUIRES: settings outlives the table.
ServerOptionTable server_options(ServerSettings& settings);

// Parses the arguments after the program name into settings, then clamps the
// queue number to 1..255 and the default class to 1..4, and raises negative
// output bounds to 0. Unknown arguments are
// ignored (and listed in ignored_arguments); values that are not numbers
// count as 0 and are clamped. The server
// log's name and the ONEND command are taken whole, not cut like other
// texts: returns "" or, for one too long for its field, why it cannot be used.
std::string read_server_settings(int count, const char* const* arguments, ServerSettings& settings);

#endif  // VORN_SERVER_SETTINGS_H_
