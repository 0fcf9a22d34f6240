// The history table of the database backend (schema.cc): one row per
// request a server finished or found interrupted.
#ifndef VORN_QUEUE_POSTGRES_HISTORY_ROWS_H_
#define VORN_QUEUE_POSTGRES_HISTORY_ROWS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "queue/history.h"
#include "queue/postgres/connection.h"
#include "queue/status.h"
#include "queue/store.h"

namespace vorn::queue {

// The statement that adds a record, and its parameters for queue `queue`.
// With removing_request, the statement removes the request's row as well,
// in the same commit, and adds the record only if the row was there, taken
// or started (so that it adds none when run again after its answer was
// lost, nor after another server kept the request aside as interrupted).
const char* insert_history_statement(bool removing_request);
std::vector<PgParam> history_params(int queue, const HistoryRecord& record);

// Adds the record to queue `queue`'s history.
Status insert_history(PgConnection& connection, int queue, const HistoryRecord& record);

// What the history keeps of a request found interrupted, from a row of
// columns id, priority, element, start time in seconds.
HistoryRecord interrupted_record(const PgResult& rows, int row);

// Removes all but the newest `keep` records of the queue. REQUIRES: keep > 0.
Status trim_history(PgConnection& connection, int queue, std::size_t keep);

// The newest `newest` records, oldest first; a row of an outcome this
// release does not know counts as damaged.
Status select_history(PgConnection& connection, int queue, std::size_t newest,
                      HistoryReading* reading);

// The newest record of the request `id`; *found false when there is none
// (or only one of an outcome this release does not know).
Status select_request_history(PgConnection& connection, int queue, const std::string& id,
                              HistoryRecord* record, bool* found);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_POSTGRES_HISTORY_ROWS_H_
