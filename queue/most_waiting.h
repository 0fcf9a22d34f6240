// The server's bound on each poster's waiting requests, which a team's
// queue publishes for its posters: a spool in its rules, a database in
// its servers' rows.
#ifndef VORN_QUEUE_MOST_WAITING_H_
#define VORN_QUEUE_MOST_WAITING_H_

#include <cstddef>

namespace vorn::queue {

inline constexpr char kMostWaitingVariable[] = "VORND_MOST_WAITING_PER_POSTER";

// The count $VORND_MOST_WAITING_PER_POSTER starts with; 0 (no bound) when
// it is unset or starts with none.
std::size_t most_waiting_setting();

}  // namespace vorn::queue

#endif  // VORN_QUEUE_MOST_WAITING_H_
