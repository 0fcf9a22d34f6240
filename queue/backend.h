// The one place that chooses where queues are kept, from one setting:
// VORND_SPOOL. A value of the form postgresql://... (or postgres://...) names
// a database; anything else is a spool directory, and no value at all the
// default spool. Both programs open their face of the store here, so they can
// never disagree about where a queue is.
#ifndef VORN_QUEUE_BACKEND_H_
#define VORN_QUEUE_BACKEND_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "queue/status.h"
#include "queue/store.h"

namespace vorn::queue {

struct StoreChoice {
  enum class Kind { kSpool, kDatabase };
  Kind kind = Kind::kSpool;
  std::string location;  // the spool directory (empty: none found), or the URI
};

// True for a setting that names a database rather than a directory.
bool names_database(std::string_view setting);

// What VORND_SPOOL (and, for the default spool, XDG_STATE_HOME and HOME) say.
StoreChoice choose_store();

// Where the store is, for people: "the spool <directory>" or "the database
// <uri>", its password masked.
std::string describe_store(const StoreChoice& store);

// What a job's environment gets of the store's setting: for a database,
// VORND_SPOOL without its password and no PGPASSWORD at all (an entry of a
// name alone removes it), so that no job reads its server's password; for
// a spool, nothing.
std::vector<std::string> store_environment_for_jobs();

// The server's face of the chosen store. Never null: a store that cannot be
// used fails to open with a notice saying why, so the server reports
// it the way it reports any queue it cannot open.
std::unique_ptr<QueueService> make_queue_service(const StopWatch& stop);

// The client's face of queue number `queue` (1..255) in the chosen store;
// null with *status saying why when it cannot be used.
std::unique_ptr<QueueClient> open_queue_client(unsigned queue, Status* status);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_BACKEND_H_
