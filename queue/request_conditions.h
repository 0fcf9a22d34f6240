// What a posted request may wait for besides its turn: other requests'
// ends (AFTER, AFTEROK) and a time (AT).
#ifndef VORN_QUEUE_REQUEST_CONDITIONS_H_
#define VORN_QUEUE_REQUEST_CONDITIONS_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "queue/request_ids.h"

namespace vorn::queue {

// A request another waits for: its long id and its short id (0: none).
struct Dependency {
  std::string id;
  uint64_t number = 0;
};

// What a request waits for besides its turn. A server takes it, in its
// place in delivery order, only once every request in `after` has ended
// (run and finished, been cancelled, discarded, kept aside or lost); with
// after_ok, only when each exited 0: otherwise it ends without running,
// recorded as dependency_failed with the short id of the first that did
// not. A post can name only requests that exist, so no cycle can be made.
// With `at`, it is taken only once the calendar time (seconds since the
// epoch, by the server's clock) has come; 0 is none.
struct PostConditions {
  std::vector<Dependency> after;
  bool after_ok = false;
  int64_t at = 0;
  bool empty() const { return after.empty() && at == 0; }
};

// Whether a request's time (PostConditions::at) is still to come at `now`.
inline bool at_pending(const PostConditions& conditions, int64_t now) { return conditions.at > now; }

// The calendar time now, in seconds since the epoch, by which `at` is judged.
int64_t calendar_seconds_now();

// How long a waiting take sleeps for the earliest time still to come
// (`next_at`, 0 for none: null, no timeout). The sleep is measured on a
// steady clock, so a step of the calendar clock, or a suspend, would shift
// the wake: it is cut to a minute, and each wake judges the times again.
const timespec* time_until(int64_t next_at, timespec* room);

// "<id>:<number> ..." and back, as the stores keep the dependencies; false
// for a text no format_dependencies wrote.
std::string format_dependencies(const std::vector<Dependency>& after);
bool parse_dependencies(std::string_view text, std::vector<Dependency>* after);

// The requests a post waits for as people name them: each one's short id,
// or its long id (control bytes escaped) when it has none, separator between.
std::string dependency_names(const PostConditions& conditions, const char* separator = ", ");

// The notice of a request ended unrun as its AFTEROK failed.
std::string dependency_failed_text(const std::string& id, const Dependency& failed);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_REQUEST_CONDITIONS_H_
