/*
 * Writes finished and interrupted requests to vornd.history and turns its rows back into
 * HistoryRecord values. The statement texts are joined at start-up from shared pieces, so the
 * pieces must stay defined above their users. Both inserts take the parameter list of
 * history_params, and both readers share one column list and one row decoder; each pair works by
 * position and must change together. What counts as newest is decided by seq, not by start time,
 * in trimming and in reading alike.
 */
#include "queue/postgres/history_rows.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace vorn::queue {

namespace {

const std::string kHistoryColumns =
    "INSERT INTO vornd.history (queue, id, priority, priority_class, command, directory, "
    "log_file, started, duration, outcome, value, number, poster) ";
// A $12 of 0 becomes null through NULLIF, so the number is then taken from the request's row. The
// poster has no parameter: it comes from that row, or is the session's database role once the row
// is gone.
const std::string kHistoryValues =
    "$1::int, $2, $3::int, $4::int, $5::bytea, $6::bytea, $7::bytea, $8::bigint, $9::bigint, "
    "$10, $11::int, "
    // The request's own number and poster while its row is there (a
    // data-modifying WITH does not hide it from the same statement).
    "COALESCE(NULLIF($12::bigint, 0), (SELECT number FROM vornd.requests WHERE queue = $1::int AND id = $2)), "
    "COALESCE((SELECT poster FROM vornd.requests WHERE queue = $1::int AND id = $2), current_user)";

// A record is committed to the disk before it counts, whatever the
// session's default (SET LOCAL, by set_config).
const std::string kDurable = "(SELECT set_config('synchronous_commit', 'on', true)) AS durable";

const std::string kInsertHistory = kHistoryColumns + "SELECT " + kHistoryValues + " FROM " + kDurable;
// The insert selects from finished, which has a row only if the DELETE removed one; joined with
// the single row of durable, an empty finished therefore inserts nothing.
const std::string kInsertHistoryRemovingRequest =
    "WITH finished AS (DELETE FROM vornd.requests WHERE queue = $1::int AND id = $2 "
    "AND state IN ('taken', 'started') RETURNING id) " +
    kHistoryColumns + "SELECT " + kHistoryValues + " FROM finished, " + kDurable;

}  // namespace

const char* insert_history_statement(bool removing_request) {
  // Both operands are strings of static lifetime, so no temporary is made and the pointer stays
  // valid after the return.
  return (removing_request ? kInsertHistoryRemovingRequest : kInsertHistory).c_str();
}

std::vector<PgParam> history_params(int queue, const HistoryRecord& record) {
  return {number_param(queue), text_param(record.id), number_param(record.priority),
          number_param(record.priority_class),
          bytes_param(record.command.data(), record.command.size()),
          bytes_param(record.directory.data(), record.directory.size()),
          bytes_param(record.log_file.data(), record.log_file.size()), number_param(record.started),
          number_param(record.duration), text_param(history_outcome_name(record.outcome)),
          number_param(record.value), number_param(static_cast<int64_t>(record.number))};
}

Status insert_history(PgConnection& connection, int queue, const HistoryRecord& record) {
  return connection.run(insert_history_statement(false), history_params(queue, record));
}

// The subselect finds the seq of the keep-th newest row: with keep 3 and seqs 10 to 14, OFFSET 2
// gives 12, and 10 and 11 go. With fewer than keep rows it is null, the comparison is not true and
// nothing is deleted. A keep of 0 would give a negative OFFSET, which PostgreSQL refuses.
Status trim_history(PgConnection& connection, int queue, std::size_t keep) {
  return connection.run(
      "DELETE FROM vornd.history WHERE queue = $1::int AND seq < "
      "(SELECT seq FROM vornd.history WHERE queue = $1::int ORDER BY seq DESC "
      "OFFSET $2::bigint - 1 LIMIT 1)",
      {number_param(queue), number_param(static_cast<int64_t>(keep))});
}

namespace {

const std::string kSelectHistory =
    "SELECT id, priority, priority_class, command, directory, log_file, started, duration, "
    "outcome, value, number, poster FROM vornd.history ";

// A row of kSelectHistory; false for an outcome this release does
// not know.
bool record_from_row(const PgResult& rows, int row, HistoryRecord* record) {
  // Tested first, so that a row with an unknown outcome is given up before the other fields are
  // filled.
  if (!parse_history_outcome(rows.text(row, 8), &record->outcome)) return false;
  record->id = rows.text(row, 0);
  record->priority = static_cast<int>(rows.number(row, 1, 0));
  record->priority_class = static_cast<int32_t>(rows.number(row, 2, 0));
  record->command = rows.bytes(row, 3);
  record->directory = rows.bytes(row, 4);
  record->log_file = rows.bytes(row, 5);
  // A null start or duration reads as -1, the default fallback of number(); the other numbers here
  // fall back to 0.
  record->started = rows.number(row, 6);
  record->duration = rows.number(row, 7);
  record->value = static_cast<int>(rows.number(row, 9, 0));
  record->number = static_cast<uint64_t>(rows.number(row, 10, 0));
  record->poster = rows.text(row, 11);
  return true;
}

}  // namespace

Status select_history(PgConnection& connection, int queue, std::size_t newest,
                      HistoryReading* reading) {
  *reading = HistoryReading{};
  // Set before the query runs, so that a failed reading still names its source.
  reading->source = connection.masked() + ", queue " + std::to_string(queue);
  PgResult rows;
  // The cap keeps a huge count from turning negative in the cast, since PostgreSQL refuses a
  // negative LIMIT.
  Status status = connection.run(
      (kSelectHistory + "WHERE queue = $1::int ORDER BY seq DESC LIMIT $2::bigint").c_str(),
      {number_param(queue),
       number_param(static_cast<int64_t>(std::min<std::size_t>(newest, INT64_MAX)))},
      &rows);
  if (!status.ok()) return status;
  // The rows arrive newest first; walking them backwards turns seqs 9, 8, 7 into 7, 8, 9.
  for (int row = rows.rows() - 1; row >= 0; --row) {
    HistoryRecord record;
    if (!record_from_row(rows, row, &record)) {
      // A damaged row has already used up a place in the LIMIT, so fewer than newest records may
      // come back.
      ++reading->damaged;
      continue;
    }
    reading->records.push_back(std::move(record));
  }
  return {};
}

Status select_request_history(PgConnection& connection, int queue, const std::string& id,
                              HistoryRecord* record, bool* found) {
  PgResult rows;
  Status status = connection.run(
      (kSelectHistory + "WHERE queue = $1::int AND id = $2 ORDER BY seq DESC LIMIT 1").c_str(),
      {number_param(queue), text_param(id)}, &rows);
  *found = status.ok() && rows.rows() == 1 && record_from_row(rows, 0, record);
  // *found is false both for a failed query and for a missing record; only the status tells them
  // apart.
  return status;
}

HistoryRecord interrupted_record(const PgResult& rows, int row) {
  HistoryRecord record;
  record.id = rows.text(row, 0);
  record.priority = static_cast<int>(rows.number(row, 1, 0));
  record.outcome = HistoryOutcome::kInterrupted;
  record.started = rows.number(row, 3);
  const std::string element = rows.bytes(row, 2);
  JobRequest request{};
  std::string unreadable;
  // An element that cannot be decoded still leaves a record with its id, priority, outcome and
  // start; the reason in unreadable is dropped.
  if (accept_job_request(reinterpret_cast<const unsigned char*>(element.data()), element.size(),
                         &request, &unreadable)) {
    copy_request_fields(request, &record);
  }
  return record;
}

}  // namespace vorn::queue
