// What a job writes, kept by the queue for `vorn OUTPUT` and `vorn FOLLOW`:
// the first OUTMAX KiB of it as it comes, then a line saying the rest was
// cut (it is still shown on the console).
#ifndef VORN_SERVER_JOB_OUTPUT_H_
#define VORN_SERVER_JOB_OUTPUT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "server/server_state.h"

// Keeps the current request's output from its creation until it goes, then
// marks the output complete: so an output is complete also when the server
// stops in the middle of a job (ServerExit). With OUTMAX=0 it keeps nothing.
// A failure of the queue is shown once, costs the rest of that output and
// never stops the job. REQUIRES: server.current_request is started.
class JobOutputKeeper {
 public:
  explicit JobOutputKeeper(ServerState& server);
  ~JobOutputKeeper();
  JobOutputKeeper(const JobOutputKeeper&) = delete;
  JobOutputKeeper& operator=(const JobOutputKeeper&) = delete;

  void keep(std::string_view bytes);

 private:
  void check(ApiResult result);

  ServerState& server_;
  const uint64_t limit_;
  uint64_t kept_ = 0;
  bool cut_ = false;
  bool failed_ = false;
};

// The line that ends an output cut at limit bytes.
std::string output_cut_note(uint64_t limit);

#endif  // VORN_SERVER_JOB_OUTPUT_H_
