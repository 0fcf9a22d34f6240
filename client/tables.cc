#include "client/tables.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "client/json.h"
#include "lib/date_format.h"
#include "lib/text_format.h"

namespace {

std::string posted_time(int64_t seconds) {
  const std::string text = seconds < 0 ? "" : format_local_seconds(seconds);
  return text.empty() ? "-" : text;
}

// The directory column is as wide as its widest entry, so the commands
// after it line up.
template <typename Entry, typename DirectoryOf>
std::size_t directory_width(const std::vector<Entry>& entries, DirectoryOf directory_of) {
  std::size_t width = std::strlen("DIRECTORY");
  for (const Entry& entry : entries) width = std::max(width, escape_control_bytes(directory_of(entry)).size());
  return width;
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

void show_request_line(std::ostream& out, const ListedRequest& listed, std::size_t width) {
  // Any name can turn up in an area, so the columns are never cut to a buffer.
  out << format_text("%-27s  %4d %5d  %-19s  ", escape_control_bytes(listed.id).c_str(), listed.priority,
                     listed.readable ? static_cast<int>(listed.request.priority_class) : -1,
                     posted_time(listed.posted_seconds).c_str());
  if (listed.readable) {
    out << padded(escape_control_bytes(listed.request.directory), width) << "  "
        << escape_control_bytes(listed.request.command);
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
    if (!listed.reason.empty()) out << "    " << escape_control_bytes(listed.reason) << "\n";
  }
}

}  // namespace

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
    case HistoryOutcome::kNoDirectory:
      return "no directory";
    case HistoryOutcome::kCancelled:
      return record.value != 0 ? "cancelled, sig " + value : "cancelled";
    case HistoryOutcome::kDiscarded:
      return "discarded";
  }
  return "?";
}

namespace {

void show_history_line(std::ostream& out, const HistoryRecord& record, std::size_t width) {
  const std::string seconds = record.duration < 0 ? "-" : std::to_string(record.duration);
  out << format_text("%-19s  %7s  %-16s  %4d %5d  %-27s  ", posted_time(record.started).c_str(),
                     seconds.c_str(), history_result(record).c_str(), record.priority,
                     static_cast<int>(record.priority_class), escape_control_bytes(record.id).c_str())
      << padded(escape_control_bytes(record.directory), width) << "  " << escape_control_bytes(record.command) << "\n";
}

}  // namespace

void show_listing_table(std::ostream& out, int32_t queue, bool served, const QueueListing& listing) {
  out << "Queue " << queue << ": " << (served ? "served by a running server" : "no server is serving it")
      << "\n";
  if (listing.held) out << "Held: no new job starts until vorn RELEASE\n";
  if (listing.waiting.empty()) out << "Nothing waits.\n";
  show_section(out, "Waiting, in delivery order", listing.waiting);
  show_section(out, "Taken by the server", listing.in_hand);
  show_section(out, "Interrupted, kept aside: run again only when posted again", listing.interrupted);
  show_section(out, "Set aside, never to be run", listing.set_aside);
}

void show_listing_json(std::ostream& out, const QueueListing& listing) {
  for (const auto* entries : {&listing.waiting, &listing.in_hand, &listing.interrupted, &listing.set_aside}) {
    for (const ListedRequest& listed : *entries) out << json_listed_request(listed, listing.held) << "\n";
  }
}

void show_history_table(std::ostream& out, int32_t queue, const std::vector<HistoryRecord>& records) {
  if (records.empty()) {
    out << "Queue " << queue << ": no request has finished yet.\n";
    return;
  }
  out << "Queue " << queue << ": the latest " << records.size() << " finished, newest last:\n\n";
  const std::size_t width =
      directory_width(records, [](const HistoryRecord& record) { return record.directory; });
  out << "STARTED              SECONDS  RESULT            PRTY CLASS  ID                           "
      << padded("DIRECTORY", width) << "  COMMAND\n";
  for (const HistoryRecord& record : records) show_history_line(out, record, width);
}

void show_history_json(std::ostream& out, const std::vector<HistoryRecord>& records) {
  for (const HistoryRecord& record : records) out << json_history_record(record) << "\n";
}
