// The output table of the database backend (schema.cc): a job's output as
// rows of bytes, each with its byte offset, and an empty last row once the
// output is whole. Every row added notifies the channel `vornd_output` with
// the queue number, so a follower wakes without polling.
#ifndef VORN_QUEUE_POSTGRES_OUTPUT_ROWS_H_
#define VORN_QUEUE_POSTGRES_OUTPUT_ROWS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "queue/output_tally.h"
#include "queue/postgres/connection.h"
#include "queue/status.h"
#include "queue/store.h"

namespace vorn::queue {

// Adds bytes at byte offset start of request id's output.
Status insert_output(PgConnection& connection, int queue, const std::string& id, uint64_t start,
                     std::string_view bytes);

// Adds the last row of request id's output, size bytes long in all.
Status complete_output_rows(PgConnection& connection, int queue, const std::string& id, uint64_t size);

// Completes every output of the queue that has no last row (its server
// died), then fills tally with the complete ones, oldest (by their last
// row) first. REQUIRES: the caller serves the queue.
Status recover_outputs(PgConnection& connection, int queue, OutputTally* tally);

// Removes the outputs of the ids.
Status drop_outputs(PgConnection& connection, int queue, const std::vector<std::string>& ids);

// Request id's output from offset on, at most kOutputReadLimit bytes of it.
OutputResult select_output(PgConnection& connection, int queue, const std::string& id, uint64_t offset,
                           OutputReading* reading, Status* status);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_POSTGRES_OUTPUT_ROWS_H_
