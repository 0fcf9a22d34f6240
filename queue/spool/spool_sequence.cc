#include "queue/spool/spool_sequence.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "queue/spool/files.h"
#include "queue/spool/history_file.h"
#include "queue/spool/request_notes.h"
#include "queue/spool/spool_layout.h"

namespace vorn::queue {

namespace {

constexpr char kSequenceName[] = "sequence";
constexpr std::size_t kSequenceDigits = 16;
constexpr std::chrono::milliseconds kSequencePatience{200};

// The stamp the sequence file's first line holds; 0 for one empty or
// damaged, which the clock then outruns.
uint64_t parse_sequence(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  uint64_t stamp = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), stamp, 16);
  return text.size() == kSequenceDigits && error == std::errc() && end == text.data() + text.size() ? stamp : 0;
}

// The last short id given, on the sequence file's second line; 0 where an
// earlier release wrote none.
uint64_t parse_last_number(std::string_view text) {
  const std::size_t first_end = text.find('\n');
  if (first_end == std::string_view::npos) return 0;
  text = text.substr(first_end + 1);
  uint64_t number = 0;
  parse_short_id(text.substr(0, text.find('\n')), &number);
  return number;
}

}  // namespace

Status advance_sequence(FileSystem& fs, const std::string& queue_directory, Sequence floor,
                        SequenceTaker taker, Sequence* next, uint64_t count) {
  const std::string path = join_path(queue_directory, kSequenceName);
  int fd = -1;
  int error_number = fs.open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600, &fd);
  if (error_number != 0) return status_from_errno("cannot open", path, error_number);
  char text[kSequenceDigits + 2 + 24] = {};
  std::size_t got = 0;
  // Closing the file lets go of the lock.
  error_number = lock_within(fs, fd, kSequencePatience);
  const bool locked = error_number == 0;
  if (error_number == EWOULDBLOCK && taker == SequenceTaker::kPoster) error_number = 0;
  if (error_number == EWOULDBLOCK) {
    fs.close(fd);
    return {kErrorLockViolation, path + " is locked by another process (stopped while it posts?)"};
  }
  if (error_number == 0) error_number = fs.pread(fd, text, sizeof text - 1, 0, &got);
  if (error_number == 0) {
    const std::string_view old(text, got);
    next->stamp = std::max(floor.stamp, parse_sequence(old) + 1);
    const uint64_t step = taker == SequenceTaker::kPoster ? 1 : 0;
    next->number = std::max(floor.number, parse_last_number(old) + step);
  }
  if (error_number == 0 && !locked) {
    // Without the lock a short id could be given twice, and a write could
    // take the counters back: the post goes without one, and the file is
    // left to the lock's holder.
    next->number = 0;
  } else if (error_number == 0) {
    const uint64_t more = taker == SequenceTaker::kPoster ? count - 1 : 0;
    const int length = std::snprintf(text, sizeof text, "%016" PRIx64 "\n%" PRIu64 "\n", next->stamp + more,
                                     next->number + more);
    error_number = fs.pwrite(fd, text, static_cast<std::size_t>(length), 0);
  }
  fs.close(fd);
  if (error_number != 0) return status_from_errno("cannot update", path, error_number);
  return {};
}

Status raise_sequence_above_waiting(const std::string& queue_directory, FileSystem& fs) {
  uint64_t latest = 0;
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  const int error_number = fs.read_directory(waiting, [&latest](const char* name) {
    ElementName parsed;
    if (parse_element_name(name, &parsed)) latest = std::max(latest, parsed.posted_nanoseconds);
  });
  if (error_number != 0) return status_from_errno("cannot read", waiting, error_number);
  uint64_t highest = highest_noted_number(queue_directory, fs);
  HistoryReading reading;
  // A history that cannot be read (which the recovery tells of) leaves the
  // sequence's own count to stand, as a numbers/ entry does for a request
  // still in the queue.
  static_cast<void>(read_history(queue_directory, SIZE_MAX, &reading, fs));
  for (const HistoryRecord& record : reading.records) highest = std::max(highest, record.number);
  // At least the highest number given: the next post's is above it.
  Sequence raised;
  return advance_sequence(fs, queue_directory, {latest + 1, highest}, SequenceTaker::kServer, &raised);
}

}  // namespace vorn::queue
