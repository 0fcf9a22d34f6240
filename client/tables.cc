/*
 * Lays out the queue listing and the history as tables for people, or as one JSON object per line.
 * ListingTable is fed by start_section, then visit for each request, then finish; it keeps back
 * the first rows of a section to measure the columns, and writes later rows straight through with
 * those widths. The history is at hand as a whole, so its columns are measured over all records.
 * Both tables share the helpers for padding, times and posters, and escape stored texts before
 * measuring or writing them.
 */
#include "client/tables.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "client/json.h"
#include "lib/date_format.h"
#include "lib/text_format.h"

namespace vorn::client {

using lib::LocalSecondsFormat;
using lib::escape_control_bytes;
using lib::format_local_seconds;
using lib::format_text;
using queue::HistoryOutcome;
using queue::HistoryRecord;
using queue::ListedRequest;
using queue::ListingSection;
using queue::PostConditions;
using queue::RequestState;
using queue::dependency_names;

namespace {

// The view may refer to text held by format, so use it up before the next call: show_request_line
// pads it into its line at once, show_history_line copies it.
std::string_view posted_time(LocalSecondsFormat& format, int64_t seconds) {
  if (seconds < 0) return "-";
  const std::string& text = format.text(seconds);
  return text.empty() ? std::string_view("-") : text;
}

std::string user_column(const std::string& poster) {
  return poster.empty() ? "-" : escape_control_bytes(poster);
}

// The poster and directory columns are as wide as their widest entries,
// so the columns after them line up.
template <typename Entry, typename PosterOf, typename DirectoryOf>
ColumnWidths column_widths(const std::vector<Entry>& entries, PosterOf poster_of, DirectoryOf directory_of) {
  // Starting from the headings' own lengths, 4 and 9, keeps a heading from being wider than its
  // column when the entries are short or there are none.
  ColumnWidths widths{std::strlen("USER"), std::strlen("DIRECTORY")};
  for (const Entry& entry : entries) {
    widths.user = std::max(widths.user, user_column(poster_of(entry)).size());
    // The escaped text is measured, not the raw one, because that is what gets printed and
    // escaping can lengthen it.
    widths.directory = std::max(widths.directory, escape_control_bytes(directory_of(entry)).size());
  }
  return widths;
}

// Text longer than width is kept whole and pushes the rest of its row to the right; "abc" at width
// 5 gets two blanks.
void append_padded(std::string* line, std::string_view text, std::size_t width) {
  *line += text;
  if (text.size() < width) line->append(width - text.size(), ' ');
}

std::string padded(std::string_view text, std::size_t width) {
  std::string line;
  append_padded(&line, text, width);
  return line;
}

// The short id right-aligned in its column, "-" for none.
std::string short_id_column(uint64_t number) {
  // Six characters for numbers of up to five digits: 42 gives three blanks, "42" and the closing
  // blank.
  return format_text("%5s ", number != 0 ? std::to_string(number).c_str() : "-");
}

// A row is put together whole and written at once: a listing has as many
// as the queue holds.
void show_request_line(std::ostream& out, const ListedRequest& listed, const ColumnWidths& widths,
                       LocalSecondsFormat& times) {
  // Any name can turn up in an area, so the columns are never cut to a buffer.
  std::string line = padded(short_id_column(listed.number), 6);
  append_padded(&line, escape_control_bytes(listed.id), 27);
  // Two numbers of at most 11 characters each, five blanks and the final zero come to 28, so 32
  // holds them.
  char numbers[32];
  // The class of an unreadable request is not known and shows as -1.
  std::snprintf(numbers, sizeof numbers, "  %4d %5d  ", listed.priority,
                listed.readable ? static_cast<int>(listed.request.priority_class) : -1);
  line += numbers;
  append_padded(&line, posted_time(times, listed.posted_seconds), 19);
  line += "  ";
  append_padded(&line, user_column(listed.poster), widths.user);
  line += "  ";
  if (listed.readable) {
    append_padded(&line, escape_control_bytes(listed.request.directory), widths.directory);
    line += "  ";
    line += escape_control_bytes(listed.request.command);
  } else {
    // Stands where the directory would begin and needs no padding, as nothing follows it in the
    // row.
    line += "(unreadable)";
  }
  line += '\n';
  out << line;
}

const char* section_title(ListingSection section) {
  switch (section) {
    case ListingSection::kWaiting:
      return "Waiting, in delivery order";
    case ListingSection::kInHand:
      return "Taken by the server";
    case ListingSection::kInterrupted:
      return "Interrupted, kept aside: run again only when posted again";
    case ListingSection::kSetAside:
      return "Set aside, never to be run";
  }
  return "";
}

void show_listed_row(std::ostream& out, const ListedRequest& listed, const ColumnWidths& widths,
                     LocalSecondsFormat& times) {
  show_request_line(out, listed, widths, times);
  if (!listed.reason.empty()) out << "    " << escape_control_bytes(listed.reason) << "\n";
  // Conditions are told only while they still hold the request back; in any other state they are
  // left out.
  if (listed.state == RequestState::kWaiting && !listed.conditions.empty()) {
    out << "    " << conditions_text(listed.conditions) << "\n";
  }
}

}  // namespace

// What record.value means depends on the outcome: the status for kExited, where 0 is shown as
// "exit 0", and the signal for kSignal. For interrupted, cancelled and dependency failed, 0 means
// there is nothing to add, so a cancelled record with 15 gives "cancelled, signal 15" and with 0
// just "cancelled".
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
      return record.value != 0 ? "interrupted, signal " + value : "interrupted";
    case HistoryOutcome::kSpecial:
      return "special";
    case HistoryOutcome::kUnknownCommand:
      return "unknown command";
    case HistoryOutcome::kWrongVersion:
      return "wrong version";
    case HistoryOutcome::kNoDirectory:
      return "no directory";
    case HistoryOutcome::kCancelled:
      return record.value != 0 ? "cancelled, signal " + value : "cancelled";
    case HistoryOutcome::kDiscarded:
      return "discarded";
    case HistoryOutcome::kRefused:
      return "refused";
    case HistoryOutcome::kDependencyFailed:
      return record.value != 0 ? "dependency failed, " + value : "dependency failed";
  }
  return "?";
}

