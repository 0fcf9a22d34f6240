#include "lib/log.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "lib/date_format.h"
#include "lib/file_io.h"
#include "lib/ascii.h"
#include "lib/text_format.h"

namespace vorn::lib {

namespace {

constexpr int kOpenAttempts = 11;

void sleep_seconds(unsigned seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

LogRetryWait retry_wait = sleep_seconds;

constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

// The user file calls are checked as: the filesystem uid, which a root
// server sets to a poster's while it writes that poster's job log.
// setfsuid gives the one in force when asked for an impossible one.
uid_t file_user() { return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))); }

// A symbolic link is followed only when this user or root made it: one that
// another user planted (in /tmp, say) would have a root server append to a
// file of that user's choosing, whatever the kernel's own protection says.
bool may_follow(const char* path) {
  struct stat link{};
  return lstat(path, &link) == 0 && S_ISLNK(link.st_mode) && (link.st_uid == file_user() || link.st_uid == 0);
}

enum class Opened { kOpen, kRetry, kRefused };

Opened open_once(const char* path, int* descriptor) {
  *descriptor = ::open(path, kAppendFlags | O_NOFOLLOW, 0666);
  if (*descriptor >= 0) return Opened::kOpen;
  if (errno != ELOOP) return Opened::kRetry;
  if (!may_follow(path)) return Opened::kRefused;
  *descriptor = ::open(path, kAppendFlags, 0666);
  return *descriptor >= 0 ? Opened::kOpen : Opened::kRetry;
}

// Another process may hold the file for a moment, so a failed open is
// retried before the line is given up; a link that must not be followed
// will not change its owner meanwhile and is given up at once.
// Close-on-exec: a job started while the file is open must never inherit it.
int open_for_append(const char* path) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int descriptor = -1;
    const Opened opened = open_once(path, &descriptor);
    if (opened == Opened::kOpen) return descriptor;
    if (opened == Opened::kRefused) break;
    retry_wait(1);
  }
  return -1;
}

}  // namespace

int append_log_line(const char* file_name, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string text = format_text_list(format, arguments);
  va_end(arguments);
  // The null device takes every line; a job's default log costs no open.
  if (names_equal_ignoring_case(file_name, "NUL")) return static_cast<int>(text.size());

  const int descriptor = open_for_append(log_file_path(file_name));
  if (descriptor < 0) return 0;
  // The time is read when the line is written, not when it was asked for.
  const auto now = static_cast<CalendarTime>(std::time(nullptr));
  // One write per line, so lines of several processes appending to the same
  // file interleave whole.
  // Write errors are not reported: the line has nowhere else to go.
  // A text from outside (a posted command) must not end the line early and
  // forge the next one, nor act on the terminal of whoever reads the log.
  const std::string line = std::string(format_log_time(now)) + " " + escape_control_bytes(text) + "\n";
  write_all(descriptor, line.data(), line.size());
  ::close(descriptor);
  return static_cast<int>(text.size());
}

void set_log_retry_wait(LogRetryWait wait) { retry_wait = wait != nullptr ? wait : sleep_seconds; }

const char* log_file_path(const char* file_name) {
  return names_equal_ignoring_case(file_name, "NUL") ? "/dev/null" : file_name;
}

}  // namespace vorn::lib
