#include "queue/spool/element_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "queue/spool/files.h"
#include "queue/spool/team_spool.h"

namespace vorn::queue {

namespace {

// Why the file with lstat's info must not be read as an element, or "".
std::string element_file_fault(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "it is a symbolic link, not a posted request";
  if (S_ISDIR(info.st_mode)) return "it is a directory, not a posted request";
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  if (geteuid() != 0) {
    if (info.st_uid == geteuid()) return "";
    return "it belongs to user " + std::to_string(info.st_uid) + ", not to this server's user";
  }
  // Root serves a team: each element's owner, whom the kernel set, is its
  // poster, who must be one of the team.
  if (!may_post_to_team(info.st_uid)) {
    return "it belongs to user " + user_name(info.st_uid) + ", who is not in the posting group";
  }
  // A second name is another's file linked in: its poster is not its owner.
  if (info.st_nlink > 1) return "it has other names (a hard link), not a posted request";
  return "";
}

// Why the file at path could not be opened (error_number): what it is, when
// that refuses it, else the error.
std::string unopenable_element(FileSystem& fs, const std::string& path, int error_number) {
  struct stat info{};
  if (const int look_error = fs.lstat(path, &info); look_error != 0) {
    return std::string("it cannot be examined: ") + std::strerror(look_error);
  }
  const std::string fault = element_file_fault(info);
  return fault.empty() ? std::string("it cannot be opened: ") + std::strerror(error_number) : fault;
}

// Reads at most *size bytes of the element at path into bytes; *size is how
// many. Returns "" or why the file is no element or cannot be read. The file
// is opened first and judged by its descriptor, one look-up of its name:
// O_NOFOLLOW refuses a symbolic link, O_NONBLOCK keeps a FIFO from hanging
// the reader.
std::string read_element_bytes(FileSystem& fs, const std::string& path, unsigned char* bytes,
                               std::size_t* size) {
  int fd = -1;
  int error_number = fs.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &fd);
  if (error_number != 0) return unopenable_element(fs, path, error_number);
  struct stat info{};
  error_number = fs.fstat(fd, &info);
  std::string fault = error_number != 0 ? std::string("it cannot be examined: ") + std::strerror(error_number)
                                        : element_file_fault(info);
  // An element never changes once posted, so its size says when all is in.
  const std::size_t capacity = *size;
  *size = 0;
  while (fault.empty() && *size < capacity && *size < static_cast<std::size_t>(info.st_size)) {
    std::size_t got = 0;
    error_number = fs.read(fd, bytes + *size, capacity - *size, &got);
    if (error_number != 0) fault = std::string("it cannot be read: ") + std::strerror(error_number);
    if (got == 0) break;
    *size += got;
  }
  fs.close(fd);
  return fault;
}

}  // namespace

bool read_element(const std::string& queue_directory, SpoolArea area, const std::string& name,
                  JobRequest* request, std::string* reason, FileSystem& fs) {
  return read_element_at(join_path(area_path(queue_directory, area), name), request, reason, fs);
}

bool read_element_at(const std::string& path, JobRequest* request, std::string* reason,
                     FileSystem& fs) {
  unsigned char bytes[sizeof(JobRequest) + 1];
  std::size_t size = sizeof bytes;
  *reason = read_element_bytes(fs, path, bytes, &size);
  if (!reason->empty()) return false;
  return accept_job_request(bytes, size, request, reason);
}

std::string element_name_fault(const std::string& queue_directory, SpoolArea area, const std::string& name,
                               FileSystem& fs) {
  struct stat queue{};
  struct stat element{};
  ElementName parsed;
  if (fs.stat(queue_directory, &queue) != 0 || !is_team_owned(queue) || !parse_element_name(name, &parsed) ||
      fs.lstat(join_path(area_path(queue_directory, area), name), &element) != 0) {
    return "";
  }
  // The name's priority orders the queue: above what vorn lets anyone
  // choose, it would put a member before everyone else.
  const int priority = std::max<int>(parsed.priority, parsed.posted_priority);
  if (priority > kHighestMovablePriority) {
    return "its name's priority, " + std::to_string(priority) + ", is above the " +
           std::to_string(kHighestMovablePriority) + " a poster may choose";
  }
  if (parsed.poster == element.st_uid) return "";
  return "its name is one of user " + user_name(parsed.poster) + "'s requests, and user " +
         user_name(element.st_uid) + " posted it";
}

std::string poster_of_element(const std::string& path, FileSystem& fs) {
  struct stat info{};
  if (fs.lstat(path, &info) != 0) return "";
  return user_name(info.st_uid);
}

}  // namespace vorn::queue
