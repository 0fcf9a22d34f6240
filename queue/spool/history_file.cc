// The history file of a spool queue.
//
// One line per request, fields separated by tabs, ended by "\n":
//
//   3  id  number  poster  priority  class  started  duration  outcome  value  command  directory  log  .
//
// "3" names this layout; the closing "." shows the line is whole, so a
// line torn by a crash is never read as a record with a shortened text.
// Earlier releases wrote layout "2", the same without the poster (the user
// who posted it, "" when unknown), and "1", without the number (the
// request's short id, 0 for none) too; both are still read. number, priority, class, started (calendar seconds), duration (seconds) and value
// are decimal, -1 where unknown; outcome is one of history_outcome_name's
// words. In the texts a backslash is written
// "\\", a tab "\t", a line feed "\n", a carriage return "\r" and any other
// control byte (below 0x20, and 0x7F) "\xHH"; all other bytes stand as they
// are. So a line holds no tab but its separators and no line feed but its
// end, and any byte sequence comes back whole.
//
// Writers are the server and posters (a cancel, a discard; on a team's
// spool the server alone, for the history is root's there): each appends
// under flock(LOCK_EX) on the file, and opens it again when the name no
// longer leads to the file it locked (another writer replaced it, below).
// Each appends a line with one write and flushes it before the request it
// records leaves the queue (a starting server removes from the queue what
// the history holds as finished, so the flush serves the removal too). A
// power cut during an append may leave the last line torn, or a run of
// zeros where the file's size reached the disk and its bytes did not; the
// next append ends it with "\n" first, readers pass over zeros and skip any
// line that does not parse. A writer waits for the lock a bounded time
// (the server a second; a stopped client must not stall it). Past the size limit the
// server writes the newest half to history.tmp, flushes it and renames it
// over the file, so a reader always sees one whole file or the other.
#include "queue/spool/history_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "lib/ascii.h"
#include "queue/spool/files.h"
#include "queue/spool/request_notes.h"
#include "queue/spool/team_spool.h"

namespace vorn::queue {

using lib::hex_digit_value;

namespace {

constexpr char kLayout[] = "3";
constexpr char kNumberedLayout[] = "2";  // no poster
constexpr char kEarlierLayout[] = "1";   // no number, no poster
constexpr char kLineEnd[] = ".";
constexpr std::size_t kFieldCount = 14;
// More than the server ever keeps, so a reader sees all of it.
constexpr std::size_t kHistoryReadLimit = 2 * kHistoryLimit;
// A line longer than this cannot have been written (three texts of at most
// 260 bytes, each byte at most four when escaped).
constexpr std::size_t kLongestLine = 16 * 1024;

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

void append_escaped(std::string_view text, std::string* line) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      *line += "\\\\";
    } else if (c == '\t') {
      *line += "\\t";
    } else if (c == '\n') {
      *line += "\\n";
    } else if (c == '\r') {
      *line += "\\r";
    } else if (is_control(byte)) {
      *line += "\\x";
      *line += kHex[byte >> 4];
      *line += kHex[byte & 0xf];
    } else {
      *line += c;
    }
  }
}

