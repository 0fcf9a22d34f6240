#include "client/waiting.h"

#include <ostream>

#include "client/exit_codes.h"
#include "lib/text_format.h"

int wait_for_request(QueueClient& store, const std::string& id, std::ostream& /*out*/, std::ostream& err) {
  RequestWhereabouts where;
  const Status status = store.find_request(id, &where);
  if (!status.ok()) {
    err << "vorn: cannot learn how " << escape_control_bytes(id) << " ended: " << status.message << "\n";
    return kExitSpoolUnusable;
  }
  const HistoryRecord& record = where.record;
  if (where.found == RequestWhereabouts::Found::kEnded && record.outcome == HistoryOutcome::kExited) {
    return record.value;
  }
  if (where.found == RequestWhereabouts::Found::kEnded && record.outcome == HistoryOutcome::kSignal) {
    return 128 + record.value;
  }
  std::string how = "no record of how it ended";
  if (where.found == RequestWhereabouts::Found::kEnded) how = history_outcome_name(record.outcome);
  if (where.found == RequestWhereabouts::Found::kInQueue) how = "it is kept aside";
  err << "vorn: " << escape_control_bytes(id) << " ended without an exit status: " << how << "\n";
  return kExitNoStatus;
}
