// The server's settings, filled from their defaults and then from the
// command line through the keyword table server_keywords.
#ifndef VORN_SERVER_SETTINGS_H_
#define VORN_SERVER_SETTINGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "lib/keyword_reader.h"
#include "queue/least_uid.h"
#include "queue/queue_name.h"

namespace vorn::server {

inline constexpr int32_t kLowestDefaultClass = 1;
inline constexpr int32_t kHighestDefaultClass = 4;
inline constexpr int32_t kDefaultOutputKib = 1024;
inline constexpr int32_t kDefaultOutputTotalMib = 256;

struct ServerSettings {
  char log_name[260] = "NUL";  // server log; "NUL" discards its lines
  int32_t clear_screen = 0;    // non-zero: clear the screen after each request
  int32_t clear_keyboard = 0;  // non-zero: discard waiting keys before each job
  int32_t queue_number = 1;    // 1..255
  int32_t default_class = 2;   // 1..4
  int32_t standby = 0;         // non-zero: wait for a served queue instead of refusing it
  // Each job's output kept by the queue: at most output_kib KiB of it (0
  // keeps none), and at most output_total_mib MiB of all the queue's kept
  // outputs (0: no bound), the oldest going first.
  int32_t output_kib = kDefaultOutputKib;
  int32_t output_total_mib = kDefaultOutputTotalMib;
  std::string on_end_command;  // ONEND=: run after each job; "" runs nothing
  uid_t least_uid = queue::kDefaultLeastUid;  // from VORND_LEAST_UID (queue/least_uid.h)
  int32_t version = 0;         // /v: show the version text and end
  int32_t help = 0;            // /?: show the syntax text and end
  // --version and --help: the same, followed by this release's own words.
  int32_t release_version = 0;
  int32_t release_help = 0;
  // Arguments that name no keyword and resemble none: ignored, as the
  // system does, but named in a warning so that none goes unseen.
  std::vector<std::string> ignored_arguments;
  // Numbers out of range, held to it as the system does, each named.
  std::vector<std::string> clamped_arguments;
};

// The server's keywords, the system's in its order, then this release's;
// their targets are the fields of settings, the log's name *log_name.
// REQUIRES: settings and *log_name outlive the table.
std::vector<lib::Keyword> server_keywords(ServerSettings& settings, std::string* log_name);

// Reads the arguments after the program name into settings: numbers held to
// their ranges (queue 1..255, class 1..4, output bounds from 0), each
// clamped one listed in clamped_arguments, an argument that names nothing
// and resembles nothing in ignored_arguments. Returns why the server must
// not start, one text per argument, or nothing: an argument one edit from a
// keyword (QEUE=8), a keyword's value that is not a number where one is
// taken (QUEUE=abc) or missing (QUEUE), an unknown --word, and a log name
// too long for log_name. Each would have served another queue, or bound
// nothing, where the operator plainly meant something else. Reads
// VORND_LEAST_UID from the environment too: a value that is not a uid
// (a number 0..4294967294) stops the server as well.
std::vector<std::string> read_server_settings(int count, const char* const* arguments,
                                              ServerSettings& settings);

// What --help shows after the system's syntax text: the keywords this
// release added, how arguments are judged, where the queue is kept and
// where the manual is. Lines end in "\n\r", as the console's do.
std::string release_help_text();

// What --version shows after the system's version text: this release's
// version and build.
std::string release_version_text();

}  // namespace vorn::server

#endif  // VORN_SERVER_SETTINGS_H_
