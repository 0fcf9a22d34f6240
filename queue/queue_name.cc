/*
 * Builds a queue's name from its number, padded to at least three digits: 1234 stays whole.
 */
#include "queue/queue_name.h"

#include <cstdio>

namespace vorn::queue {

std::string queue_name_for_number(unsigned number) {
  char name[32];
  std::snprintf(name, sizeof name, "\\queues\\job%03u.que", number);
  return name;
}

}  // namespace vorn::queue
