#include "queue/spool/request_notes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <string_view>
#include <vector>

#include "queue/spool/files.h"
#include "queue/spool/spool_layout.h"
#include "queue/store.h"

namespace vorn::queue {

namespace {

constexpr std::string_view kNumberWord = "number ";
constexpr std::string_view kAfterWord = "after ";
constexpr std::string_view kAfterOkLine = "after_ok";
constexpr std::string_view kAtWord = "at ";
// Room for the longest notes file: a number line, with room to spare.
constexpr std::size_t kNotesReadLimit = 4096;

std::string notes_path(const std::string& queue_directory, const std::string& id) {
  return join_path(area_path(queue_directory, SpoolArea::kNotes), id);
}

std::string number_path(const std::string& queue_directory, uint64_t number) {
  return join_path(area_path(queue_directory, SpoolArea::kNumbers), std::to_string(number));
}

// The start of a small file into *text, "" when there is none, and its
// owner into *owner when given and the file is there; returns 0 or the
// errno value of a failure (ENOENT counts as none).
int read_small_file(FileSystem& fs, const std::string& path, std::string* text, uid_t* owner = nullptr) {
  text->clear();
  int fd = -1;
  int error_number = fs.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &fd);
  if (error_number != 0) return error_number == ENOENT ? 0 : error_number;
  struct stat info{};
  if (owner != nullptr && fs.fstat(fd, &info) == 0) *owner = info.st_uid;
  text->assign(kNotesReadLimit, '\0');
  std::size_t got = 0;
  error_number = fs.read(fd, text->data(), text->size(), &got);
  fs.close(fd);
  text->resize(error_number == 0 ? got : 0);
  return error_number;
}

// What numbers/<number> holds: the id it names, "" for none.
std::string entry_of(const std::string& queue_directory, uint64_t number, FileSystem& fs) {
  std::string text;
  read_small_file(fs, number_path(queue_directory, number), &text);
  return text.substr(0, text.find('\n'));
}

// The value of the line that starts with word, "" when there is none.
std::string_view line_value(std::string_view text, std::string_view word) {
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (line.starts_with(word)) return line.substr(word.size());
    start = end + 1;
  }
  return {};
}

}  // namespace

namespace {

// Writes one of a request's two files: replacing what is there, or, with
// taken given, only where nothing is (*taken says something was).
Status write_notes_file(FileSystem& fs, const std::string& path, const std::string& text, bool flush,
                        bool* taken) {
  // Readable by a team's members (the areas of a private spool are not),
  // who see each other's short ids.
  constexpr mode_t kNotesMode = 0640;
  if (taken == nullptr) return write_file(fs, path, text.data(), text.size(), flush, kNotesMode);
  return write_new_file(fs, path, text.data(), text.size(), flush, kNotesMode, taken);
}

Status write_notes(const std::string& queue_directory, const std::string& id, const RequestNotes& notes,
                   bool flush, FileSystem& fs, bool* taken) {
  // Number 0 is none: a post that could not take one without its lock.
  std::string text = notes.number != 0 ? std::string(kNumberWord) + std::to_string(notes.number) + "\n" : "";
  if (!notes.conditions.after.empty()) {
    text += std::string(kAfterWord) + format_dependencies(notes.conditions.after) + "\n";
    if (notes.conditions.after_ok) text += std::string(kAfterOkLine) + "\n";
  }
  if (notes.conditions.at != 0) text += std::string(kAtWord) + std::to_string(notes.conditions.at) + "\n";
  const std::string path = notes_path(queue_directory, id);
  Status status = write_notes_file(fs, path, text, flush, taken);
  // What was there is another's: nothing of this post's to take back.
  if (!status.ok() || (taken != nullptr && *taken)) return status;
  if (notes.number != 0) {
    status = write_notes_file(fs, number_path(queue_directory, notes.number), id + "\n", flush, taken);
  }
  if (status.ok() && taken != nullptr && *taken) {
    fs.unlink(path);
    return status;
  }
  if (status.ok() && flush) status = sync_directory(fs, area_path(queue_directory, SpoolArea::kNotes));
  if (status.ok() && flush) status = sync_directory(fs, area_path(queue_directory, SpoolArea::kNumbers));
  if (!status.ok()) forget_request_notes(queue_directory, id, fs);
  return status;
}

}  // namespace

