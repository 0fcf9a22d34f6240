// A job's output in the queue's output area (spool.cc describes the
// protocol): output/<id>.part while its job runs, output/<id> once whole,
// or output/<id>.lost when the server could not keep all of it.
// Written as it comes and never flushed: kept output is no durability
// promise, and a flush per write would cost every job.
#ifndef VORN_QUEUE_SPOOL_SPOOL_OUTPUT_H_
#define VORN_QUEUE_SPOOL_SPOOL_OUTPUT_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "queue/output_tally.h"
#include "queue/spool/file_system.h"
#include "queue/status.h"
#include "queue/store.h"

namespace vorn::queue {

// The server's side: one output open at a time, the running job's.
class SpoolOutputWriter {
 public:
  // fs must outlive the writer.
  explicit SpoolOutputWriter(FileSystem& fs) : fs_(fs) {}
  ~SpoolOutputWriter() { close_part(); }
  SpoolOutputWriter(const SpoolOutputWriter&) = delete;
  SpoolOutputWriter& operator=(const SpoolOutputWriter&) = delete;

  void set_bound(uint64_t bytes) { tally_.set_bound(bytes); }
  // Completes every output a dead server left as .part, and learns the sizes
  // of the complete ones, oldest (by their last write) first.
  // REQUIRES: the caller holds the queue's lock.
  Status open(const std::string& queue_directory);
  // Appends to output/<name>.part, made at the first bytes and given to
  // owner (the job's poster, who alone reads it: 0600).
  Status append(const std::string& name, std::string_view bytes, uid_t owner);
  // Says that some of name's output could not be kept: complete names it
  // output/<name>.lost.
  void mark_lost(const std::string& name) { lost_name_ = name; }
  // Renames output/<name>.part to output/<name> (or makes it empty, owner's
  // as for append), then removes the oldest complete outputs while the area
  // is above its bound.
  Status complete(const std::string& name, uid_t owner);

 private:
  std::string path_of(const std::string& name) const;
  void close_part();
  int link_empty(const std::string& whole);
  Status drop_excess();

  FileSystem& fs_;
  std::string area_;
  OutputTally tally_;
  std::string part_name_;  // the name whose .part is open, if any
  int part_fd_ = -1;
  uint64_t part_size_ = 0;
  std::string lost_name_;  // the name mark_lost was last given
};

// The client's side: the output of id from offset on, at most
// kOutputReadLimit bytes of it. kNone for an id that is no spool name or
// has no output here.
OutputResult read_spool_output(const std::string& queue_directory, const std::string& id,
                               uint64_t offset, OutputReading* reading, Status* status,
                               FileSystem& fs = real_file_system());

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_SPOOL_OUTPUT_H_