// Only what append_escaped writes is accepted, so a damaged line is found.
bool unescape(std::string_view field, std::string* text) {
  text->clear();
  for (std::size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (is_control(static_cast<unsigned char>(c))) return false;
    if (c != '\\') {
      *text += c;
      continue;
    }
    if (++i == field.size()) return false;
    switch (field[i]) {
      case '\\':
        *text += '\\';
        break;
      case 't':
        *text += '\t';
        break;
      case 'n':
        *text += '\n';
        break;
      case 'r':
        *text += '\r';
        break;
      case 'x': {
        if (i + 2 >= field.size()) return false;
        const int high = hex_digit_value(field[i + 1]);
        const int low = hex_digit_value(field[i + 2]);
        const char byte = static_cast<char>(high * 16 + low);
        if (high < 0 || low < 0 || !is_control(static_cast<unsigned char>(byte)) || byte == '\t' ||
            byte == '\n' || byte == '\r') {
          return false;
        }
        *text += byte;
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

template <typename Number>
bool parse_number(std::string_view field, Number* value) {
  if (field.empty() || field[0] == '+') return false;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), *value);
  return error == std::errc() && end == field.data() + field.size();
}

// The file's last byte, or '\n' when it is empty (or cannot be read: the
// worst that can follow is one empty line, which readers skip).
char last_byte(FileSystem& fs, int fd, off_t size) {
  char byte = '\n';
  std::size_t got = 0;
  if (size > 0 && (fs.pread(fd, &byte, 1, size - 1, &got) != 0 || got != 1)) byte = '\n';
  return byte;
}

// The whole lines among the last `most` bytes of the file of `size` bytes
// (and a last line still being written), so that no file, however it grew,
// costs more memory.
Status read_tail(FileSystem& fs, int fd, const std::string& path, off_t file_size, std::size_t most,
                 std::string* content) {
  content->clear();
  const auto size = static_cast<std::size_t>(file_size);
  // One byte more: when it is a line end, the line after it is whole.
  const off_t start = size > most ? static_cast<off_t>(size - most - 1) : 0;
  off_t offset = start;
  char buffer[64 * 1024];
  for (;;) {
    std::size_t got = 0;
    if (const int error_number = fs.pread(fd, buffer, sizeof buffer, offset, &got); error_number != 0) {
      return status_from_errno("cannot read", path, error_number);
    }
    if (got == 0) break;
    content->append(buffer, got);
    offset += static_cast<off_t>(got);
  }
  if (start > 0) {
    const std::size_t line_end = content->find('\n');
    content->erase(0, line_end == std::string::npos ? content->size() : line_end + 1);
  }
  return {};
}

// Why the opened history must not be used, or "": it records the queue's
// command lines, so it is this user's (others cannot reach it through the
// private queue directory, but may have put it there while they could).
std::string history_file_fault(const std::string& path, const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return path + " is not a regular file";
  return unsafe_owner_or_mode(path, info);
}

// Opens the history for reading or appending: a regular file of this
// user's that no one else can write, never through a link, and never blocking (on a
// FIFO put in its place, say). Returns the descriptor with *info
// describing the file, or -1.
int open_history(FileSystem& fs, const std::string& path, int flags, struct stat* info,
                 Status* status) {
  int fd = -1;
  if (const int error_number = fs.open(path, flags | O_NOFOLLOW | O_NONBLOCK, 0600, &fd);
      error_number != 0) {
    *status = status_from_errno("cannot open", path, error_number);
    return -1;
  }
  std::string fault = fs.fstat(fd, info) != 0 ? path + " cannot be examined" : history_file_fault(path, *info);
  if (!fault.empty()) {
    fs.close(fd);
    *status = {kErrorAccessDenied, fault};
    return -1;
  }
  return fd;
}

// How often a writer opens the history again because another writer
// replaced it meanwhile before it gives up.
constexpr int kMostReopens = 100;

// Opens the history for appending with the writers' lock held, *info
// describing it as locked. Returns the descriptor, or -1.
int open_history_to_append(FileSystem& fs, const std::string& path, std::chrono::milliseconds patience,
                           struct stat* info, Status* status) {
  for (int reopen = 0; reopen < kMostReopens; ++reopen) {
    const int fd = open_history(fs, path, O_RDWR | O_APPEND | O_CREAT, info, status);
    if (fd < 0) return -1;
    if (const int error_number = lock_within(fs, fd, patience); error_number != 0) {
      fs.close(fd);
      *status = error_number == EWOULDBLOCK
                    ? Status{kErrorLockViolation, path + " is locked by another process (stopped while it writes?)"}
                    : status_from_errno("cannot lock", path, error_number);
      return -1;
    }
    struct stat named{};
    if (fs.fstat(fd, info) == 0 && fs.lstat(path, &named) == 0 && named.st_ino == info->st_ino &&
        named.st_dev == info->st_dev) {
      return fd;
    }
    fs.close(fd);
  }
  *status = {kErrorWriteFault, path + " was replaced again each time it was opened"};
  return -1;
}

// Keeps the newest whole lines that fit in half the limit.
Status compact_history(FileSystem& fs, const std::string& queue_directory, std::size_t limit) {
  const std::string path = history_path(queue_directory);
  Status status;
  struct stat info{};
  const int fd = open_history(fs, path, O_RDONLY, &info, &status);
  if (fd < 0) return status;
  std::string content;
  status = read_tail(fs, fd, path, info.st_size, limit / 2, &content);
  fs.close(fd);
  if (!status.ok()) return status;
  const std::string temporary = path + ".tmp";
  status = write_file(fs, temporary, content.data(), content.size(), true);
  // A team's history stays its members' to read.
  if (!status.ok()) return status;
  if (is_team_owned(info)) status = share_with_team(fs, temporary, info.st_mode & 07777);
  if (!status.ok()) {
    fs.unlink(temporary);
    return status;
  }
  if (const int error_number = fs.rename(temporary, path); error_number != 0) {
    fs.unlink(temporary);
    return status_from_errno("cannot replace", path, error_number);
  }
  return sync_directory(fs, queue_directory);
}

}  // namespace

std::string history_path(const std::string& queue_directory) { return queue_directory + "/history"; }

std::string format_history_line(const HistoryRecord& record) {
  std::string line = kLayout;
  const auto add_number = [&line](int64_t number) { line += '\t' + std::to_string(number); };
  const auto add_text = [&line](std::string_view text) {
    line += '\t';
    append_escaped(text, &line);
  };
  add_text(record.id);
  line += '\t' + std::to_string(record.number);
  add_text(record.poster);
  add_number(record.priority);
  add_number(record.priority_class);
  add_number(record.started);
  add_number(record.duration);
  add_text(history_outcome_name(record.outcome));
  add_number(record.value);
  add_text(record.command);
  add_text(record.directory);
  add_text(record.log_file);
  add_text(kLineEnd);
  line += '\n';
  return line;
}

bool parse_history_line(std::string_view line, HistoryRecord* record) {
  if (line.size() > kLongestLine) return false;
  std::array<std::string_view, kFieldCount> fields;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t tab = line.find('\t', start);
    if (count == kFieldCount) return false;
    fields[count++] = line.substr(start, tab == std::string_view::npos ? tab : tab - start);
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  // Lines of the earlier layouts lack the poster, the earliest the number too.
  std::size_t f = 2;
  record->number = 0;
  record->poster.clear();
  const bool numbered = (count == kFieldCount && fields[0] == kLayout) ||
                        (count == kFieldCount - 1 && fields[0] == kNumberedLayout);
  if (numbered) {
    if (!parse_number(fields[f++], &record->number)) return false;
    if (fields[0] == kLayout && !unescape(fields[f++], &record->poster)) return false;
  } else if (count != kFieldCount - 2 || fields[0] != kEarlierLayout) {
    return false;
  }
  return unescape(fields[1], &record->id) && parse_number(fields[f], &record->priority) &&
         parse_number(fields[f + 1], &record->priority_class) && parse_number(fields[f + 2], &record->started) &&
         parse_number(fields[f + 3], &record->duration) && parse_history_outcome(fields[f + 4], &record->outcome) &&
         parse_number(fields[f + 5], &record->value) && unescape(fields[f + 6], &record->command) &&
         unescape(fields[f + 7], &record->directory) && unescape(fields[f + 8], &record->log_file) &&
         fields[f + 9] == kLineEnd;
}

Status append_history(const std::string& queue_directory, const HistoryRecord& record,
                      FileSystem& fs, std::size_t limit, std::chrono::milliseconds lock_patience) {
  const std::string path = history_path(queue_directory);
  Status status;
  struct stat info{};
  const int fd = open_history_to_append(fs, path, lock_patience, &info, &status);
  if (fd < 0) return status;
  HistoryRecord numbered = record;
  if (numbered.number == 0) numbered.number = read_request_notes(queue_directory, record.id, fs).number;
  std::string line = format_history_line(numbered);
  if (last_byte(fs, fd, info.st_size) != '\n') line.insert(line.begin(), '\n');
  if (const int error_number = fs.write(fd, line.data(), line.size()); error_number != 0) {
    status = status_from_errno("cannot write", path, error_number);
  }
  // On the disk before the request it records leaves the queue: a line
  // whose size alone reached the disk would read as zeros.
  if (const int error_number = status.ok() ? fs.fsync(fd) : 0; error_number != 0) {
    status = status_from_errno("cannot flush", path, error_number);
  }
  // A new file's name must survive a crash as well as its line.
  if (status.ok() && info.st_size == 0) status = sync_directory(fs, queue_directory);
  // Still under the lock, so that no other writer appends to the file
  // being replaced.
  if (status.ok() && static_cast<std::size_t>(info.st_size) + line.size() > limit) {
    status = compact_history(fs, queue_directory, limit);
  }
  fs.close(fd);
  return status;
}

Status read_history(const std::string& queue_directory, std::size_t newest,
                    HistoryReading* reading, FileSystem& fs) {
  *reading = HistoryReading{};
  const std::string path = history_path(queue_directory);
  reading->source = path;
  Status status;
  struct stat info{};
  const int fd = open_history(fs, path, O_RDONLY, &info, &status);
  if (fd < 0) return status.result == kErrorFileNotFound ? Status{} : status;
  std::string content;
  status = read_tail(fs, fd, path, info.st_size, kHistoryReadLimit, &content);
  fs.close(fd);
  if (!status.ok()) return status;
  // Whatever follows the last line end is a line still being written.
  const std::size_t whole = content.rfind('\n');
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; whole != std::string::npos && start <= whole;) {
    const std::size_t end = content.find('\n', start);
    lines.emplace_back(content.data() + start, end - start);
    start = end + 1;
  }
  for (auto line = lines.rbegin(); line != lines.rend() && reading->records.size() < newest; ++line) {
    // Zeros are where a power cut kept a size whose bytes never reached the
    // disk: no line, and no damage to count; a whole line may follow them.
    line->remove_prefix(std::min(line->find_first_not_of('\0'), line->size()));
    HistoryRecord record;
    if (parse_history_line(*line, &record)) {
      reading->records.push_back(std::move(record));
    } else if (!line->empty()) {
      ++reading->damaged;
    }
  }
  std::reverse(reading->records.begin(), reading->records.end());
  return {};
}

