/*
 * Translates outcomes to and from their names and copies a request's fixed-size fields into a
 * history record. One table serves both directions, so a listed outcome survives being written and
 * read back. One missing from it would be named "unknown" and come back as kUnknown, so a new
 * enumerator needs its row here.
 */
#include "queue/history.h"

#include <cstring>

namespace vorn::queue {

namespace {

constexpr struct {
  HistoryOutcome outcome;
  const char* name;
} kOutcomeNames[] = {
    {HistoryOutcome::kExited, "exited"},
    {HistoryOutcome::kSignal, "signal"},
    {HistoryOutcome::kNotStarted, "not_started"},
    {HistoryOutcome::kUnknown, "unknown"},
    {HistoryOutcome::kInterrupted, "interrupted"},
    {HistoryOutcome::kSpecial, "special"},
    {HistoryOutcome::kUnknownCommand, "unknown_command"},
    {HistoryOutcome::kWrongVersion, "wrong_version"},
    {HistoryOutcome::kNoDirectory, "no_directory"},
    {HistoryOutcome::kCancelled, "cancelled"},
    {HistoryOutcome::kDiscarded, "discarded"},
    {HistoryOutcome::kDependencyFailed, "dependency_failed"},
    {HistoryOutcome::kRefused, "refused"},
};

// A command that fills all 255 bytes with no terminator gives 255 characters; strnlen never reads
// past size.
std::string field_text(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

}  // namespace

const char* history_outcome_name(HistoryOutcome outcome) {
  for (const auto& entry : kOutcomeNames) {
    if (entry.outcome == outcome) return entry.name;
  }
  return "unknown";
}

bool parse_history_outcome(std::string_view name, HistoryOutcome* outcome) {
  for (const auto& entry : kOutcomeNames) {
    if (name == entry.name) {
      *outcome = entry.outcome;
      return true;
    }
  }
  // *outcome keeps what the caller had in it.
  return false;
}

void copy_request_fields(const JobRequest& request, HistoryRecord* record) {
  record->command = field_text(request.command, sizeof request.command);
  record->directory = field_text(request.directory, sizeof request.directory);
  record->log_file = field_text(request.log_file, sizeof request.log_file);
  record->priority_class = request.priority_class;
}

}  // namespace vorn::queue
