/*
 * Keeps a running total that must change with every entry added or dropped.
 */
#include "queue/output_tally.h"

#include <algorithm>

namespace vorn::queue {

void OutputTally::clear() {
  kept_.clear();
  total_ = 0;
}

void OutputTally::add(std::string id, uint64_t size) {
  const uint64_t charge = std::max(size, kLeastOutputCharge);
  kept_.emplace_back(std::move(id), charge);
  total_ += charge;
}

std::vector<std::string> OutputTally::take_excess() {
  std::vector<std::string> excess;
  // With bound 10000 and three charges of 4096, the total 12288 loses the oldest and stops at
  // 8192.
  while (bound_ != 0 && total_ > bound_ && kept_.size() > 1) {
    total_ -= kept_.front().second;
    excess.push_back(std::move(kept_.front().first));
    kept_.pop_front();
  }
  return excess;
}

}  // namespace vorn::queue