namespace {

// The length bytes of the open file from offset (fewer at its end).
Status read_range(FileSystem& fs, int fd, const std::string& path, uint64_t offset, uint64_t length,
                  std::string* content) {
  content->resize(static_cast<std::size_t>(length));
  std::size_t filled = 0;
  while (filled < content->size()) {
    std::size_t got = 0;
    if (const int error_number = fs.pread(fd, content->data() + filled, content->size() - filled,
                                          static_cast<off_t>(offset + filled), &got);
        error_number != 0) {
      return status_from_errno("cannot read", path, error_number);
    }
    if (got == 0) break;
    filled += got;
  }
  content->resize(filled);
  return {};
}

// The whole lines of content, each handed to take (without its "\n"); the
// bytes they take up with their ends.
std::size_t each_whole_line(std::string_view content, const std::function<void(std::string_view)>& take) {
  const std::size_t whole = content.rfind('\n');
  if (whole == std::string_view::npos) return 0;
  for (std::size_t start = 0; start <= whole;) {
    const std::size_t end = content.find('\n', start);
    take(content.substr(start, end - start));
    start = end + 1;
  }
  return whole + 1;
}

}  // namespace

Status find_in_history(const std::string& queue_directory, const std::string& id, HistoryCursor* cursor,
                       HistoryRecord* record, bool* found, FileSystem& fs) {
  const std::string path = history_path(queue_directory);
  Status status;
  struct stat info{};
  const int fd = open_history(fs, path, O_RDONLY, &info, &status);
  if (fd < 0) return status.result == kErrorFileNotFound ? Status{} : status;
  if (info.st_dev != cursor->device || info.st_ino != cursor->inode ||
      static_cast<uint64_t>(info.st_size) < cursor->offset) {
    *cursor = {info.st_dev, info.st_ino, 0};
  }
  // What a reader of the whole history would read of it, and no more.
  const auto size = static_cast<uint64_t>(info.st_size);
  const bool cut = size - cursor->offset > kHistoryReadLimit;
  if (cut) cursor->offset = size - kHistoryReadLimit;
  std::string content;
  status = read_range(fs, fd, path, cursor->offset, size - cursor->offset, &content);
  fs.close(fd);
  if (!status.ok()) return status;
  if (cut) {
    const std::size_t torn = std::min(content.find('\n'), content.size());
    content.erase(0, torn);
    cursor->offset += torn;
  }
  // A line of another request is passed over before it is parsed.
  std::string mark = "\t";
  append_escaped(id, &mark);
  mark += '\t';
  cursor->offset += each_whole_line(content, [&](std::string_view line) {
    HistoryRecord parsed;
    const std::string_view layout = line.substr(0, line.find('\t'));
    if ((layout == kLayout || layout == kNumberedLayout) && line.substr(layout.size()).starts_with(mark) &&
        parse_history_line(line, &parsed)) {
      *record = std::move(parsed);
      *found = true;
    }
  });
  return {};
}

}  // namespace vorn::queue
