#include "client/waiting.h"

#include <cstdint>
#include <ostream>

#include "client/exit_codes.h"
#include "lib/text_format.h"

int wait_for_request(QueueClient& store, const std::string& id, std::ostream& /*out*/, std::ostream& err) {
  HistoryReading reading;
  const Status status = store.read_history(SIZE_MAX, &reading);
  if (!status.ok()) {
    err << "vorn: cannot read the history: " << status.message << "\n";
    return kExitSpoolUnusable;
  }
  const std::string shown = escape_control_bytes(id);
  for (auto record = reading.records.rbegin(); record != reading.records.rend(); ++record) {
    if (record->id != id) continue;
    if (record->outcome == HistoryOutcome::kExited) return record->value;
    if (record->outcome == HistoryOutcome::kSignal) return 128 + record->value;
    err << "vorn: " << shown << " ended without an exit status: " << history_outcome_name(record->outcome)
        << "\n";
    return kExitNoStatus;
  }
  err << "vorn: the history holds no record of how " << shown << " ended\n";
  return kExitNoStatus;
}
