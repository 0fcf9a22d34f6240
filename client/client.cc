#include "client/client.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string_view>
#include <system_error>

#include "client/json.h"
#include "lib/ascii.h"
#include "lib/date_format.h"
#include "lib/file_io.h"
#include "lib/options.h"
#include "lib/text_format.h"
#include "queue/backend.h"
#include "queue/history.h"
#include "queue/store.h"

namespace {

constexpr const char kHelpText[] =
    "vorn posts a command line to a vornd queue, lists what waits there, shows\n"
    "what has finished and cancels a waiting request.\n"
    "\n"
    "Syntax:\n"
    "\n"
    "vorn [QUEUE=queue#] [PRTY=prty] [PRTYC=prty class] [DIR=dir] [LOG=logfile] command line\n"
    "vorn [QUEUE=queue#] LIST [JSON]\n"
    "vorn [QUEUE=queue#] HISTORY [count|ALL] [JSON]\n"
    "vorn [QUEUE=queue#] COUNT\n"
    "vorn [QUEUE=queue#] CANCEL=id\n"
    "vorn [QUEUE=queue#] ::STOP | ::BEEP | ::CLS | ::NOP\n"
    "\n"
    "QUEUE    the number of the queue. Value: 1-255. Default: 1\n"
    "PRTY     the request's place in line. Value: 0-15, 15 first. Default: 0\n"
    "PRTYC    the priority class of the run: 1 idle, 2 regular, 3 time critical,\n"
    "         4 server; 0 keeps the server's own. Default: 0\n"
    "DIR      the directory the command runs in. Default: the current directory\n"
    "LOG      the job log file. Default: NUL (no job log)\n"
    "LIST     shows the waiting requests in delivery order, and those kept aside\n"
    "HISTORY  shows the latest finished requests and how they ended, newest\n"
    "         last. Default: the latest 20\n"
    "JSON     after LIST or HISTORY: one JSON object per line (see vorn(1))\n"
    "COUNT    prints the number of waiting requests\n"
    "CANCEL   removes a waiting request, by the id vorn printed when posting it\n"
    "\n"
    "Keywords come before the command line and are written in any case. The\n"
    "command line is the rest of the arguments, joined with single blanks.\n"
    "\n"
    "Exit codes: 0 done, 1 refused (nothing was posted), 2 the spool cannot be used.\n"
    "The spool is $VORND_SPOOL, else $XDG_STATE_HOME/vornd, else ~/.local/state/vornd.\n";

constexpr const char kVersionText[] = "vorn Version 1.10\n";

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
  int32_t help = 0;
  int32_t version = 0;
  OptionEntry table[13] = {
      {"queue", OPT_NUMBER, &queue},
      {"prty", OPT_NUMBER, &priority},
      {"prtyc", OPT_NUMBER, &priority_class},
      {"dir", OPT_TEXT, directory},
      {"log", OPT_TEXT, log_file},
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
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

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
                            std::string* directory, std::string* log_file,
                            std::map<const void*, std::string>* typed) {
  for (const std::string& text : given) {
    Argument argument = split_argument(text);
    const OptionEntry* row = row_named(options.table, argument.name);
    if (row->kind == OPT_NUMBER && !is_decimal(argument.value)) {
      return upper(argument.name) + " takes a number, not \"" + std::string(argument.value) + "\"";
    }
    if (row->kind == OPT_TEXT && argument.value.empty()) {
      return upper(argument.name) + "= needs a name after the '='";
    }
    if (row->kind == OPT_NUMBER) (*typed)[row->target] = argument.value;
    if (row->target == options.directory) *directory = argument.value;
    if (row->target == options.log_file) *log_file = argument.value;
  }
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

// Texts from requests go to a terminal: control bytes would act on it.
std::string printable(std::string_view text) {
  std::string shown(text);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return shown;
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
      return upper(words[0]) + (takes_count ? " takes a count or ALL, and JSON" : " takes only JSON") +
             " after it, not \"" + printable(word) + "\"";
    }
  }
  return "";
}

// LIST, HISTORY, COUNT, CANCEL=id and a special command stand alone;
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
  if (is_keyword(first, "COUNT")) {
    request->action = ClientAction::kCount;
    return alone ? "" : "COUNT takes nothing after it";
  }
  if (argument.has_value && is_keyword(argument.name, "CANCEL")) {
    request->action = ClientAction::kCancel;
    request->cancel_id = argument.value;
    if (request->cancel_id.empty()) return "CANCEL= needs the id of a waiting request (vorn LIST shows them)";
    return alone ? "" : "CANCEL takes one id and nothing after it";
  }
  if (first.rfind("::", 0) == 0 && !alone) {
    return "a special command stands alone: ::STOP, ::BEEP, ::CLS or ::NOP";
  }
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

std::string posted_time(int64_t seconds) {
  const std::string text = seconds < 0 ? "" : format_local_seconds(seconds);
  return text.empty() ? "-" : text;
}

