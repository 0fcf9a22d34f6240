/*
 * Stores a job's output as rows of bytes keyed by queue, id and byte offset, and reads it back in
 * bounded pieces. Output is appended row by row, then closed by an empty row whose start is the
 * total length; that row is what lets a reader tell a finished output from one still growing.
 * Recovery adds the closing row where it is absent, and takes the sizes for the tally only after
 * that.
 */
#include "queue/postgres/output_rows.h"

#include "queue/postgres/schema.h"

namespace vorn::queue {

namespace {

// One statement: the row and its notification commit together. Output is
// kept with no flush to disk, so its commit does not wait for one.
constexpr const char* kInsertOutput =
    "WITH added AS (INSERT INTO vornd.output (queue, id, start, bytes, last) "
    "VALUES ($1::int, $2, $3::bigint, $4::bytea, $5::boolean) RETURNING queue) "
    "SELECT pg_notify($6, queue::text), set_config('synchronous_commit', 'off', true) FROM added";

// The notification is selected from the inserted row, so a failed insert wakes nobody. Its payload
// is the queue number as text, which PostgresClient::wait_for_notification compares with its own.
Status insert_row(PgConnection& connection, int queue, const std::string& id, uint64_t start,
                  std::string_view bytes, bool last) {
  return connection.run_kept(kInsertOutput, {number_param(queue), text_param(id),
                                        number_param(static_cast<int64_t>(start)),
                                        bytes_param(bytes.data(), bytes.size()),
                                        text_param(last ? "true" : "false"), text_param(kOutputChannel)});
}

}  // namespace

Status insert_output(PgConnection& connection, int queue, const std::string& id, uint64_t start,
                     std::string_view bytes) {
  return insert_row(connection, queue, id, start, bytes, false);
}

Status complete_output_rows(PgConnection& connection, int queue, const std::string& id, uint64_t size) {
  return insert_row(connection, queue, id, size, "", true);
}

Status recover_outputs(PgConnection& connection, int queue, OutputTally* tally) {
  // The closing row goes where the furthest row ends: rows at 0 with 100 bytes and at 100 with 50
  // give a start of 150.
  Status status = connection.run(
      "INSERT INTO vornd.output (queue, id, start, bytes, last) "
      "SELECT queue, id, max(start + length(bytes)), ''::bytea, true FROM vornd.output "
      "WHERE queue = $1::int GROUP BY queue, id HAVING NOT bool_or(last)",
      {number_param(queue)});
  PgResult rows;
  if (status.ok()) {
    status = connection.run(
        "SELECT id, sum(length(bytes)) FROM vornd.output WHERE queue = $1::int "
        "GROUP BY id ORDER BY max(written), id",
        {number_param(queue)}, &rows);
  }
  if (!status.ok()) return status;
  // Cleared only once both statements have succeeded, so a failure leaves the caller's tally as it
  // was.
  tally->clear();
  for (int row = 0; row < rows.rows(); ++row) {
    tally->add(rows.text(row, 0), static_cast<uint64_t>(rows.number(row, 1, 0)));
  }
  return {};
}

// Stops at the first failure; ids already deleted stay deleted unless the caller has a transaction
// open.
Status drop_outputs(PgConnection& connection, int queue, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    Status status = connection.run("DELETE FROM vornd.output WHERE queue = $1::int AND id = $2",
                                   {number_param(queue), text_param(id)});
    if (!status.ok()) return status;
  }
  return {};
}

OutputResult select_output(PgConnection& connection, int queue, const std::string& id, uint64_t offset,
                           OutputReading* reading, Status* status) {
  *reading = OutputReading{};
  // Bytes are read from offset up to, not including, end. The closing row may start at end itself,
  // so an output that stops exactly there completes in this read.
  const uint64_t end = offset + kOutputReadLimit;
  const std::vector<PgParam> key = {number_param(queue), text_param(id),
                                    number_param(static_cast<int64_t>(offset)),
                                    number_param(static_cast<int64_t>(end))};
  // The first row tells whether any row is there at all, even when none is
  // past the offset; no row past a read's worth is fetched.
  PgResult rows;
  *status = connection.run(
      "SELECT start, bytes, last FROM vornd.output WHERE queue = $1::int AND id = $2 "
      "AND ((start + length(bytes) > $3::bigint AND start < $4::bigint) OR start = 0 OR "
      "(last AND start <= $4::bigint)) ORDER BY start, last",
      key, &rows);
  if (!status->ok()) return OutputResult::kFailed;
  if (rows.rows() == 0) return OutputResult::kNone;
  for (int row = 0; row < rows.rows(); ++row) {
    const uint64_t start = static_cast<uint64_t>(rows.number(row, 0, 0));
    const std::string bytes = rows.bytes(row, 1);
    if (start + bytes.size() > offset && start < end) {
      // With offset 100, a row of 80 bytes starting at 60 gives from = 40 and adds its last 40
      // bytes. The test above keeps from within the row, so substr cannot throw.
      const uint64_t from = offset > start ? offset - start : 0;
      reading->bytes += bytes.substr(from, end - start - from);
    }
    // Complete once the bytes reach its last row.
    if (rows.flag(row, 2) && start <= offset + reading->bytes.size()) reading->complete = true;
  }
  return OutputResult::kRead;
}

}  // namespace vorn::queue