Status write_request_notes(const std::string& queue_directory, const std::string& id,
                           const RequestNotes& notes, bool flush, FileSystem& fs) {
  return write_notes(queue_directory, id, notes, flush, fs, nullptr);
}

Status write_new_request_notes(const std::string& queue_directory, const std::string& id,
                               const RequestNotes& notes, bool flush, FileSystem& fs, bool* taken) {
  return write_notes(queue_directory, id, notes, flush, fs, taken);
}

RequestNotes read_request_notes(const std::string& queue_directory, const std::string& id, FileSystem& fs) {
  RequestNotes notes;
  // For showing: notes that cannot be read show as none.
  static_cast<void>(load_request_notes(queue_directory, id, fs, &notes));
  return notes;
}

Status load_request_notes(const std::string& queue_directory, const std::string& id, FileSystem& fs,
                          RequestNotes* loaded) {
  RequestNotes& notes = *loaded = RequestNotes{};
  if (!is_request_id_text(id)) return {};
  const std::string path = notes_path(queue_directory, id);
  std::string text;
  uid_t owner = geteuid();
  if (const int error_number = read_small_file(fs, path, &text, &owner); error_number != 0) {
    return status_from_errno("cannot read", path, error_number);
  }
  parse_short_id(line_value(text, kNumberWord), &notes.number);
  // On a team's spool a member writes its own notes and could claim there
  // another's short id: notes of neither root nor this user give a number
  // only when its numbers/ entry names their request.
  if (notes.number != 0 && owner != 0 && owner != geteuid() && entry_of(queue_directory, notes.number, fs) != id) {
    notes.number = 0;
  }
  parse_dependencies(line_value(text, kAfterWord), &notes.conditions.after);
  notes.conditions.after_ok = !notes.conditions.after.empty() &&
                              ("\n" + text).find("\n" + std::string(kAfterOkLine) + "\n") != std::string::npos;
  const std::string_view at = line_value(text, kAtWord);
  std::from_chars(at.data(), at.data() + at.size(), notes.conditions.at);
  return {};
}

std::string id_of_number(const std::string& queue_directory, uint64_t number, FileSystem& fs) {
  const std::string text = entry_of(queue_directory, number, fs);
  if (!is_request_id_text(text)) return "";
  // An entry must name a request whose own notes give it this number: on a
  // team's spool a member could plant one naming another's request.
  return read_request_notes(queue_directory, text, fs).number == number ? text : "";
}

void forget_request_notes(const std::string& queue_directory, const std::string& id, FileSystem& fs) {
  if (!is_request_id_text(id)) return;
  const RequestNotes notes = read_request_notes(queue_directory, id, fs);
  // Only the entry that still names this request: the number is never
  // given twice, but a damaged entry is no one's to remove.
  if (notes.number != 0 && id_of_number(queue_directory, notes.number, fs) == id) {
    fs.unlink(number_path(queue_directory, notes.number));
  }
  fs.unlink(notes_path(queue_directory, id));
}

uint64_t highest_noted_number(const std::string& queue_directory, FileSystem& fs) {
  std::vector<uint64_t> numbers;
  fs.read_directory(area_path(queue_directory, SpoolArea::kNumbers), [&numbers](const char* name) {
    uint64_t number = 0;
    if (parse_short_id(name, &number)) numbers.push_back(number);
  });
  std::sort(numbers.begin(), numbers.end(), std::greater<>());
  // Only an entry that names its request counts: on a team's spool a
  // member can make numbers/<N> for any N.
  for (const uint64_t number : numbers) {
    if (!id_of_number(queue_directory, number, fs).empty()) return number;
  }
  return 0;
}

}  // namespace vorn::queue
