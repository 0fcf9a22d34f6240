/*
 * Fills ServerSettings from the command line and one environment variable, and words what was
 * wrong with them. server_keywords ties each spelling to the field it sets; read_server_settings
 * reads each argument against that table and sorts the result into refusals, which it returns, or
 * clamped and ignored arguments, which it leaves in the settings. The log name and the least uid
 * are checked after the loop. A caller that gets refusals back must not go on, since the settings
 * may then be partly filled.
 */
#include "server/settings.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/ascii.h"
#include "lib/text_format.h"
#include "queue/backend.h"

namespace vorn::server {

using lib::Keyword;
using lib::KeywordKind;
using lib::KeywordReading;
using lib::escape_control_bytes;
using lib::is_digit;
using lib::read_keyword;
using lib::upper_case;
using queue::choose_store;
using queue::describe_store;
using queue::kHighestQueue;
using queue::kDefaultLeastUid;
using queue::kLeastUidVariable;
using queue::kLowestQueue;
using queue::parse_least_uid;

// The rows point into settings and at log_name, so both must stay in place as long as the table is
// used. Short and long spellings share one target: Q=3 and QUEUE=3 set the same field. Number rows
// also carry the lowest and highest value allowed.
std::vector<Keyword> server_keywords(ServerSettings& settings, std::string* log_name) {
  return {
      {"l", KeywordKind::kText, log_name},
      {"log", KeywordKind::kText, log_name},
      {"c", KeywordKind::kSwitch, &settings.clear_screen},
      {"cls", KeywordKind::kSwitch, &settings.clear_screen},
      {"k", KeywordKind::kSwitch, &settings.clear_keyboard},
      {"ckb", KeywordKind::kSwitch, &settings.clear_keyboard},
      {"q", KeywordKind::kNumber, &settings.queue_number, kLowestQueue, kHighestQueue},
      {"queue", KeywordKind::kNumber, &settings.queue_number, kLowestQueue, kHighestQueue},
      {"p", KeywordKind::kNumber, &settings.default_class, kLowestDefaultClass, kHighestDefaultClass},
      {"prtyc", KeywordKind::kNumber, &settings.default_class, kLowestDefaultClass, kHighestDefaultClass},
      {"standby", KeywordKind::kSwitch, &settings.standby},
      {"outmax", KeywordKind::kNumber, &settings.output_kib, 0, INT32_MAX},
      {"outtotal", KeywordKind::kNumber, &settings.output_total_mib, 0, INT32_MAX},
      {"onend", KeywordKind::kText, &settings.on_end_command},
      {"/v", KeywordKind::kSwitch, &settings.version},
      {"-v", KeywordKind::kSwitch, &settings.version},
      {"ver", KeywordKind::kSwitch, &settings.version},
      {"/?", KeywordKind::kSwitch, &settings.help},
      {"-?", KeywordKind::kSwitch, &settings.help},
      {"--version", KeywordKind::kSwitch, &settings.release_version},
      {"--help", KeywordKind::kSwitch, &settings.release_help},
  };
}

namespace {

constexpr std::size_t kQuotedLength = 60;

std::string quoted(std::string_view argument) {
  // The cut comes before the escaping, so it cannot split an escape sequence; the result may
  // therefore be longer than 60 characters. An argument of 61 bytes shows its first 60 and then
  // the dots.
  std::string text = escape_control_bytes(argument.substr(0, kQuotedLength));
  if (argument.size() > kQuotedLength) text += "...";
  return "\"" + text + "\"";
}

std::string range_of(const Keyword& row) {
  // INT32_MAX as the highest value means no bound worth naming: OUTMAX reads "0 or more", while
  // QUEUE reads "1-255".
  return row.highest == INT32_MAX ? std::to_string(row.lowest) + " or more"
                                  : std::to_string(row.lowest) + "-" + std::to_string(row.highest);
}

std::string value_wanted(const Keyword& row) {
  return row.kind == KeywordKind::kNumber ? "a number (" + range_of(row) + ")" : "a text";
}

// Why the argument read stops the server, or "".
std::string refusal(std::string_view argument, const KeywordReading& reading) {
  using Outcome = KeywordReading::Outcome;
  // Outcomes not listed give no refusal; read_server_settings looks at the clamped and the unknown
  // ones itself.
  switch (reading.outcome) {
    case Outcome::kMisspelt: {
      std::string meant = reading.resembles;
      // The value typed is carried over, so the suggestion for QEUE=8 ends in "=8" and can be
      // typed as shown. Without a value only the keyword is suggested.
      if (reading.argument.has_value) meant += "=" + escape_control_bytes(reading.argument.value);
      return quoted(argument) + " is not an argument of vornd: did you mean " + meant + "?";
    }
    case Outcome::kNotANumber:
      return quoted(argument) + ": " + upper_case(reading.row->name) + " takes " + value_wanted(*reading.row);
    case Outcome::kNoValue:
      return quoted(argument) + ": " + upper_case(reading.row->name) + " takes " + value_wanted(*reading.row) +
             " after '='";
    case Outcome::kUnknown:
      // rfind from position 0 can match only at the start, so this is a test for the prefix. An
      // unknown --word stops the server; an unknown word without the dashes falls through and is
      // merely listed as ignored.
      if (argument.rfind("--", 0) == 0) return quoted(argument) + " is not an argument of vornd (vornd --help lists them)";
      break;
    default:
      break;
  }
  return "";
}

// The log's name is taken whole: cut, it would name another file.
std::string take_log_name(const std::string& log_name, ServerSettings& settings) {
  // A name as long as the array is already too long, because the closing null needs the last byte.
  if (log_name.size() >= sizeof settings.log_name) {
    return "The log file name is " + std::to_string(log_name.size()) + " bytes long; at most " +
           std::to_string(sizeof settings.log_name - 1) + " fit";
  }
  // The one byte more copies the closing null.
  std::memcpy(settings.log_name, log_name.c_str(), log_name.size() + 1);
  return "";
}

std::string take_least_uid(ServerSettings& settings) {
  const char* value = std::getenv(kLeastUidVariable);
  uid_t uid = kDefaultLeastUid;
  // An unset variable leaves the default in uid. A value that does not parse is refused before
  // least_uid is touched, rather than replaced by the default.
  if (value != nullptr && !parse_least_uid(value, &uid)) {
    // The range stops one short of the 32-bit maximum because 4294967295 is uid_t's -1, which
    // system calls take to mean no user.
    return std::string(kLeastUidVariable) + "=" + quoted(value) + " is not a uid (a number 0-4294967294)";
  }
  settings.least_uid = uid;
  return "";
}

}  // namespace

std::vector<std::string> read_server_settings(int count, const char* const* arguments,
                                              ServerSettings& settings) {
  // Starts from the name already set, so without a LOG argument take_log_name copies the same name
  // back.
  std::string log_name = settings.log_name;
  const std::vector<Keyword> table = server_keywords(settings, &log_name);
  std::vector<std::string> refusals;
  // Index 0 is the program's name. The loop goes on after a refusal, so the operator sees every
  // bad argument in one run.
  for (int i = 1; i < count; ++i) {
    const std::string_view argument = arguments[i];
    const KeywordReading reading = read_keyword(argument, table);
    if (std::string refused = refusal(argument, reading); !refused.empty()) {
      refusals.push_back(refused);
    } else if (reading.outcome == KeywordReading::Outcome::kClamped) {
      // The number is read back through the row's target, which by now holds the clamped value:
      // QUEUE=300 gives "QUEUE is 1-255; 255 is used". std::get throws if the target is no int32_t
      // pointer, so number rows must keep that type.
      settings.clamped_arguments.push_back(quoted(argument) + ": " + upper_case(reading.row->name) + " is " +
                                           range_of(*reading.row) + "; " +
                                           std::to_string(*std::get<int32_t*>(reading.row->target)) + " is used");
    } else if (reading.outcome == KeywordReading::Outcome::kUnknown) {
      settings.ignored_arguments.emplace_back(argument);
    }
  }
  // Done even when arguments were refused, so that the refusals are logged to the file named on
  // this command line. A name too long leaves the earlier one in place.
  if (std::string refused = take_log_name(log_name, settings); !refused.empty()) refusals.push_back(refused);
  if (std::string refused = take_least_uid(settings); !refused.empty()) refusals.push_back(refused);
  return refusals;
}

std::string release_help_text() {
  // The defaults are written out in the text, not read from the settings, so a changed default
  // must be changed here too. The store is looked up on each call.
  return "This release also takes:\n\r\n\r"
         "STANDBY  waits while another server serves the queue, then takes it over\n\r"
         "OUTMAX   how much of each job's output is kept, in KiB. Default: 1024\n\r"
         "         (0 keeps none)\n\r"
         "OUTTOTAL how much job output the queue keeps in all, in MiB, the oldest\n\r"
         "         going first. Default: 256 (0: no bound)\n\r"
         "ONEND    a command run after each job, the job's id and end in its\n\r"
         "         environment (VORN_JOB_ID, VORN_JOB_OUTCOME, ...)\n\r"
         "--help   this text; /? and -? show the syntax text alone\n\r"
         "--version the version text with this release's version and build\n\r\n\r"
         "Q, P, L, C and K stand for QUEUE, PRTYC, LOG, CLS and CKB, in any case.\n\r"
         "An argument one edit from a keyword (QEUE=8), a value that is not a\n\r"
         "number where one is taken (QUEUE=abc), or an unknown --word stops the\n\r"
         "server (exit 2); a number out of range is held to it and named.\n\r\n\r"
         "The queue is kept in " + describe_store(choose_store()) +
         "\n\r(VORND_SPOOL: a directory, or a postgresql:// URI for a database)\n\r"
         "Manual: man vornd, man vorn\n\r";
}

std::string release_version_text() {
  // Both macros must expand to string literals, since they are joined to their neighbours at
  // compile time.
  return "vornd for Linux, release " VORN_RELEASE " (" VORN_BUILD ")\n\r";
}

}  // namespace vorn::server
