#include "store_backend.h"

#include <fstream>

#include "queue/queue_name.h"
#include "queue/spool/spool.h"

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