// Number 7 gives "7 (id)"; 0 means the request has no short id, and the long one stands alone.
std::string request_label(uint64_t number, const std::string& id) {
  const std::string escaped = escape_control_bytes(id);
  return number != 0 ? std::to_string(number) + " (" + escaped + ")" : escaped;
}

std::string conditions_text(const PostConditions& conditions) {
  constexpr std::size_t kToTheMinute = 16;  // "2027-01-05 00:00"
  std::string text;
  // An at of 0 means no calendar time; otherwise the seconds are cut off.
  if (conditions.at != 0) text = "until " + format_local_seconds(conditions.at).substr(0, kToTheMinute);
  if (!conditions.after.empty()) {
    // With both conditions set this yields, for example, "waiting until 2027-01-05 00:00 and for
    // 12 to exit 0"; without a time the text starts at "for".
    text += (text.empty() ? "for " : " and for ") + dependency_names(conditions) +
            (conditions.after_ok ? " to exit 0" : "");
  }
  return text.empty() ? "" : "waiting " + text;
}

namespace {

void show_history_line(std::ostream& out, const HistoryRecord& record, const ColumnWidths& widths,
                       LocalSecondsFormat& times) {
  const std::string started(posted_time(times, record.started));
  const std::string seconds = record.duration < 0 ? "-" : std::to_string(record.duration);
  // The widths here must match the heading in show_history_table. The result column's 22
  // characters just hold "interrupted, signal 15" and "dependency failed, 127".
  out << format_text("%-19s  %7s  %-22s  %4d %5d  %s%-27s  ", started.c_str(),
                     seconds.c_str(), history_result(record).c_str(), record.priority,
                     static_cast<int>(record.priority_class), short_id_column(record.number).c_str(),
                     escape_control_bytes(record.id).c_str())
      << padded(user_column(record.poster), widths.user) << "  "
      << padded(escape_control_bytes(record.directory), widths.directory) << "  "
      << escape_control_bytes(record.command) << "\n";
}

}  // namespace