// The directory column is as wide as its widest entry, so the commands
// after it line up.
template <typename Entry, typename DirectoryOf>
std::size_t directory_width(const std::vector<Entry>& entries, DirectoryOf directory_of) {
  std::size_t width = std::strlen("DIRECTORY");
  for (const Entry& entry : entries) width = std::max(width, printable(directory_of(entry)).size());
  return width;
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

void show_request_line(std::ostream& out, const ListedRequest& listed, std::size_t width) {
  // Any name can turn up in an area, so the columns are never cut to a buffer.
  out << format_text("%-27s  %4d %5d  %-19s  ", printable(listed.id).c_str(), listed.priority,
                     listed.readable ? static_cast<int>(listed.request.priority_class) : -1,
                     posted_time(listed.posted_seconds).c_str());
  if (listed.readable) {
    out << padded(printable(listed.request.directory), width) << "  "
        << printable(listed.request.command);
  } else {
    out << "(unreadable)";
  }
  out << "\n";
}

void show_section(std::ostream& out, const char* title, const std::vector<ListedRequest>& entries) {
  if (entries.empty()) return;
  out << "\n" << title << " (" << entries.size() << "):\n";
  const std::size_t width = directory_width(
      entries, [](const ListedRequest& listed) { return std::string(listed.request.directory); });
  out << "ID                           PRTY CLASS  POSTED               "
      << padded("DIRECTORY", width) << "  COMMAND\n";
  for (const ListedRequest& listed : entries) {
    show_request_line(out, listed, width);
    if (!listed.reason.empty()) out << "    " << printable(listed.reason) << "\n";
  }
}

void show_listing_json(std::ostream& out, const QueueListing& listing) {
  for (const auto* entries : {&listing.waiting, &listing.in_hand, &listing.interrupted, &listing.set_aside}) {
    for (const ListedRequest& listed : *entries) out << json_listed_request(listed) << "\n";
  }
}

int show_listing(QueueClient& store, const ClientRequest& request, std::ostream& out,
                 std::ostream& err) {
  const int32_t queue = request.queue;
  QueueListing listing;
  Status status = store.list(&listing);
  if (!status.ok()) {
    err << "vorn: cannot list queue " << queue << ": " << status.message << "\n";
    return kExitSpoolUnusable;
  }
  if (request.json) {
    show_listing_json(out, listing);
    return kExitDone;
  }
  out << "Queue " << queue << ": "
      << (store.is_served() ? "served by a running server" : "no server is serving it") << "\n";
  if (listing.waiting.empty()) out << "Nothing waits.\n";
  show_section(out, "Waiting, in delivery order", listing.waiting);
  show_section(out, "Taken by the server", listing.in_hand);
  show_section(out, "Interrupted, kept aside: run again only when posted again", listing.interrupted);
  show_section(out, "Set aside, never to be run", listing.set_aside);
  return kExitDone;
}

std::string history_result(const HistoryRecord& record) {
  const std::string value = std::to_string(record.value);
  switch (record.outcome) {
    case HistoryOutcome::kExited:
      return "exit " + value;
    case HistoryOutcome::kSignal:
      return "signal " + value;
    case HistoryOutcome::kNotStarted:
      return "not started";
    case HistoryOutcome::kUnknown:
      return "end unknown";
    case HistoryOutcome::kInterrupted:
      return record.value != 0 ? "interrupted, sig " + value : "interrupted";
    case HistoryOutcome::kSpecial:
      return "special";
    case HistoryOutcome::kUnknownCommand:
      return "unknown command";
    case HistoryOutcome::kWrongVersion:
      return "wrong version";
  }
  return "?";
}

void show_history_line(std::ostream& out, const HistoryRecord& record, std::size_t width) {
  const std::string seconds = record.duration < 0 ? "-" : std::to_string(record.duration);
  out << format_text("%-19s  %7s  %-16s  %4d %5d  %-27s  ", posted_time(record.started).c_str(),
                     seconds.c_str(), history_result(record).c_str(), record.priority,
                     static_cast<int>(record.priority_class), printable(record.id).c_str())
      << padded(printable(record.directory), width) << "  " << printable(record.command) << "\n";
}

int show_history(QueueClient& store, const ClientRequest& request, std::ostream& out,
                 std::ostream& err) {
  HistoryReading reading;
  Status status = store.read_history(request.history_count, &reading);
  if (!status.ok()) {
    err << "vorn: cannot read the history of queue " << request.queue << ": " << status.message << "\n";
    return kExitSpoolUnusable;
  }
  if (reading.damaged != 0) {
    err << "vorn: skipped " << reading.damaged << " damaged line(s) of " << reading.source
        << "\n";
  }
  if (request.json) {
    for (const HistoryRecord& record : reading.records) out << json_history_record(record) << "\n";
    return kExitDone;
  }
  if (reading.records.empty()) {
    out << "Queue " << request.queue << ": no request has finished yet.\n";
    return kExitDone;
  }
  out << "Queue " << request.queue << ": the latest " << reading.records.size()
      << " finished, newest last:\n\n";
  const std::size_t width =
      directory_width(reading.records, [](const HistoryRecord& record) { return record.directory; });
  out << "STARTED              SECONDS  RESULT            PRTY CLASS  ID                           "
      << padded("DIRECTORY", width) << "  COMMAND\n";
  for (const HistoryRecord& record : reading.records) show_history_line(out, record, width);
  return kExitDone;
}

int show_count(QueueClient& store, int32_t queue, std::ostream& out, std::ostream& err) {
  std::size_t count = 0;
  Status status = store.count_waiting(&count);
  if (!status.ok()) {
    err << "vorn: cannot count queue " << queue << ": " << status.message << "\n";
    return kExitSpoolUnusable;
  }
  out << count << "\n";
  return kExitDone;
}

int cancel(QueueClient& store, const ClientRequest& request, std::ostream& out,
           std::ostream& err) {
  Status status;
  std::string id = printable(request.cancel_id);
  switch (store.cancel(request.cancel_id, &status)) {
    case CancelResult::kCancelled:
      out << "cancelled " << id << " in queue " << request.queue << "\n";
      if (!status.ok()) {
        err << "vorn: warning: the removal may not survive a restart: " << status.message << "\n";
      }
      return kExitDone;
    case CancelResult::kInHand:
      err << "vorn: " << id << " is already taken by the server: it can no longer be cancelled\n";
      return kExitRefused;
    case CancelResult::kAside:
      err << "vorn: " << id << " does not wait: it is kept aside (vorn LIST shows why)\n";
      return kExitRefused;
    case CancelResult::kNotFound:
      err << "vorn: no request " << id << " waits in queue " << request.queue << "\n";
      return kExitRefused;
    case CancelResult::kFailed:
      break;
  }
  err << "vorn: cannot cancel " << id << ": " << status.message << "\n";
  return kExitSpoolUnusable;
}

int post(QueueClient& store, const ClientRequest& request, std::ostream& out, std::ostream& err) {
  PostOutcome outcome = store.post(job_request_for(request), static_cast<uint8_t>(request.priority));
  if (outcome.id.empty()) {
    err << "vorn: nothing posted to queue " << request.queue << ": " << outcome.status.message << "\n";
    return kExitSpoolUnusable;
  }
  // In the queue is posted: saying otherwise would have a script post it twice.
  out << "posted " << outcome.id << " to queue " << request.queue << "\n";
  if (!outcome.status.ok()) err << "vorn: warning: " << outcome.status.message << "\n";
  // An earlier job may still make the directory, so this is only a warning;
  // but a job the server cannot take there runs in the server's own home.
  std::error_code ignored;
  if (!request.command.starts_with("::") && !is_drive_form(request.directory) &&
      !std::filesystem::is_directory(request.directory, ignored)) {
    err << "vorn: warning: " << printable(request.directory)
        << " is not a directory now; if it is none when the job starts, the job runs in the "
           "server's home directory\n";
  }
  if (!store.is_served()) {
    err << "vorn: no server is serving queue " << request.queue << ": the request waits for one\n";
  }
  return kExitDone;
}

}  // namespace

