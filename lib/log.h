// Log appender: one timestamped line per call, the file open only for that line.
#ifndef VORN_LIB_LOG_H_
#define VORN_LIB_LOG_H_

namespace vorn::lib {

// Appends "<format_log_time(now)> <text>\n" to the named file, creating it if
// absent. "NUL" in any case names the null device. A failed open is retried:
// eleven attempts, one second apart; after the last the line is lost. A
// symbolic link is followed only when this user (the one file calls are
// checked as) or root owns it; the line for
// a name that is another user's link is lost at once.
// Control bytes of the text are written as "\xHH" (escape_control_bytes), so
// each call is one whole line. Returns the length of the formatted text, or 0
// when the file never opened.
int append_log_line(const char* file_name, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The wait between failed attempts. Tests replace it so they need not sleep;
// passing null restores the real one-second sleep.
using LogRetryWait = void (*)(unsigned seconds);
void set_log_retry_wait(LogRetryWait wait);

// Maps "NUL" (any case) to the null device; other names are returned as they are.
const char* log_file_path(const char* file_name);

}  // namespace vorn::lib

#endif  // VORN_LIB_LOG_H_
