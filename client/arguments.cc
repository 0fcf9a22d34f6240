#include "client/arguments.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>
#include <system_error>

#include "client/commands.h"
#include "client/spelling.h"
#include "lib/ascii.h"
#include "lib/options.h"
#include "lib/text_format.h"
#include "queue/store.h"

namespace {

constexpr std::size_t kCommandRoom = sizeof(JobRequest::command) - 1;
constexpr std::size_t kDirectoryRoom = sizeof(JobRequest::directory) - 1;
constexpr std::size_t kLogRoom = sizeof(JobRequest::log_file) - 1;

// The option table and what it fills.
struct ClientOptions {
  int32_t queue = kLowestQueue;
  int32_t priority = 0;
  int32_t priority_class = 0;
  char directory[kOptionTextCapacity] = "";
  char log_file[kOptionTextCapacity] = "";
  char after[kOptionTextCapacity] = "";
  char after_ok[kOptionTextCapacity] = "";
  int32_t help = 0;
  int32_t version = 0;
  OptionEntry table[15] = {
      {"queue", OPT_NUMBER, &queue},
      {"prty", OPT_NUMBER, &priority},
      {"prtyc", OPT_NUMBER, &priority_class},
      {"dir", OPT_TEXT, directory},
      {"log", OPT_TEXT, log_file},
      {"after", OPT_TEXT, after},
      {"afterok", OPT_TEXT, after_ok},
      {"", OPT_GROUP_END, nullptr},
      {"/v", OPT_ON, &version},
      {"-v", OPT_ON, &version},
      {"--version", OPT_ON, &version},
      {"/?", OPT_ON, &help},
      {"-?", OPT_ON, &help},
      {"--help", OPT_ON, &help},
      {"", OPT_TABLE_END, nullptr},
  };
  ClientOptions() = default;
  ClientOptions(const ClientOptions&) = delete;
  ClientOptions& operator=(const ClientOptions&) = delete;
};

struct Argument {
  std::string_view name;
  std::string_view value;
  bool has_value;
};

Argument split_argument(std::string_view text) {
  std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return {text, {}, false};
  return {text.substr(0, equals), text.substr(equals + 1), true};
}

const OptionEntry* row_named(const OptionEntry* table, std::string_view name) {
  std::string wanted(name);
  for (const OptionEntry* row = table; row->kind != OPT_TABLE_END; ++row) {
    if (row->name[0] != '\0' && names_equal_ignoring_case(row->name, wanted.c_str())) return row;
  }
  return nullptr;
}

// A keyword that takes a value counts only when written with '=': "dir" or
// "log" alone begins a command line.
bool is_option(const OptionEntry* table, std::string_view text) {
  Argument argument = split_argument(text);
  const OptionEntry* row = row_named(table, argument.name);
  return row != nullptr && (row->kind == OPT_ON || argument.has_value);
}

bool is_keyword(std::string_view text, const char* keyword) {
  return names_equal_ignoring_case(std::string(text).c_str(), keyword);
}

bool is_decimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

bool is_blank(std::string_view text) { return std::all_of(text.begin(), text.end(), is_white_space); }

// The server runs elsewhere, so a relative name must be fixed to here. A
// drive form "X:..." is the server's to map and stays as it is.
std::string made_absolute(const std::string& path, const std::string& current_directory) {
  if (path[0] == '/' || is_drive_form(path)) return path;
  return current_directory + "/" + path;
}

std::string too_long(const char* what, std::size_t length, std::size_t room) {
  return what + std::string(" is ") + std::to_string(length) + " characters long; at most " +
         std::to_string(room) + " fit in a request";
}

// Checks the raw value texts: the table's conversion makes 0 of any
// non-number, and its text buffers keep only the first 79 characters.
// *typed gets each number's text as given, by the value it sets.
std::string take_raw_values(const ClientOptions& options, const std::vector<std::string>& given,
                            std::string* directory, std::string* log_file, std::string* after,
                            bool* after_ok, std::map<const void*, std::string>* typed) {
  for (const std::string& text : given) {
    Argument argument = split_argument(text);
    const OptionEntry* row = row_named(options.table, argument.name);
    if (row->kind == OPT_NUMBER && !is_decimal(argument.value)) {
      return upper_case(argument.name) + " takes a number, not \"" + std::string(argument.value) + "\"";
    }
    if (row->kind == OPT_TEXT && argument.value.empty()) {
      return upper_case(argument.name) + "= needs a name after the '='";
    }
    if (row->kind == OPT_NUMBER) (*typed)[row->target] = argument.value;
    if (row->target == options.directory) *directory = argument.value;
    if (row->target == options.log_file) *log_file = argument.value;
    if (row->target == options.after || row->target == options.after_ok) {
      *after = std::string(argument.value);
      *after_ok = row->target == options.after_ok;
    }
  }
  return "";
}

std::string not_an_id(const char* keyword, std::string_view typed);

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

// A run of digits as a number, saturating: the table's conversion sees only
// the first 79 characters, and no typed value may wrap into range.
int32_t digits_value(std::string_view digits) {
  int64_t value = 0;
  for (char c : digits) value = std::min<int64_t>(value * 10 + (c - '0'), INT32_MAX);
  return static_cast<int32_t>(value);
}

// Sets each number from its whole typed text and checks its range; a
// refusal quotes the value as it was typed.
std::string check_ranges(ClientOptions& options, const std::map<const void*, std::string>& typed) {
  struct {
    const char* keyword;
    int32_t* value;
    int32_t lowest;
    int32_t highest;
  } ranges[] = {
      {"QUEUE", &options.queue, kLowestQueue, kHighestQueue},
      {"PRTY", &options.priority, 0, kHighestElementPriority},
      {"PRTYC", &options.priority_class, 0, kHighestPriorityClass},
  };
  for (const auto& r : ranges) {
    auto given = typed.find(r.value);
    if (given != typed.end()) *r.value = digits_value(given->second);
    if (*r.value < r.lowest || *r.value > r.highest) {
      return std::string(r.keyword) + " must be from " + std::to_string(r.lowest) + " to " +
             std::to_string(r.highest) + ", not " +
             (given != typed.end() ? given->second : std::to_string(*r.value));
    }
  }
  return "";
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

constexpr std::string_view kEndOfKeywords = "--";

// A refusal quotes at most this much of what was typed.
constexpr std::size_t kQuotedIdLength = 40;

std::string not_an_id(const char* keyword, std::string_view typed) {
  std::string quoted = escape_control_bytes(typed.substr(0, kQuotedIdLength));
  if (typed.size() > kQuotedIdLength) quoted += "...";
  return std::string(keyword) + "= takes a request id as vorn printed it (vorn LIST shows them), not \"" +
         quoted + "\"";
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

// The keywords that name one request by its id.
constexpr struct {
  const char* keyword;
  ClientAction action;
} kRequestKeywords[] = {
    {"STATUS", ClientAction::kStatus},
    {"WAIT", ClientAction::kWait},
    {"REPOST", ClientAction::kRepost},
    {"DISCARD", ClientAction::kDiscard},
    {"OUTPUT", ClientAction::kOutput},
    {"FOLLOW", ClientAction::kFollow},
};

// KEYWORD=id, and for STATUS a JSON after it. False when the first word is
// none of them.
bool read_request_keyword(const std::vector<std::string>& words, std::string* problem,
                          ClientRequest* request) {
  const Argument argument = split_argument(words[0]);
  if (!argument.has_value) return false;
  for (const auto& entry : kRequestKeywords) {
    if (!is_keyword(argument.name, entry.keyword)) continue;
    request->action = entry.action;
    request->request_id = argument.value;
    const std::string keyword = entry.keyword;
    if (request->request_id.empty()) {
      *problem = keyword + "= needs the id of a request (vorn LIST and HISTORY show them)";
    } else if (!is_request_id_text(request->request_id)) {
      *problem = not_an_id(entry.keyword, request->request_id);
    } else if (entry.action == ClientAction::kStatus && words.size() == 2 && is_keyword(words[1], "JSON")) {
      request->json = true;
    } else if (words.size() > 1) {
      *problem = keyword + " takes one id" +
                 (entry.action == ClientAction::kStatus ? " and JSON" : "") + " and nothing else after it";
    }
    return true;
  }
  return false;
}

// LIST, HISTORY, COUNT, WHERE, HOLD, RELEASE, CANCEL=id, MOVE=id, the
// request keywords above and a special command stand alone;
// anything else is a command line.
std::string read_command_words(const std::vector<std::string>& words, ClientRequest* request) {
  if (words.empty()) return "nothing to post: give a command line (vorn /? shows the syntax)";
  const std::string& first = words[0];
  Argument argument = split_argument(first);
  bool alone = words.size() == 1;
  if (is_keyword(first, "LIST")) {
    request->action = ClientAction::kList;
    return read_report_words(words, false, request);
  }
  if (is_keyword(first, "HISTORY")) {
    request->action = ClientAction::kHistory;
    return read_report_words(words, true, request);
  }
  if (is_keyword(first, "WHERE")) {
    request->action = ClientAction::kWhere;
    return alone ? "" : "WHERE takes nothing after it";
  }
  if (is_keyword(first, "COUNT")) {
    request->action = ClientAction::kCount;
    return alone ? "" : "COUNT takes nothing after it";
  }
  if (is_keyword(first, "HOLD") || is_keyword(first, "RELEASE")) {
    request->action = is_keyword(first, "HOLD") ? ClientAction::kHold : ClientAction::kRelease;
    return alone ? "" : upper_case(first) + " takes nothing after it";
  }
  if (argument.has_value && is_keyword(argument.name, "CANCEL")) {
    request->action = ClientAction::kCancel;
    request->cancel_id = argument.value;
    if (request->cancel_id.empty()) return "CANCEL= needs the id of a waiting request (vorn LIST shows them)";
    if (!is_request_id_text(request->cancel_id)) return not_an_id("CANCEL", request->cancel_id);
    return alone ? "" : "CANCEL takes one id and nothing after it";
  }
  if (is_keyword(first, "WAIT")) {
    request->action = ClientAction::kWaitAll;
    return alone ? "" : "WAIT takes nothing after it; WAIT=id waits for one request";
  }
  if (std::string problem; read_request_keyword(words, &problem, request)) return problem;
  if (argument.has_value && is_keyword(argument.name, "MOVE")) {
    request->action = ClientAction::kMove;
    request->move_id = argument.value;
    if (request->move_id.empty()) return "MOVE= needs the id of a waiting request (vorn LIST shows them)";
    if (!is_request_id_text(request->move_id)) return not_an_id("MOVE", request->move_id);
    return alone ? "" : "MOVE takes one id and nothing after it";
  }
  if (first.rfind("::", 0) == 0 && !alone) {
    return "a special command stands alone: ::STOP, ::BEEP, ::CLS or ::NOP";
  }
  const std::string problem = misspelling(first);
  return problem.empty() ? read_command_line(words, request) : problem;
}

std::string fill_places(const std::string& directory, const std::string& log_file,
                        const std::string& current_directory, ClientRequest* request) {
  if (directory.empty() && current_directory.empty()) {
    return "cannot read the current directory: give the directory as DIR=";
  }
  request->directory =
      directory.empty() ? current_directory : made_absolute(directory, current_directory);
  if (request->directory.size() > kDirectoryRoom) {
    return too_long("the directory", request->directory.size(), kDirectoryRoom);
  }
  if (!log_file.empty()) {
    bool null_device = names_equal_ignoring_case(log_file.c_str(), "NUL");
    if (!null_device && log_file[0] != '/' && current_directory.empty()) {
      return "cannot read the current directory: give the job log as an absolute name";
    }
    request->log_file = null_device ? log_file : made_absolute(log_file, current_directory);
  }
  if (request->log_file.size() > kLogRoom) {
    return too_long("the job log name", request->log_file.size(), kLogRoom);
  }
  return "";
}

}  // namespace

std::string parse_client_arguments(const std::vector<std::string>& arguments,
                                   const std::string& current_directory, ClientRequest* request) {
  *request = ClientRequest{};
  ClientOptions options;
  std::size_t first_word = 0;
  while (first_word < arguments.size() && arguments[first_word] != kEndOfKeywords &&
         is_option(options.table, arguments[first_word])) {
    ++first_word;
  }
  std::vector<std::string> given(arguments.begin(), arguments.begin() + static_cast<long>(first_word));
  const bool literal = first_word < arguments.size() && arguments[first_word] == kEndOfKeywords;
  std::vector<std::string> words(arguments.begin() + static_cast<long>(first_word + (literal ? 1 : 0)),
                                 arguments.end());

  std::vector<const char*> argv = {"vorn"};
  for (const std::string& text : given) argv.push_back(text.c_str());
  parse_command_line(static_cast<int>(argv.size()), argv.data(), options.table);
  if (options.help != 0 || options.version != 0) {
    request->action = options.help != 0 ? ClientAction::kHelp : ClientAction::kVersion;
    return "";
  }

  std::string directory;
  std::string log_file;
  std::map<const void*, std::string> typed;
  std::string after;
  bool after_ok = false;
  std::string problem = take_raw_values(options, given, &directory, &log_file, &after, &after_ok, &typed);
  if (problem.empty()) problem = check_ranges(options, typed);
  if (!problem.empty()) return problem;
  request->queue = options.queue;
  request->priority = options.priority;
  request->priority_class = options.priority_class;

  // After "--" every word is the command line's, keyword or not.
  problem = literal ? read_command_line(words, request) : read_command_words(words, request);
  if (problem.empty() && request->action == ClientAction::kMove && typed.count(&options.priority) == 0) {
    problem = "MOVE= needs the new priority before it: vorn PRTY=n MOVE=id";
  }
  if (problem.empty() && request->action == ClientAction::kPost) {
    problem = fill_places(directory, log_file, current_directory, request);
  }
  if (problem.empty() && !after.empty()) {
    problem = request->action == ClientAction::kPost ? read_after(after, after_ok, request)
                                                      : "AFTER= and AFTEROK= go with a command line to post";
  }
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
