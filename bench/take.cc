// bench_take DEPTH: what taking the next element costs with DEPTH requests
// waiting, through the server's own queue service.
//
// In a fresh spool (under $TMPDIR) it puts DEPTH requests of element
// priority 0 in the waiting area, written as a post writes them but without
// flushing each to disk (a flushed post costs a millisecond or more, too
// slow for 100,000), then times, in microseconds:
//   open     DosCreateQueue and the first take, which reads the waiting
//            area for the first time;
//   next     takes (DosReadQueue + DosFreeMem) of the next request in line,
//            median and mean over two windows' worth (DEPTH > 0): the mean
//            carries the rescans of the waiting area, spread over the takes;
//   fresh    takes of a priority-15 request placed (not timed) just before:
//            the server seeing a new post, the only kind of take at DEPTH 0;
//   flushed  the same after a real, flushed post (post_request);
//   start    mark_started alone, which flushes the started area to disk;
// and the process's VmRSS before the queue was opened and after, and its
// VmHWM, in KiB. One line of key=value pairs.
//
// bench_take --fill DEPTH QUEUE only places the requests, in that queue of
// $VORND_SPOOL, for a real server to be measured on.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "bench/trivial_request.h"
#include "queue/spool/spool_post.h"
#include "queue/spool/spool_queue.h"

using vorn::queue::ApiResult;
using vorn::queue::ElementName;
using vorn::queue::JobRequest;
using vorn::queue::PostOutcome;
using vorn::queue::SpoolArea;
using vorn::queue::SpoolQueueService;
using vorn::queue::Status;
using vorn::queue::StopWatch;
using vorn::queue::area_path;
using vorn::queue::format_element_name;
using vorn::queue::kNoError;
using vorn::queue::post_request;
using vorn::queue::prepare_queue_directory;
using vorn::queue::queue_name_for_number;
using vorn::queue::queue_relative_path;
using vorn::queue::spool_directory;

namespace {

constexpr unsigned kQueueNumber = 1;
constexpr uint8_t kBackgroundPriority = 0;
constexpr uint8_t kFreshPriority = 15;
constexpr long kFreshSamples = 1000;
constexpr long kFlushedSamples = 100;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_take: %s\n", what.c_str());
  std::exit(1);
}

uint64_t now_nanoseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Puts one request in the waiting area as a post does, under the name a post
// of this process at `stamp` would have, but without flushing it to disk.
void place_waiting(const std::string& queue_directory, uint8_t priority, uint64_t stamp) {
  static const JobRequest request = trivial_request("/");
  const std::string temporary = area_path(queue_directory, SpoolArea::kTemporary) + "/placed";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const bool written = fd >= 0 && write(fd, &request, sizeof request) == static_cast<ssize_t>(sizeof request);
  if (fd < 0 || close(fd) != 0 || !written) fail("cannot write " + temporary);
  const ElementName name{priority, stamp, static_cast<uint32_t>(getpid())};
  const std::string target = area_path(queue_directory, SpoolArea::kWaiting) + "/" + format_element_name(name);
  if (rename(temporary.c_str(), target.c_str()) != 0) fail("cannot rename into " + target);
}

void post_flushed(const std::string& queue_directory, uint8_t priority) {
  const PostOutcome outcome = post_request(queue_directory, trivial_request("/"), priority);
  if (!outcome.status.ok()) fail(outcome.status.message);
}

// Places `depth` requests of element priority 0 in the queue's waiting area.
std::string fill_queue(const std::string& spool, unsigned queue_number, long depth) {
  std::string queue_directory;
  const Status prepared =
      prepare_queue_directory(spool, queue_relative_path(queue_name_for_number(queue_number)), &queue_directory);
  if (!prepared.ok()) fail(prepared.message);
  const uint64_t first = now_nanoseconds();
  for (long index = 0; index < depth; ++index) {
    place_waiting(queue_directory, kBackgroundPriority, first + static_cast<uint64_t>(index));
  }
  return queue_directory;
}

// A /proc/self/status field in KiB ("VmRSS", "VmHWM").
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

class Stopwatch {
 public:
  double microseconds() const {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

struct Summary {
  double median = -1;
  double mean = -1;
};

Summary summarise(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], std::accumulate(values.begin(), values.end(), 0.0) / values.size()};
}

// One take and release; fails the run when nothing or the wrong one came.
void take_and_free(SpoolQueueService& queue, uint8_t expected_priority) {
  JobRequest* element = nullptr;
  uint8_t priority = 0;
  ApiResult result = queue.DosReadQueue(&element, &priority, false);
  if (result == kNoError) result = queue.DosFreeMem(element);
  if (result != kNoError) fail("take failed with code " + std::to_string(result));
  if (priority != expected_priority) fail("took an element of priority " + std::to_string(priority));
}

