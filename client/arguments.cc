#include "client/arguments.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>
#include <system_error>

#include "client/at_time.h"
#include "client/commands.h"
#include "client/spelling.h"
#include "lib/ascii.h"
#include "lib/keyword_reader.h"
#include "lib/text_format.h"
#include "queue/request_conditions.h"

namespace vorn::client {

using lib::Keyword;
using lib::KeywordArgument;
using lib::KeywordKind;
using lib::KeywordReading;
using lib::escape_control_bytes;
using lib::is_decimal;
using lib::is_keyword;
using lib::is_white_space;
using lib::names_equal_ignoring_case;
using lib::read_keyword;
using lib::split_keyword_argument;
using lib::upper_case;
using queue::JobRequest;
using queue::calendar_seconds_now;
using queue::is_drive_form;
using queue::is_request_id_text;
using queue::kHighestQueue;
using queue::kJobRequestVersion;
using queue::kLowestQueue;

namespace {

constexpr std::size_t kCommandRoom = sizeof(JobRequest::command) - 1;
constexpr std::size_t kDirectoryRoom = sizeof(JobRequest::directory) - 1;
constexpr std::size_t kLogRoom = sizeof(JobRequest::log_file) - 1;

constexpr std::string_view kEndOfKeywords = "--";

// The keywords before the command line, one row each; aliases are further
// rows. Their targets are the request's own fields.
struct ClientOptions {
  int32_t help = 0;
  int32_t version = 0;
  bool priority_given = false;  // MOVE= takes its new priority from PRTY
  std::string after;     // AFTER=, read into the request once the action is known
  std::string after_ok;  // AFTEROK=
  std::string at;        // AT=
  const Keyword* unvalued = nullptr;  // the first word: a keyword without its '='
  std::vector<Keyword> table;

  explicit ClientOptions(ClientRequest* request)
      : table{
            {"QUEUE", KeywordKind::kNumber, &request->queue, kLowestQueue, kHighestQueue},
            {"PRTY", KeywordKind::kNumber, &request->priority, 0, kHighestElementPriority},
            {"PRTYC", KeywordKind::kNumber, &request->priority_class, 0, kHighestPriorityClass},
            {"DIR", KeywordKind::kText, &request->directory},
            {"LOG", KeywordKind::kText, &request->log_file},
            {"AFTER", KeywordKind::kText, &after},
            {"AFTEROK", KeywordKind::kText, &after_ok},
            {"AT", KeywordKind::kText, &at},
            {"/v", KeywordKind::kSwitch, &version},
            {"-v", KeywordKind::kSwitch, &version},
            {"--version", KeywordKind::kSwitch, &version},
            {"/?", KeywordKind::kSwitch, &help},
            {"-?", KeywordKind::kSwitch, &help},
            {"--help", KeywordKind::kSwitch, &help},
        } {}
  ClientOptions(const ClientOptions&) = delete;
  ClientOptions& operator=(const ClientOptions&) = delete;
};

bool is_blank(std::string_view text) { return std::all_of(text.begin(), text.end(), is_white_space); }

// The server runs elsewhere, so a relative name must be fixed to here. A
// drive form "X:..." is the server's to map and stays as it is.
std::string made_absolute(const std::string& path, const std::string& current_directory) {
  if (path[0] == '/' || is_drive_form(path)) return path;
  return current_directory + "/" + path;
}

std::string too_long(const char* what, std::size_t length, std::size_t room) {
  return what + std::string(" is ") + std::to_string(length) + " bytes long; at most " +
         std::to_string(room) + " fit in a request";
}

// Why an option read refuses the line, or "": vorn never clamps what a user
// typed, and an empty DIR= or LOG= names nothing.
std::string option_problem(const KeywordReading& reading) {
  const std::string keyword = upper_case(reading.row->name);
  const std::string typed(reading.argument.value);
  switch (reading.outcome) {
    case KeywordReading::Outcome::kNotANumber:
      return keyword + " takes a number, not \"" + escape_control_bytes(typed) + "\"";
    case KeywordReading::Outcome::kClamped:
      return keyword + " must be from " + std::to_string(reading.row->lowest) + " to " +
             std::to_string(reading.row->highest) + ", not " + escape_control_bytes(typed);
    default:
      break;
  }
  if (reading.row->kind == KeywordKind::kText && typed.empty()) return keyword + "= needs a name after the '='";
  return "";
}

// Reads the leading options and returns the first refusal; *first_word
// gets the index of the first argument that is none (a keyword that takes a
// value but has no '=' is none: "dir" alone begins a command line).
std::string read_options(const std::vector<std::string>& arguments, ClientOptions& options,
                         std::size_t* first_word) {
  std::string problem;  // the first; /? and /v after it still win
  for (*first_word = 0; *first_word < arguments.size(); ++*first_word) {
    const std::string& text = arguments[*first_word];
    if (text == kEndOfKeywords) break;
    const KeywordReading reading = read_keyword(text, options.table);
    if (reading.outcome == KeywordReading::Outcome::kNoValue) options.unvalued = reading.row;
    if (reading.row == nullptr || reading.outcome == KeywordReading::Outcome::kNoValue) break;
    if (reading.row->name == std::string_view("PRTY")) options.priority_given = true;
    if (problem.empty()) problem = option_problem(reading);
  }
  return problem;
}

// A count of history records: digits (any number of them: more than are
// kept means all) or ALL.
bool read_history_count(std::string_view word, std::size_t* count) {
  if (is_keyword(word, "ALL")) {
    *count = SIZE_MAX;
    return true;
  }
  if (!is_decimal(word)) return false;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), *count);
  if (error == std::errc::result_out_of_range) *count = SIZE_MAX;
  return end == word.data() + word.size();
}

