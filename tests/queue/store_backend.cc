/*
 * Gives each conformance backend its constructor work and its way to plant an unreadable element.
 * Planting goes under the seam, by a file or a table row, because a post writes whole elements. A
 * failed step is reported through EXPECT, so the id is returned even when nothing was planted.
 */
#include "store_backend.h"

#include <fstream>

#include "postgres/scratch_cluster.h"
#include "queue/postgres/postgres_queue.h"
#include "queue/queue_name.h"
#include "queue/spool/spool_layout.h"

namespace vorn::queue {

std::string SpoolBackend::plant_bad_element(unsigned queue) const {
  std::string directory;
  Status status =
      prepare_queue_directory(setting(), queue_relative_path(queue_name_for_number(queue)), &directory);
  EXPECT_TRUE(status.ok()) << status.message;
  // Priority 15, posted one nanosecond after the epoch: no post comes before it.
  const std::string id = "f0-0000000000000001-1";
  std::ofstream(area_path(directory, SpoolArea::kWaiting) + "/" + id, std::ios::binary)
      << "a short file, not a whole element";
  return id;
}

PostgresBackend::PostgresBackend() {
  ScratchCluster& cluster = ScratchCluster::shared();
  if (cluster.binaries_missing()) {
    // The early return leaves the uri empty, so unavailable() has to be asked before setting() is
    // used.
    unavailable_ = cluster.problem();
    return;
  }
  EXPECT_TRUE(cluster.problem().empty()) << cluster.problem();
  database_ = cluster.make_database();
  uri_ = cluster.uri(database_);
  // Creating queue 1 and closing it leaves the store ready for posts with no server holding the
  // queue.
  PostgresQueueService first(uri_, StopWatch{});
  EXPECT_EQ(first.DosCreateQueue(queue_name_for_number(1).c_str()), kNoError);
  first.DosCloseQueue();
}

std::string PostgresBackend::plant_bad_element(unsigned queue) const {
  // Priority 15 at arrival 0: no post comes before it.
  const std::string id = "f0-0000000000000000";
  PgConnection connection;
  Status status = connection.connect(uri_, "vorn-tests");
  if (status.ok()) {
    // Five bytes stand where a whole element belongs.
    status = connection.run(
        "INSERT INTO vornd.requests (queue, id, priority, arrival, element) "
        "VALUES ($1::int, $2, 15, 0, $3::bytea)",
        {number_param(queue), text_param(id), bytes_param("short", 5)});
  }
  EXPECT_TRUE(status.ok()) << status.message;
  return id;
}

}  // namespace vorn::queue
