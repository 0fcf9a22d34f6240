#include "queue/backend.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "queue/spool/spool_layout.h"
#include "queue/spool/spool_client.h"
#include "queue/spool/spool_queue.h"

namespace {

constexpr std::string_view kDatabaseSchemes[] = {"postgresql://", "postgres://"};

Status no_database_backend() {
  return {kErrorInvalidParameter,
          "VORND_SPOOL names a database, and this build keeps queues only in spool directories"};
}

// Stands in for a store that cannot be used, so that the server meets the
// failure where it meets every other: opening its queue.
class UnusableQueueService : public QueueService {
 public:
  explicit UnusableQueueService(Status why) : why_(std::move(why)) {}
  ApiResult DosCreateQueue(const char*) override {
    notices_.push_back({QueueNotice::Kind::kSetAside, "", why_.message});
    return why_.result;
  }
  ApiResult DosReadQueue(JobRequest**, uint8_t*, bool) override { return kErrorInvalidHandle; }
  ApiResult mark_started(JobRequest*) override { return kErrorInvalidHandle; }
  ApiResult record_job_process(const JobRequest*, int) override { return kErrorInvalidHandle; }
  ApiResult DosFreeMem(JobRequest*) override { return kErrorInvalidHandle; }
  ApiResult DosCloseQueue() override { return kErrorInvalidHandle; }
  std::vector<QueueNotice> take_notices() override { return std::exchange(notices_, {}); }
  std::string element_id(const JobRequest*) const override { return ""; }
  ApiResult record_history(const HistoryRecord&) override { return kErrorInvalidHandle; }

 private:
  Status why_;
  std::vector<QueueNotice> notices_;
};

}  // namespace

bool names_database(std::string_view setting) {
  for (std::string_view scheme : kDatabaseSchemes) {
    if (setting.starts_with(scheme)) return true;
  }
  return false;
}

StoreChoice choose_store() {
  const char* setting = std::getenv("VORND_SPOOL");
  if (setting != nullptr && names_database(setting)) return {StoreChoice::Kind::kDatabase, setting};
  return {StoreChoice::Kind::kSpool, spool_directory()};
}

std::unique_ptr<QueueService> make_queue_service(const StopWatch& stop) {
  const StoreChoice store = choose_store();
  if (store.kind == StoreChoice::Kind::kDatabase) {
    return std::make_unique<UnusableQueueService>(no_database_backend());
  }
  return std::make_unique<SpoolQueueService>(store.location, stop);
}

std::unique_ptr<QueueClient> open_queue_client(unsigned queue, Status* status) {
  const StoreChoice store = choose_store();
  if (store.kind == StoreChoice::Kind::kDatabase) {
    *status = no_database_backend();
    return nullptr;
  }
  return open_spool_client(store.location, queue, status);
}