// The words after LIST or HISTORY: JSON, and for HISTORY a count; each once,
// in either order.
std::string read_report_words(const std::vector<std::string>& words, bool takes_count,
                              ClientRequest* request) {
  bool counted = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!request->json && is_keyword(word, "JSON")) {
      request->json = true;
    } else if (takes_count && !counted && read_history_count(word, &request->history_count)) {
      counted = true;
      if (request->history_count == 0) return "HISTORY shows at least 1 request, or ALL";
    } else {
      return upper_case(words[0]) + (takes_count ? " takes a count or ALL, and JSON" : " takes only JSON") +
             " after it, not \"" + escape_control_bytes(word) + "\"";
    }
  }
  return "";
}

// A refusal quotes at most this much of what was typed.
constexpr std::size_t kQuotedIdLength = 40;

std::string not_an_id(const char* keyword, std::string_view typed) {
  std::string quoted = escape_control_bytes(typed.substr(0, kQuotedIdLength));
  if (typed.size() > kQuotedIdLength) quoted += "...";
  return std::string(keyword) + "= takes a request id as vorn printed it (vorn LIST shows them), not \"" +
         quoted + "\"";
}

// AFTER=id[,id...]: each id as typed, resolved once the queue is open.
std::string read_after(const std::string& text, bool after_ok, ClientRequest* request) {
  const char* const keyword = after_ok ? "AFTEROK" : "AFTER";
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    const std::string id = text.substr(start, end - start);
    if (!is_request_id_text(id)) return not_an_id(keyword, id);
    request->after.push_back(id);
    start = end + 1;
  }
  request->after_ok = after_ok;
  return "";
}

std::string read_at(const std::string& text, ClientRequest* request) {
  request->at = read_at_time(text, calendar_seconds_now());
  if (request->at > 0) return "";
  std::string quoted = escape_control_bytes(std::string_view(text).substr(0, kQuotedIdLength));
  if (text.size() > kQuotedIdLength) quoted += "...";
  return "AT= takes a time of this zone: HH:MM (the next one), YYYY-MM-DD, \"YYYY-MM-DD HH:MM[:SS]\" or +minutes "
         "(up to early 2038), not \"" + quoted + "\"";
}

// AFTER= or AFTEROK= (one of them), and AT=, for a post.
std::string read_conditions(const ClientOptions& options, ClientRequest* request) {
  if (options.after.empty() && options.after_ok.empty() && options.at.empty()) return "";
  if (request->action != ClientAction::kPost) return "AFTER=, AFTEROK= and AT= go with a command line to post";
  if (!options.at.empty()) {
    if (const std::string problem = read_at(options.at, request); !problem.empty()) return problem;
  }
  if (options.after.empty() && options.after_ok.empty()) return "";
  if (!options.after.empty() && !options.after_ok.empty()) return "give AFTER= or AFTEROK=, not both";
  const bool after_ok = !options.after_ok.empty();
  return read_after(after_ok ? options.after_ok : options.after, after_ok, request);
}

std::string read_command_line(const std::vector<std::string>& words, ClientRequest* request) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) request->command += ' ';
    request->command += words[i];
  }
  if (is_blank(request->command)) return "nothing to post: the command line is empty";
  if (request->command.size() > kCommandRoom) {
    return too_long("the command line", request->command.size(), kCommandRoom);
  }
  return "";
}