void ListingTable::start_section(ListingSection section, std::size_t count) {
  // Must come before title_ and count_ change, since rows still kept back belong to the section
  // before.
  show_pending_rows();
  if (!banner_shown_) {
    out_ << "Queue " << queue_ << ": " << (served_ ? "served by a running server" : "no server is serving it")
         << "\n";
    if (held_) out_ << "Held: no new job starts until vorn RELEASE\n";
    banner_shown_ = true;
  }
  // Only the waiting section speaks when empty; the title of any other is written with its first
  // rows, so without rows it never appears.
  if (section == ListingSection::kWaiting && count == 0) out_ << "Nothing waits.\n";
  title_ = section_title(section);
  count_ = count;
  heads_shown_ = false;
}

// Rows are kept back until there are kAlignedRows of them, which bounds the memory a long queue
// takes. From then on each row goes out at once with the widths found, and a longer entry shifts
// only its own row.
void ListingTable::visit(const ListedRequest& listed) {
  if (heads_shown_) {
    show_listed_row(out_, listed, widths_, times_);
    return;
  }
  pending_.push_back(listed);
  if (pending_.size() >= kAlignedRows) show_pending_rows();
}

// Without this call the rows of a last section shorter than kAlignedRows would never be written.
void ListingTable::finish() { show_pending_rows(); }

// A part kept back whole is counted by its rows; a longer one by the count
// the store gave at its start.
void ListingTable::show_pending_rows() {
  if (pending_.empty()) return;
  const std::size_t count = pending_.size() < kAlignedRows ? pending_.size() : count_;
  // Measured over the kept rows only and stored in widths_, because visit uses the same widths for
  // the rest of the section.
  widths_ = column_widths(
      pending_, [](const ListedRequest& listed) { return listed.poster; },
      [](const ListedRequest& listed) { return std::string(listed.request.directory); });
  out_ << "\n" << title_ << " (" << count << "):\n";
  out_ << "    # ID                           PRTY CLASS  POSTED               " << padded("USER", widths_.user)
       << "  " << padded("DIRECTORY", widths_.directory) << "  COMMAND\n";
  for (const ListedRequest& listed : pending_) show_listed_row(out_, listed, widths_, times_);
  pending_.clear();
  // Switches visit from keeping rows back to writing them, until start_section resets it.
  heads_shown_ = true;
}

// With no columns to line up, nothing is kept back and each request is written as it comes.
void ListingJson::visit(const ListedRequest& listed) { out_ << json_listed_request(listed, held_) << "\n"; }

void show_history_table(std::ostream& out, int32_t queue, const std::vector<HistoryRecord>& records) {
  if (records.empty()) {
    out << "Queue " << queue << ": no request has finished yet.\n";
    return;
  }
  // The records are printed in the order given, so the caller must pass them oldest first for
  // "newest last" to hold.
  out << "Queue " << queue << ": the latest " << records.size() << " finished, newest last:\n\n";
  const ColumnWidths widths = column_widths(
      records, [](const HistoryRecord& record) { return record.poster; },
      [](const HistoryRecord& record) { return record.directory; });
  out << "STARTED              SECONDS  RESULT                  PRTY CLASS      # ID                           "
      << padded("USER", widths.user) << "  " << padded("DIRECTORY", widths.directory) << "  COMMAND\n";
  LocalSecondsFormat times;
  for (const HistoryRecord& record : records) show_history_line(out, record, widths, times);
}

void show_history_json(std::ostream& out, const std::vector<HistoryRecord>& records) {
  // No records means no output at all, with no sentence a script would have to skip.
  for (const HistoryRecord& record : records) out << json_history_record(record) << "\n";
}

}  // namespace vorn::client
