#include "queue/spool/spool_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <vector>

#include "queue/spool/files.h"
#include "queue/spool/spool_layout.h"

namespace vorn::queue {

namespace {

constexpr std::string_view kPartSuffix = ".part";
// Of the same length as kPartSuffix, so that renaming a part to it needs no
// room that a full disk lacks.
constexpr std::string_view kLostSuffix = ".lost";
// The area's one empty file, which the outputs of silent jobs are links to;
// no request's id begins with a dot.
constexpr char kEmptyName[] = ".empty";
constexpr char kFreshEmptyName[] = ".empty.new";

bool is_part(std::string_view name) { return name.ends_with(kPartSuffix); }

struct CompleteOutput {
  std::string name;
  timespec written;
  uint64_t size;
};

bool written_before(const CompleteOutput& a, const CompleteOutput& b) {
  return std::tie(a.written.tv_sec, a.written.tv_nsec, a.name) <
         std::tie(b.written.tv_sec, b.written.tv_nsec, b.name);
}

}  // namespace

std::string SpoolOutputWriter::path_of(const std::string& name) const { return join_path(area_, name); }

void SpoolOutputWriter::close_part() {
  if (part_fd_ >= 0) fs_.close(part_fd_);
  part_fd_ = -1;
  part_name_.clear();
  part_size_ = 0;
}

Status SpoolOutputWriter::open(const std::string& queue_directory) {
  close_part();
  tally_.clear();
  area_ = area_path(queue_directory, SpoolArea::kOutput);
  std::vector<std::string> names;
  Status status = sorted_names(fs_, area_, &names);
  if (!status.ok()) return status;
  std::vector<CompleteOutput> outputs;
  for (std::string& name : names) {
    if (name.starts_with('.')) continue;
    if (is_part(name)) {
      // Its job ended with its server: what it wrote is all there is.
      const std::string whole = name.substr(0, name.size() - kPartSuffix.size());
      if (fs_.rename(path_of(name), path_of(whole)) != 0) continue;
      name = whole;
    }
    struct stat info;
    if (fs_.lstat(path_of(name), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    outputs.push_back({name, info.st_mtim, static_cast<uint64_t>(info.st_size)});
  }
  std::sort(outputs.begin(), outputs.end(), written_before);
  for (CompleteOutput& output : outputs) tally_.add(std::move(output.name), output.size);
  return drop_excess();
}

Status SpoolOutputWriter::append(const std::string& name, std::string_view bytes, uid_t owner) {
  if (part_name_ != name) {
    close_part();
    const std::string path = path_of(name + std::string(kPartSuffix));
    int error = fs_.open(path, O_WRONLY | O_CREAT | O_APPEND, 0600, &part_fd_);
    if (error != 0) return status_from_errno("cannot keep the job's output in", path, error);
    if (owner != geteuid() && ::fchown(part_fd_, owner, static_cast<gid_t>(-1)) != 0) {
      error = errno;
      close_part();
      return status_from_errno("cannot give its poster the job's output in", path, error);
    }
    part_name_ = name;
  }
  const int error = fs_.write(part_fd_, bytes.data(), bytes.size());
  if (error != 0) return status_from_errno("cannot keep the job's output in", path_of(name + ".part"), error);
  part_size_ += bytes.size();
  return {};
}

Status SpoolOutputWriter::complete(const std::string& name, uid_t owner) {
  // The area's shared empty file is this server's: another's silent job
  // gets an empty file of its own.
  if (part_name_ != name && owner != geteuid()) {
    if (Status made = append(name, {}, owner); !made.ok()) return made;
  }
  const std::string kept_name = lost_name_ == name ? name + std::string(kLostSuffix) : name;
  lost_name_.clear();
  const std::string whole = path_of(kept_name);
  uint64_t size = 0;
  int error = 0;
  if (part_name_ == name) {
    size = part_size_;
    close_part();
    error = fs_.rename(path_of(name + std::string(kPartSuffix)), whole);
  } else {
    error = link_empty(whole);
  }
  if (error != 0) return status_from_errno("cannot complete the job's output", whole, error);
  tally_.add(kept_name, size);
  return drop_excess();
}

// Making a file just after a flush of the same disk can cost a millisecond
// (the start flushes before each job), a link what a rename does: a job that
// wrote nothing gets a link to the area's empty file. A link shares the
// file's time, so after a restart the outputs of silent jobs count as old
// as that file, and go first; they hold nothing.
int SpoolOutputWriter::link_empty(const std::string& whole) {
  const std::string empty = path_of(kEmptyName);
  int error = fs_.link(empty, whole);
  // None yet, or it has all the links a file may have: a fresh one.
  if (error != ENOENT && error != EMLINK) return error;
  const std::string fresh = path_of(kFreshEmptyName);
  int fd = -1;
  // Empty, so anyone who may reach the area may read it (a team's members).
  error = fs_.open(fresh, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644, &fd);
  if (error != 0) return error;
  fs_.close(fd);
  error = fs_.rename(fresh, empty);
  return error != 0 ? error : fs_.link(empty, whole);
}

Status SpoolOutputWriter::drop_excess() {
  for (const std::string& name : tally_.take_excess()) {
    const int error = fs_.unlink(path_of(name));
    if (error != 0 && error != ENOENT) {
      return status_from_errno("cannot remove an old job output", path_of(name), error);
    }
  }
  return {};
}

namespace {

// Reads the open file from offset to its end, or kOutputReadLimit bytes of
// it; *at_end says whether the end was reached.
int read_from(FileSystem& fs, int fd, uint64_t offset, std::string* bytes, bool* at_end) {
  *at_end = false;
  bytes->resize(kOutputReadLimit);
  std::size_t filled = 0;
  int error = 0;
  while (filled < kOutputReadLimit) {
    std::size_t got = 0;
    error = fs.pread(fd, bytes->data() + filled, kOutputReadLimit - filled,
                     static_cast<off_t>(offset + filled), &got);
    if (error != 0 || got == 0) {
      *at_end = error == 0;
      break;
    }
    filled += got;
  }
  bytes->resize(filled);
  return error;
}

// Where a reader looks for id's output, in the order its names follow one
// another (renamed meanwhile, it is found under the next); whether each is
// complete, and lost.
struct OutputFile {
  std::string_view suffix;
  bool complete;
  bool lost;
};
constexpr OutputFile kOutputFiles[] = {{kPartSuffix, false, false}, {"", true, false}, {kLostSuffix, true, true}};

}  // namespace

OutputResult read_spool_output(const std::string& queue_directory, const std::string& id,
                               uint64_t offset, OutputReading* reading, Status* status,
                               FileSystem& fs) {
  *reading = OutputReading{};
  ElementName parsed;
  if (!parse_element_name(id, &parsed)) return OutputResult::kNone;
  const std::string area = area_path(queue_directory, SpoolArea::kOutput);
  for (const OutputFile& file : kOutputFiles) {
    const std::string path = join_path(area, id + std::string(file.suffix));
    int fd = -1;
    int error = fs.open(path, O_RDONLY | O_NOFOLLOW, 0, &fd);
    if (error == ENOENT) continue;
    bool at_end = false;
    if (error == 0) {
      error = read_from(fs, fd, offset, &reading->bytes, &at_end);
      fs.close(fd);
    }
    if (error != 0) {
      *status = status_from_errno("cannot read the job's output", path, error);
      return OutputResult::kFailed;
    }
    reading->complete = file.complete && at_end;
    reading->lost = file.lost && reading->complete;
    return OutputResult::kRead;
  }
  return OutputResult::kNone;
}

}  // namespace vorn::queue