// A typo of a keyword would otherwise run as a command of that name.
std::string misspelling(const std::string& first) {
  const std::string keyword = misspelt_keyword(first, names_a_command);
  if (keyword.empty()) return "";
  const std::string shown = escape_control_bytes(first);
  std::string text = "\"" + shown;
  text += "\" is not a keyword of vorn: did you mean " + keyword;
  text += "? (vorn -- " + shown + " ... posts it as a command line)";
  return text;
}

constexpr const char* kOneWaiting = "a waiting request (vorn LIST shows them)";
constexpr const char* kAnyOne = "a request (vorn LIST and HISTORY show them)";

// The keywords that name one request by its id, and where the id goes.
constexpr struct IdKeyword {
  const char* keyword;
  ClientAction action;
  std::string ClientRequest::*id;
  const char* names;  // what the id must name, for a refusal
} kIdKeywords[] = {
    {"CANCEL", ClientAction::kCancel, &ClientRequest::cancel_id, kOneWaiting},
    {"MOVE", ClientAction::kMove, &ClientRequest::move_id, kOneWaiting},
    {"STATUS", ClientAction::kStatus, &ClientRequest::request_id, kAnyOne},
    {"WAIT", ClientAction::kWait, &ClientRequest::request_id, kAnyOne},
    {"REPOST", ClientAction::kRepost, &ClientRequest::request_id, kAnyOne},
    {"DISCARD", ClientAction::kDiscard, &ClientRequest::request_id, kAnyOne},
    {"OUTPUT", ClientAction::kOutput, &ClientRequest::request_id, kAnyOne},
    {"FOLLOW", ClientAction::kFollow, &ClientRequest::request_id, kAnyOne},
};

const IdKeyword* id_keyword_named(std::string_view name) {
  for (const IdKeyword& entry : kIdKeywords) {
    if (is_keyword(name, entry.keyword)) return &entry;
  }
  return nullptr;
}

// KEYWORD=id, and for STATUS a JSON after it.
std::string read_id_keyword(const IdKeyword& entry, const std::vector<std::string>& words,
                            ClientRequest* request) {
  request->action = entry.action;
  std::string& id = request->*entry.id;
  id = split_keyword_argument(words[0]).value;
  const std::string keyword = entry.keyword;
  if (id.empty()) return keyword + "= needs the id of " + entry.names;
  if (!is_request_id_text(id)) return not_an_id(entry.keyword, id);
  if (entry.action == ClientAction::kStatus && words.size() == 2 && is_keyword(words[1], "JSON")) {
    request->json = true;
  } else if (words.size() > 1) {
    return keyword + " takes one id" + (entry.action == ClientAction::kStatus ? " and JSON" : "") +
           " and nothing else after it";
  }
  return "";
}

// The line as it should have been typed: "vorn", the options given, then
// the words.
std::string form_to_use(const std::vector<std::string>& options, const std::vector<std::string>& words) {
  std::string form = "vorn";
  for (const std::string& word : options) form += " " + escape_control_bytes(word);
  for (const std::string& word : words) form += " " + escape_control_bytes(word);
  return form;
}

// A keyword that takes a value, written without its '=' (CANCEL ff-1): its
// value would be taken as a command line and run.
std::string without_equals(const std::string& keyword, const char* value, const std::vector<std::string>& options,
                           const std::vector<std::string>& words) {
  std::vector<std::string> wanted = {keyword + "=" + (words.size() > 1 ? words[1] : "<" + std::string(value) + ">")};
  if (words.size() > 1) wanted.insert(wanted.end(), words.begin() + 2, words.end());
  return keyword + " takes its " + value + " after '=': " + form_to_use(options, wanted);
}

// JSON LIST: JSON is a word after LIST, HISTORY or STATUS=id.
std::string json_first(const std::vector<std::string>& options, const std::vector<std::string>& words) {
  std::vector<std::string> wanted(words.begin() + 1, words.end());
  if (wanted.empty()) wanted.emplace_back("LIST");
  wanted.emplace_back("JSON");
  return "JSON goes after LIST, HISTORY or STATUS=id: " + form_to_use(options, wanted);
}

