// Queues are numbered; the server names each one as it was first named.
#ifndef VORN_QUEUE_QUEUE_NAME_H_
#define VORN_QUEUE_QUEUE_NAME_H_

#include <cstdint>
#include <string>

namespace vorn::queue {

inline constexpr int32_t kLowestQueue = 1;
inline constexpr int32_t kHighestQueue = 255;

// The server's queue name for a queue number: "\queues\job007.que".
std::string queue_name_for_number(unsigned number);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_QUEUE_NAME_H_