double timed_take(SpoolQueueService& queue, uint8_t expected_priority) {
  Stopwatch watch;
  take_and_free(queue, expected_priority);
  return watch.microseconds();
}

double timed_start(SpoolQueueService& queue, const std::string& queue_directory) {
  place_waiting(queue_directory, kFreshPriority, now_nanoseconds());
  JobRequest* element = nullptr;
  uint8_t priority = 0;
  if (queue.DosReadQueue(&element, &priority, false) != kNoError) fail("take before start failed");
  Stopwatch watch;
  const ApiResult result = queue.mark_started(element);
  const double spent = watch.microseconds();
  if (result != kNoError || queue.DosFreeMem(element) != kNoError) fail("start failed");
  return spent;
}

struct Figures {
  double open = 0;
  Summary next, fresh, flushed, start;
  long rss_after = 0;
};

Figures measure(const std::string& spool, const std::string& queue_directory, long depth) {
  Figures figures;
  SpoolQueueService queue(spool, StopWatch{});
  // The first take is of a request in line, or of one placed for it.
  if (depth == 0) place_waiting(queue_directory, kBackgroundPriority, now_nanoseconds());
  Stopwatch opening;
  if (queue.DosCreateQueue(queue_name_for_number(kQueueNumber).c_str()) != kNoError) {
    fail("cannot open the queue");
  }
  take_and_free(queue, kBackgroundPriority);
  figures.open = opening.microseconds();

  std::vector<double> times;
  const long in_line = std::min<long>(depth - 1, 2 * SpoolQueueService::kDefaultWindow);
  for (long sample = 0; sample < in_line; ++sample) times.push_back(timed_take(queue, kBackgroundPriority));
  figures.next = summarise(std::move(times));

  times.clear();
  for (long sample = 0; sample < kFreshSamples; ++sample) {
    place_waiting(queue_directory, kFreshPriority, now_nanoseconds());
    times.push_back(timed_take(queue, kFreshPriority));
  }
  figures.fresh = summarise(std::move(times));

  times.clear();
  for (long sample = 0; sample < kFlushedSamples; ++sample) {
    post_flushed(queue_directory, kFreshPriority);
    times.push_back(timed_take(queue, kFreshPriority));
  }
  figures.flushed = summarise(std::move(times));

  times.clear();
  for (long sample = 0; sample < kFlushedSamples; ++sample) times.push_back(timed_start(queue, queue_directory));
  figures.start = summarise(std::move(times));

  figures.rss_after = status_kib("VmRSS");
  queue.DosCloseQueue();
  return figures;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_take DEPTH              measure in a spool of its own\n"
               "       bench_take --fill DEPTH QUEUE only fill that queue of $VORND_SPOOL\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--fill") == 0) {
    const long depth = std::strtol(argv[2], nullptr, 10);
    const long queue_number = std::strtol(argv[3], nullptr, 10);
    if (depth < 0 || queue_number < 1 || queue_number > 255 || spool_directory().empty()) return usage();
    fill_queue(spool_directory(), static_cast<unsigned>(queue_number), depth);
    return 0;
  }
  const long depth = argc == 2 ? std::strtol(argv[1], nullptr, 10) : -1;
  if (depth < 0) return usage();
  const char* temporary = std::getenv("TMPDIR");
  std::string spool = std::string(temporary != nullptr ? temporary : "/tmp") + "/bench-take-XXXXXX";
  if (mkdtemp(spool.data()) == nullptr) fail("cannot make a spool under " + spool);
  const std::string queue_directory = fill_queue(spool, kQueueNumber, depth);

  const long rss_before = status_kib("VmRSS");
  const Figures figures = measure(spool, queue_directory, depth);
  std::printf("depth=%ld open_us=%.0f next_median_us=%.1f next_mean_us=%.1f fresh_median_us=%.1f "
              "fresh_mean_us=%.1f flushed_median_us=%.1f start_median_us=%.1f "
              "rss_before_kib=%ld rss_after_kib=%ld hwm_kib=%ld\n",
              depth, figures.open, figures.next.median, figures.next.mean, figures.fresh.median,
              figures.fresh.mean, figures.flushed.median, figures.start.median, rss_before,
              figures.rss_after, status_kib("VmHWM"));
  std::filesystem::remove_all(spool);
  return 0;
}