std::string parse_client_arguments(const std::vector<std::string>& arguments,
                                   const std::string& current_directory, ClientRequest* request) {
  *request = ClientRequest{};
  ClientOptions options;
  std::size_t first_word = 0;
  while (first_word < arguments.size() && is_option(options.table, arguments[first_word])) ++first_word;
  std::vector<std::string> given(arguments.begin(), arguments.begin() + static_cast<long>(first_word));
  std::vector<std::string> words(arguments.begin() + static_cast<long>(first_word), arguments.end());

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
  std::string problem = take_raw_values(options, given, &directory, &log_file, &typed);
  if (problem.empty()) problem = check_ranges(options, typed);
  if (!problem.empty()) return problem;
  request->queue = options.queue;
  request->priority = options.priority;
  request->priority_class = options.priority_class;

  problem = read_command_words(words, request);
  if (problem.empty() && request->action == ClientAction::kPost) {
    problem = fill_places(directory, log_file, current_directory, request);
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

int run_client(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  ClientRequest request;
  std::string problem = parse_client_arguments(arguments, current_directory(), &request);
  if (!problem.empty()) {
    err << "vorn: " << problem << "\n";
    return kExitRefused;
  }
  if (request.action == ClientAction::kHelp) {
    out << kHelpText;
    return kExitDone;
  }
  if (request.action == ClientAction::kVersion) {
    out << kVersionText;
    return kExitDone;
  }
  Status status;
  std::unique_ptr<QueueClient> store = open_queue_client(static_cast<unsigned>(request.queue), &status);
  if (store == nullptr) {
    err << "vorn: the spool cannot be used: " << status.message << "\n";
    return kExitSpoolUnusable;
  }
  switch (request.action) {
    case ClientAction::kList:
      return show_listing(*store, request, out, err);
    case ClientAction::kHistory:
      return show_history(*store, request, out, err);
    case ClientAction::kCount:
      return show_count(*store, request.queue, out, err);
    case ClientAction::kCancel:
      return cancel(*store, request, out, err);
    default:
      return post(*store, request, out, err);
  }
}
