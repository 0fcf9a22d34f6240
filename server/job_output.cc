/*
 * Bounds what is kept of a job's output while it streams in. keep sends the head to the queue
 * straight away and puts the rest in the OutputTail ring, which add_tail sends on, after a note of
 * the cut, once the job has ended. complete closes the output, from the destructor if nobody
 * called it before. After the first queue error the keeper appends nothing more.
 */
#include "server/job_output.h"

#include <algorithm>
#include <string>

#include "server/presentation.h"

namespace vorn::server {

using queue::ApiResult;
using queue::QueueService;
using queue::kNoError;

namespace {

// The tail goes to the queue in pieces no bigger than the relay's, so that
// a store that keeps a row per piece keeps rows of the usual size.
constexpr std::size_t kTailPiece = 64 * 1024;

}  // namespace

void OutputTail::add(std::string_view bytes) {
  added_ += bytes.size();
  if (bound_ == 0) return;
  if (bytes.size() >= bound_) {
    ring_.assign(bytes.substr(bytes.size() - bound_));
    oldest_ = 0;
    return;
  }
  if (ring_.size() < bound_) {
    const std::size_t fill = std::min(bound_ - ring_.size(), bytes.size());
    ring_.append(bytes.substr(0, fill));
    bytes.remove_prefix(fill);
  }
  while (!bytes.empty()) {
    const std::size_t piece = std::min(bound_ - oldest_, bytes.size());
    // With a bound of 8 and "abcdefgh" held, adding "XYZ" gives "XYZdefgh" and oldest_ 3, so
    // older() is "defgh" and newer() is "XYZ". Until the ring is full, oldest_ stays 0 and newer()
    // is empty.
    ring_.replace(oldest_, piece, bytes.substr(0, piece));
    oldest_ = (oldest_ + piece) % bound_;
    bytes.remove_prefix(piece);
  }
}

std::string_view OutputTail::older() const { return std::string_view(ring_).substr(oldest_); }

std::string_view OutputTail::newer() const { return std::string_view(ring_).substr(0, oldest_); }

std::string grouped_number(uint64_t number) {
  const std::string digits = std::to_string(number);
  std::string grouped;
  for (std::size_t at = 0; at < digits.size(); ++at) {
    // 4194304 has seven digits, so commas fall where six and three are left: 4,194,304.
    if (at > 0 && (digits.size() - at) % 3 == 0) grouped += ',';
    grouped += digits[at];
  }
  return grouped;
}

std::string output_cut_note(uint64_t cut) {
  return "\n[vornd: ... " + grouped_number(cut) +
         " bytes cut here (OUTMAX keeps the first quarter and the last three quarters) ...]\n";
}

JobOutputKeeper::JobOutputKeeper(ServerState& server)
    : server_(server),
      limit_(static_cast<uint64_t>(server.settings.output_kib) << 10),
      head_limit_(limit_ / 4),
      tail_(static_cast<std::size_t>(limit_ - head_limit_)) {}

// An output kept empty (OUTMAX=0) is completed too: a follower waiting for
// output learns of the job's end from it.
JobOutputKeeper::~JobOutputKeeper() { complete(); }

void JobOutputKeeper::complete() {
  if (completed_) return;
  // Set before the work, so a second call, such as the destructor's, does nothing. A lost output
  // is marked before it is completed.
  completed_ = true;
  add_tail();
  QueueService& queue = server_.platform.queue;
  if (failed_) queue.mark_output_lost(server_.current_request);
  check(queue.complete_output(server_.current_request).result);
}

void JobOutputKeeper::check(ApiResult result) {
  if (result == kNoError || failed_) return;
  failed_ = true;
  show_queue_notices(server_);
}

void JobOutputKeeper::append(std::string_view bytes) {
  if (!failed_ && !bytes.empty()) check(server_.platform.queue.append_output(server_.current_request, bytes).result);
}

void JobOutputKeeper::keep(std::string_view bytes) {
  if (limit_ == 0) return;
  // Bytes that straddle the limit are split: with OUTMAX=8 the head takes 2048 and the remaining
  // 6144 go to the ring.
  if (head_kept_ < head_limit_) {
    const std::size_t head = static_cast<std::size_t>(std::min<uint64_t>(head_limit_ - head_kept_, bytes.size()));
    append(bytes.substr(0, head));
    head_kept_ += head;
    bytes.remove_prefix(head);
  }
  tail_.add(bytes);
}

void JobOutputKeeper::add_tail() {
  if (tail_added_) return;
  tail_added_ = true;
  const uint64_t kept = tail_.older().size() + tail_.newer().size();
  if (tail_.added() > kept) append(output_cut_note(tail_.added() - kept));
  for (std::string_view piece : {tail_.older(), tail_.newer()}) {
    for (; !piece.empty(); piece.remove_prefix(std::min(piece.size(), kTailPiece))) {
      append(piece.substr(0, kTailPiece));
    }
  }
}

}  // namespace vorn::server
