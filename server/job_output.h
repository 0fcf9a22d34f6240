// What a job writes, kept by the queue for `vorn OUTPUT` and `vorn FOLLOW`:
// all of it when it fits in OUTMAX KiB; else the first quarter of the bound
// (as it comes), a line saying how much was cut, and the last three
// quarters (once the job has ended: a build's error is at its end). The
// console still shows it all.
#ifndef VORN_SERVER_JOB_OUTPUT_H_
#define VORN_SERVER_JOB_OUTPUT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "server/server_state.h"

namespace vorn::server {

// The newest bytes of a stream, at most a bound's worth, in a ring that
// never holds more than the bound.
class OutputTail {
 public:
  explicit OutputTail(std::size_t bound) : bound_(bound) {}
  void add(std::string_view bytes);
  // How many bytes were added in all.
  uint64_t added() const { return added_; }
  // The kept bytes, oldest first, in at most two pieces.
  std::string_view older() const;
  std::string_view newer() const;

 private:
  std::size_t bound_;
  std::string ring_;       // full once it holds bound_ bytes
  std::size_t oldest_ = 0;  // where the oldest byte is once it is full
  uint64_t added_ = 0;
};

// Keeps the current request's output from its creation until it goes, then
// adds its tail and marks it complete: on every way out of the job's run,
// also where the server ends in the middle of a job. With OUTMAX=0 it
// keeps nothing. A failure of the queue is shown once, costs the rest of that
// output (which the queue marks as lost) and never stops the job. REQUIRES:
// server.current_request is started.
class JobOutputKeeper {
 public:
  explicit JobOutputKeeper(ServerState& server);
  ~JobOutputKeeper();
  JobOutputKeeper(const JobOutputKeeper&) = delete;
  JobOutputKeeper& operator=(const JobOutputKeeper&) = delete;

  void keep(std::string_view bytes);
  // Adds the cut line and the tail once the job has ended: before its
  // history record, so that a reader that saw the end finds all that is
  // kept. Done at the keeper's end otherwise.
  void add_tail();
  // Adds the tail and marks the output complete (or lost), once: after the
  // history record, and before a stop closes the queue, which holds the
  // request no more. Done at the keeper's end otherwise.
  void complete();

 private:
  void append(std::string_view bytes);
  void check(queue::ApiResult result);

  ServerState& server_;
  const uint64_t limit_;
  const uint64_t head_limit_;
  uint64_t head_kept_ = 0;
  OutputTail tail_;
  bool tail_added_ = false;
  bool completed_ = false;
  bool failed_ = false;
};

// The line between the head and the tail of an output of which cut bytes
// were left out.
std::string output_cut_note(uint64_t cut);

// The number with a comma between each group of three digits: 4,194,304.
std::string grouped_number(uint64_t number);

}  // namespace vorn::server

#endif  // VORN_SERVER_JOB_OUTPUT_H_
