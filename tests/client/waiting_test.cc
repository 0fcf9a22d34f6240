// The exit status WAIT=id gives for each way a request can end.
#include "client/waiting.h"

#include <gtest/gtest.h>

#include "client/exit_codes.h"

namespace vorn::client {

using queue::HistoryOutcome;
using queue::HistoryRecord;
using queue::history_outcome_name;

namespace {

// Each row fills a record, passes it to exit_status_of and checks both results: the returned
// number and the text left in how. A row expects either the job's own status with an empty text,
// or kExitNoStatus with a reason.
TEST(WaitExitStatus, TheJobsOwnStatusOr125WithWhatHappened) {
  const struct {
    HistoryOutcome outcome;
    // Its meaning follows the outcome: an exit status for kExited, a signal number for kSignal and
    // kCancelled. A signal is reported as 128 plus its number, so 15 gives 143. kCancelled with 0
    // has no signal to report and gives kExitNoStatus instead.
    int value;
    int exit_code;
    const char* how;  // "" when the job's status is given
  } cases[] = {
      {HistoryOutcome::kExited, 0, 0, ""},
      {HistoryOutcome::kExited, 3, 3, ""},
      {HistoryOutcome::kSignal, 15, 143, ""},
      {HistoryOutcome::kCancelled, 15, 143, ""},
      {HistoryOutcome::kSpecial, 0, 0, ""},
      {HistoryOutcome::kCancelled, 0, kExitNoStatus, "cancelled before it started"},
      {HistoryOutcome::kInterrupted, 0, kExitNoStatus, "interrupted: its server stopped while it ran"},
      {HistoryOutcome::kInterrupted, 9, kExitNoStatus, "interrupted: its server stopped while it ran (signal 9)"},
      {HistoryOutcome::kNotStarted, 0, kExitNoStatus, "not run: the command interpreter could not be started"},
      {HistoryOutcome::kNoDirectory, 3, kExitNoStatus, "not run: its directory could not be entered"},
      {HistoryOutcome::kUnknown, 0, kExitNoStatus, "ran, but how it ended could not be learned"},
      {HistoryOutcome::kUnknownCommand, 0, kExitNoStatus, "not run: a special command of no known name"},
      {HistoryOutcome::kWrongVersion, 0, kExitNoStatus, "not run: an element of another layout"},
      {HistoryOutcome::kDiscarded, 0, kExitNoStatus, "discarded while it was kept aside"},
  };
  for (const auto& c : cases) {
    HistoryRecord record;
    record.outcome = c.outcome;
    record.value = c.value;
    // Starts non-empty so that rows expecting "" pass only if exit_status_of clears the string
    // itself.
    std::string how = "stale";
    EXPECT_EQ(exit_status_of(record, &how), c.exit_code) << history_outcome_name(c.outcome) << " " << c.value;
    EXPECT_EQ(how, c.how) << history_outcome_name(c.outcome) << " " << c.value;
  }
}

}  // namespace

}  // namespace vorn::client
