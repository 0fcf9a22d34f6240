/*
 * Builds the history record of the current request and hands it to the queue. The record is filled
 * from the server's state, then given its outcome and value, then stored. Its duration is measured
 * at the moment it is built, so building it before the job has ended would give too short a time.
 */
#include "server/job_history.h"

#include "server/presentation.h"

namespace vorn::server {

using lib::CalendarTime;
using queue::HistoryOutcome;
using queue::HistoryRecord;
using queue::JobRequest;
using queue::copy_request_fields;
using queue::kJobRequestVersion;

unsigned long seconds_since_start(ServerState& server) {
  const CalendarTime now = server.platform.clock.now();
  // Compared before subtracting, as a negative difference would become a huge unsigned number.
  return now > server.start_time ? static_cast<unsigned long>(now - server.start_time) : 0;
}

HistoryRecord current_history_record(ServerState& server) {
  const JobRequest& request = *server.platform.queue.request(server.current_request);
  HistoryRecord record;
  record.id = server.platform.queue.request_id(server.current_request);
  record.priority = server.element_priority;
  if (request.version == kJobRequestVersion) copy_request_fields(request, &record);
  record.started = server.start_time;
  record.duration = static_cast<int64_t>(seconds_since_start(server));
  return record;
}

void set_job_outcome(const JobOutcome& ended, HistoryRecord* record) {
  record->value = 0;
  // The order decides: a job cancelled by a signal must count as kCancelled, not kSignal, so this
  // test comes first. A negative exit status means the status is not known.
  if (ended.ended_on_request) {
    record->outcome = HistoryOutcome::kCancelled;
    record->value = ended.signal;
  } else if (!ended.started) {
    record->outcome = HistoryOutcome::kNotStarted;
  } else if (ended.signal != 0) {
    record->outcome = HistoryOutcome::kSignal;
    record->value = ended.signal;
  } else if (ended.exit_status < 0) {
    record->outcome = HistoryOutcome::kUnknown;
  } else {
    record->outcome = HistoryOutcome::kExited;
    record->value = ended.exit_status;
  }
}

void record_in_history(ServerState& server, const HistoryRecord& record) {
  if (!server.platform.queue.record_history(record).ok()) show_queue_notices(server);
}

}  // namespace vorn::server