// LIST, HISTORY, COUNT, WHERE, HOLD, RELEASE, WAIT, the id keywords above
// and a special command stand alone; anything else is a command line.
std::string read_command_words(const std::vector<std::string>& options, const std::vector<std::string>& words,
                               ClientRequest* request) {
  if (words.empty()) return "nothing to post: give a command line (vorn /? shows the syntax)";
  const std::string& first = words[0];
  const KeywordArgument argument = split_keyword_argument(first);
  const bool alone = words.size() == 1;
  constexpr struct {
    const char* keyword;
    ClientAction action;
  } kAloneKeywords[] = {{"WHERE", ClientAction::kWhere},  {"COUNT", ClientAction::kCount},
                        {"HOLD", ClientAction::kHold},    {"RELEASE", ClientAction::kRelease},
                        {"WAIT", ClientAction::kWaitAll}};
  if (is_keyword(first, "LIST") || is_keyword(first, "HISTORY")) {
    const bool history = is_keyword(first, "HISTORY");
    request->action = history ? ClientAction::kHistory : ClientAction::kList;
    return read_report_words(words, history, request);
  }
  for (const auto& entry : kAloneKeywords) {
    if (!is_keyword(first, entry.keyword) || !alone) continue;
    request->action = entry.action;
    return "";
  }
  if (const IdKeyword* entry = id_keyword_named(argument.name); entry != nullptr) {
    if (argument.has_value) return read_id_keyword(*entry, words, request);
    return without_equals(entry->keyword, "id", options, words);
  }
  for (const auto& entry : kAloneKeywords) {
    if (is_keyword(first, entry.keyword)) return std::string(entry.keyword) + " takes nothing after it";
  }
  if (is_keyword(first, "JSON")) return json_first(options, words);
  if (first.rfind("::", 0) == 0 && !alone) {
    return "a special command stands alone: ::STOP, ::BEEP, ::CLS or ::NOP";
  }
  const std::string problem = misspelling(first);
  return problem.empty() ? read_command_line(words, request) : problem;
}

// DIR and LOG as given made absolute, the default directory filled in.
std::string fill_places(const std::string& current_directory, ClientRequest* request) {
  if (request->directory.empty() && current_directory.empty()) {
    return "cannot read the current directory: give the directory as DIR=";
  }
  request->directory =
      request->directory.empty() ? current_directory : made_absolute(request->directory, current_directory);
  if (request->directory.size() > kDirectoryRoom) {
    return too_long("the directory", request->directory.size(), kDirectoryRoom);
  }
  if (!names_equal_ignoring_case(request->log_file.c_str(), "NUL")) {
    if (request->log_file[0] != '/' && current_directory.empty()) {
      return "cannot read the current directory: give the job log as an absolute name";
    }
    request->log_file = made_absolute(request->log_file, current_directory);
  }
  if (request->log_file.size() > kLogRoom) {
    return too_long("the job log name", request->log_file.size(), kLogRoom);
  }
  return "";
}

// What the words after the options ask: a post, or one of the actions.
std::string read_words(const std::vector<std::string>& arguments, std::size_t first_word,
                       const ClientOptions& options, ClientRequest* request) {
  const std::vector<std::string> given(arguments.begin(), arguments.begin() + static_cast<long>(first_word));
  const bool literal = first_word < arguments.size() && arguments[first_word] == kEndOfKeywords;
  const std::vector<std::string> words(arguments.begin() + static_cast<long>(first_word + (literal ? 1 : 0)),
                                       arguments.end());
  // After "--" every word is the command line's, keyword or not.
  if (literal) return read_command_line(words, request);
  if (options.unvalued != nullptr && options.unvalued->kind == KeywordKind::kNumber) {
    return without_equals(upper_case(options.unvalued->name), "number", given, words);
  }
  std::string problem = read_command_words(given, words, request);
  if (problem.empty() && request->action == ClientAction::kMove && !options.priority_given) {
    problem = "MOVE= needs the new priority before it: vorn PRTY=n MOVE=id";
  }
  return problem;
}

}  // namespace

std::string parse_client_arguments(const std::vector<std::string>& arguments,
                                   const std::string& current_directory, ClientRequest* request) {
  *request = ClientRequest{};
  ClientOptions options(request);
  std::size_t first_word = 0;
  std::string problem = read_options(arguments, options, &first_word);
  if (options.help != 0 || options.version != 0) {
    request->action = options.help != 0 ? ClientAction::kHelp : ClientAction::kVersion;
    return "";
  }
  if (problem.empty()) problem = read_words(arguments, first_word, options, request);
  if (problem.empty() && request->action == ClientAction::kPost) problem = fill_places(current_directory, request);
  if (problem.empty()) problem = read_conditions(options, request);
  return problem;
}

JobRequest job_request_for(const ClientRequest& request) {
  JobRequest element{};
  element.version = kJobRequestVersion;
  std::memcpy(element.command, request.command.data(), request.command.size());
  std::memcpy(element.directory, request.directory.data(), request.directory.size());
  std::memcpy(element.log_file, request.log_file.data(), request.log_file.size());
  element.priority_class = request.priority_class;
  return element;
}

}  // namespace vorn::client
