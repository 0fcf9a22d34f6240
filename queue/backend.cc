/*
 * Turns one environment setting into the database or the spool implementation of the queue's two
 * faces. The two openers and the job environment each call choose_store() afresh and branch on its
 * kind, so no choice is kept between calls, and a changed environment shows in the next one.
 */
#include "queue/backend.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "queue/postgres/connection.h"
#include "queue/postgres/postgres_client.h"
#include "queue/postgres/postgres_queue.h"
#include "queue/spool/spool_layout.h"
#include "queue/spool/spool_client.h"
#include "queue/spool/spool_queue.h"

namespace vorn::queue {

namespace {

constexpr std::string_view kDatabaseSchemes[] = {"postgresql://", "postgres://"};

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

std::string describe_store(const StoreChoice& store) {
  if (store.kind == StoreChoice::Kind::kDatabase) return "the database " + masked_uri(store.location);
  return "the spool " + store.location;
}

std::vector<std::string> store_environment_for_jobs() {
  const StoreChoice store = choose_store();
  if (store.kind != StoreChoice::Kind::kDatabase) return {};
  // libpq falls back to PGPASSWORD when a URI has no password, so stripping the URI alone would
  // still leave a job able to log in.
  return {"VORND_SPOOL=" + uri_without_password(store.location), "PGPASSWORD"};
}

std::unique_ptr<QueueService> make_queue_service(const StopWatch& stop) {
  const StoreChoice store = choose_store();
  if (store.kind == StoreChoice::Kind::kDatabase) {
    return std::make_unique<PostgresQueueService>(store.location, stop);
  }
  return std::make_unique<SpoolQueueService>(store.location, stop);
}

std::unique_ptr<QueueClient> open_queue_client(unsigned queue, Status* status) {
  const StoreChoice store = choose_store();
  if (store.kind == StoreChoice::Kind::kDatabase) {
    return open_postgres_client(store.location, queue, status);
  }
  return open_spool_client(store.location, queue, status);
}

}  // namespace vorn::queue
