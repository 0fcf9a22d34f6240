#include "server/platform/job_relay.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "lib/file_io.h"

namespace vorn::server {

using lib::write_all;

namespace {

// How long the relay goes on after the job's leader has ended, while a
// process it left behind still holds the terminal or pipe: until the output
// has been quiet this long, and no longer than the limit in all.
constexpr int kQuietAfterExitMs = 20;
constexpr std::chrono::milliseconds kRelayAfterExitLimit{1000};

// One read of what *fd has: empty when nothing was there. At the end (0
// from a pipe whose writers are gone, EIO from a terminal's) *fd becomes -1.
std::string_view read_available(int* fd, char* buffer, std::size_t size) {
  const ssize_t n = ::read(*fd, buffer, size);
  if (n > 0) return {buffer, static_cast<std::size_t>(n)};
  if (n == 0 || (errno != EAGAIN && errno != EINTR)) *fd = -1;
  return {};
}

}  // namespace

void Relay::relay_output() {
  char buffer[65536];
  const std::string_view bytes = read_available(&job_fd_, buffer, sizeof buffer);
  if (bytes.empty()) return;
  // A console that is gone costs the console's copy alone.
  write_all(console_fd_, bytes.data(), bytes.size());
  output_(bytes);
}

void Relay::relay_keys() {
  char buffer[256];
  const std::string_view typed = read_available(&keys_fd_, buffer, sizeof buffer);
  if (typed.empty()) return;
  const std::string keys = console_.keep_stop_keys(typed);
  if (::write(job_fd_, keys.data(), keys.size()) < 0) {
    // Dropped, as a key with no room is.
  }
}

void Relay::relay_after_exit() {
  const auto limit = std::chrono::steady_clock::now() + kRelayAfterExitLimit;
  while (job_fd_ >= 0 && std::chrono::steady_clock::now() < limit) {
    pollfd p = {job_fd_, POLLIN, 0};
    const int ready = poll(&p, 1, kQuietAfterExitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    relay_output();
  }
}

void Relay::tell(std::string_view line) {
  write_all(console_fd_, line.data(), line.size());
  output_(line);
}

}  // namespace vorn::server
