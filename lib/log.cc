#include "lib/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "lib/date_format.h"
#include "lib/options.h"
#include "lib/text_format.h"

namespace {

constexpr int kOpenAttempts = 11;

void sleep_seconds(unsigned seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

LogRetryWait retry_wait = sleep_seconds;

// Another process may hold the file for a moment, so a failed open is
// retried before the line is given up. Close-on-exec: a job started while
// the file is open must never inherit it.
int open_for_append(const char* path) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    const int descriptor = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor >= 0) return descriptor;
    retry_wait(1);
  }
  return -1;
}

// Write errors are not reported (the line has nowhere else to go), but a
// short write or a signal must not cut the line.
void write_all(int descriptor, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t written = ::write(descriptor, line.data() + done, line.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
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
  write_all(descriptor, std::string(format_log_time(now)) + " " + text + "\n");
  ::close(descriptor);
  return static_cast<int>(text.size());
}

void set_log_retry_wait(LogRetryWait wait) { retry_wait = wait != nullptr ? wait : sleep_seconds; }

const char* log_file_path(const char* file_name) {
  return names_equal_ignoring_case(file_name, "NUL") ? "/dev/null" : file_name;
}
