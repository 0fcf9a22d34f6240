// The complete outputs a queue keeps, oldest first, and their total: which
// of them to drop so that the total keeps to its bound. Each backend keeps
// one, filled when its queue is opened and added to as outputs complete, so
// that completing an output never has to reckon up the whole queue's.
#ifndef VORN_QUEUE_OUTPUT_TALLY_H_
#define VORN_QUEUE_OUTPUT_TALLY_H_

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace vorn::queue {

// What a kept output counts as at least: an empty one still costs a file
// (or a row) of its own, and counted as nothing, the outputs of silent jobs
// would pile up without bound.
inline constexpr uint64_t kLeastOutputCharge = 4096;

class OutputTally {
 public:
  // 0 leaves no bound.
  void set_bound(uint64_t bytes) { bound_ = bytes; }
  void clear();
  // The newest complete output, counted as at least kLeastOutputCharge.
  void add(std::string id, uint64_t size);
  // The oldest ids to drop, while the total is above the bound, never the
  // newest one; they leave the tally.
  std::vector<std::string> take_excess();

 private:
  std::deque<std::pair<std::string, uint64_t>> kept_;
  uint64_t total_ = 0;
  uint64_t bound_ = 0;
};

}  // namespace vorn::queue

#endif  // VORN_QUEUE_OUTPUT_TALLY_H_
