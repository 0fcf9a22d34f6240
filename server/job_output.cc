#include "server/job_output.h"

#include <string>

#include "server/presentation.h"

std::string output_cut_note(uint64_t limit) {
  return "\n[vornd: output cut here: only its first " + std::to_string(limit) +
         " bytes are kept (OUTMAX); the rest was shown on the console alone]\n";
}

JobOutputKeeper::JobOutputKeeper(ServerState& server)
    : server_(server), limit_(static_cast<uint64_t>(server.settings.output_kib) << 10) {}

// An output kept empty (OUTMAX=0) is completed too: a follower waiting for
// output learns of the job's end from it.
JobOutputKeeper::~JobOutputKeeper() { check(server_.platform.queue.complete_output(server_.current_request)); }

void JobOutputKeeper::check(ApiResult result) {
  if (result == kNoError || failed_) return;
  failed_ = true;
  show_queue_notices(server_);
}

void JobOutputKeeper::keep(std::string_view bytes) {
  if (limit_ == 0 || failed_ || cut_ || bytes.empty()) return;
  const uint64_t room = limit_ - kept_;
  QueueService& queue = server_.platform.queue;
  if (bytes.size() <= room) {
    check(queue.append_output(server_.current_request, bytes));
    kept_ += bytes.size();
    return;
  }
  if (room > 0) check(queue.append_output(server_.current_request, bytes.substr(0, room)));
  kept_ = limit_;
  cut_ = true;
  if (!failed_) check(queue.append_output(server_.current_request, output_cut_note(limit_)));
}
