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
#include "lib/file_io.h"
#include "lib/ascii.h"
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
  const std::string line = std::string(format_log_time(now)) + " " + text + "\n";
  write_all(descriptor, line.data(), line.size());
  ::close(descriptor);
  return static_cast<int>(text.size());
}

void set_log_retry_wait(LogRetryWait wait) { retry_wait = wait != nullptr ? wait : sleep_seconds; }

const char* log_file_path(const char* file_name) {
  return names_equal_ignoring_case(file_name, "NUL") ? "/dev/null" : file_name;
}
