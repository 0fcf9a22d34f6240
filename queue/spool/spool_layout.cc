#include "queue/spool/spool_layout.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "lib/ascii.h"
#include "lib/file_io.h"
#include "queue/spool/files.h"
#include "queue/spool/team_spool.h"

namespace vorn::queue {

using lib::absolute_path;
using lib::hex_digit_value;

namespace {

bool parse_decimal(std::string_view text, uint64_t limit, uint64_t* value) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (result > (limit - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

bool parse_hex(std::string_view text, uint64_t* value) {
  uint64_t result = 0;
  for (char c : text) {
    const int digit = hex_digit_value(c);
    if (digit < 0) return false;
    result = result * 16 + static_cast<uint64_t>(digit);
  }
  *value = result;
  return !text.empty();
}

// What is wrong with a directory the queue must trust, or "" when nothing.
std::string private_directory_fault(const std::string& path, const struct stat& info) {
  if (!S_ISDIR(info.st_mode)) return path + " is not a directory";
  return unsafe_owner_or_mode(path, info);
}

// The spool's own parents (~/.local/state, say) may be missing on a fresh
// machine; they are made like mkdir -p would, and not judged.
void make_parent_directories(FileSystem& fs, const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    fs.mkdir(path.substr(0, slash), 0700);
  }
}

// How root makes a directory of a team's spool: the posting areas are the
// posting group's to write, sticky; the rest is the group's to read.
enum class TeamShare { kNone, kRead, kPost, kSpool };

mode_t team_mode(TeamShare share) {
  switch (share) {
    case TeamShare::kPost:
      return 03770;  // setgid: what a member makes there is the group's to read
    case TeamShare::kSpool:
      return 0755;
    default:
      return 0750;
  }
}

// Makes the directory if missing and checks that only this user controls
// it (or root, on a team's spool). The spool itself may be a symbolic link;
// nothing below it may. Its parents are made only when it is missing: a
// post into an existing spool makes no directory.
Status ensure_private_directory(FileSystem& fs, const std::string& path, bool follow_link,
                                bool with_parents = false, TeamShare share = TeamShare::kNone) {
  // Looked at before it is made: a mkdir of a name already there still
  // locks the directory above it, against every other poster's moves.
  struct stat info{};
  const auto examine = [&] { return follow_link ? fs.stat(path, &info) : fs.lstat(path, &info); };
  int error_number = examine();
  if (error_number == ENOENT) {
    if (with_parents) make_parent_directories(fs, path);
    error_number = fs.mkdir(path, 0700);
    if (error_number != 0 && error_number != EEXIST) {
      return status_from_errno("cannot create", path, error_number);
    }
    if (error_number == 0 && share != TeamShare::kNone) {
      if (Status shared = share_with_team(fs, path, team_mode(share)); !shared.ok()) return shared;
    }
    error_number = examine();
  }
  if (error_number != 0) return status_from_errno("cannot examine", path, error_number);
  if (!follow_link && S_ISLNK(info.st_mode)) {
    return {kErrorAccessDenied, path + " is a symbolic link: refused"};
  }
  std::string fault = private_directory_fault(path, info);
  if (!fault.empty()) return {kErrorAccessDenied, fault};
  return {};
}

// Whether root makes what is missing of the spool at path as a team's: its
// directory is the posting group's (root makes the system spool so).
TeamShare team_share_of(FileSystem& fs, const std::string& spool, SpoolArea area) {
  struct stat info{};
  if (geteuid() != 0 || fs.stat(spool, &info) != 0 || !is_team_owned(info)) return TeamShare::kNone;
  return is_posting_area(area) ? TeamShare::kPost : TeamShare::kRead;
}

// The files posters share in a team's spool, made by root as the group's:
// the sequence they move on, and what they read (the lock a client tests,
// the history, the server's rules and who it is).
void make_team_files(FileSystem& fs, const std::string& queue_directory) {
  for (const auto& [name, mode] :
       {std::pair{"sequence", 0660}, {"lock", 0640}, {"history", 0640}, {"rules", 0640}, {"server", 0640}}) {
    int fd = -1;
    const std::string path = join_path(queue_directory, name);
    if (fs.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, &fd) != 0) continue;
    // One not shared is refused to members, with its path: nothing is lost.
    static_cast<void>(give_to_team(fd, static_cast<mode_t>(mode)));
    fs.close(fd);
  }
}

// Whether a member of a team's spool goes on without the area, missing in
// a queue that a server of an earlier release made: only root can make it,
// and the server does as it starts. Asking the server then says so
// (operator_asks.h).
bool left_to_the_server(FileSystem& fs, const std::string& queue_directory, SpoolArea area) {
  struct stat info{};
  return geteuid() != 0 && (area == SpoolArea::kOperatorAsks || area == SpoolArea::kAnswers) &&
         fs.lstat(area_path(queue_directory, area), &info) == ENOENT && fs.stat(queue_directory, &info) == 0 &&
         is_team_owned(info);
}

// What lets a user other than this one and root replace what lies below
// the directory, or "". A sticky directory (like /tmp) lets others add
// names but not move or remove this user's.
std::string ancestor_fault(const std::string& path, const struct stat& info) {
  if (info.st_uid != 0 && info.st_uid != geteuid()) {
    return path + " belongs to user " + std::to_string(info.st_uid) +
           ", who could replace the spool below it: refused";
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
    return path + " can be written by other users (mode " + mode_text(info) +
           "), who could replace the spool below it: refused";
  }
  return "";
}

// As many symbolic links as the system lets one path pass through.
constexpr int kMostLinks = 40;

// Puts the names of path on the stack of names still to walk, the first on top.
void push_names(const std::string& path, std::vector<std::string>* names) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  names->insert(names->end(), parts.rbegin(), parts.rend());
}

// Why the symbolic link with lstat's info must not be followed, or "": only
// root's and this user's are; another user could point one elsewhere (one
// put in a sticky directory like /tmp, say) and send the queue with it.
std::string foreign_link_fault(const std::string& path, const struct stat& info) {
  if (info.st_uid == 0 || info.st_uid == geteuid()) return "";
  return path + " is a symbolic link of user " + std::to_string(info.st_uid) +
         ", who could point it elsewhere: refused";
}

// Where the absolute path really is, walked a name at a time as the system
// walks it, refusing every symbolic link on the way that foreign_link_fault
// refuses. The names from the first missing one on stand as they are: they
// are made as directories, never links.
Status resolve_trusted_links(FileSystem& fs, const std::string& path, std::string* real) {
  std::vector<std::string> names;
  push_names(path, &names);
  std::string walked;  // "" is the root
  bool missing = false;
  for (int links = 0; !names.empty();) {
    const std::string name = names.back();
    names.pop_back();
    if (name == "." || (name == ".." && walked.empty())) continue;
    if (name == "..") {
      walked.erase(walked.rfind('/'));
      continue;
    }
    const std::string next = walked + "/" + name;
    struct stat info{};
    const int error_number = missing ? ENOENT : fs.lstat(next, &info);
    missing = error_number == ENOENT;
    if (error_number != 0 && !missing) return status_from_errno("cannot examine", next, error_number);
    walked = next;
    if (missing || !S_ISLNK(info.st_mode)) continue;
    if (std::string fault = foreign_link_fault(next, info); !fault.empty()) return {kErrorAccessDenied, fault};
    std::string target;
    const int read_error = ++links > kMostLinks ? ELOOP : fs.read_link(next, &target);
    if (read_error != 0) return status_from_errno("cannot resolve", next, read_error);
    walked.erase(target.starts_with("/") ? 0 : walked.rfind('/'));
    push_names(target, &names);
  }
  *real = walked.empty() ? "/" : walked;
  return {};
}

// Checks every directory above the spool, where it really is (real: the
// spool itself may be a symbolic link), from the root down.
Status check_spool_ancestors(FileSystem& fs, const std::string& real) {
  for (std::size_t slash = 0; slash != std::string::npos && slash < real.size();
       slash = real.find('/', slash + 1)) {
    const std::string ancestor = slash == 0 ? "/" : real.substr(0, slash);
    struct stat info{};
    if (const int error_number = fs.lstat(ancestor, &info); error_number != 0) {
      return status_from_errno("cannot examine", ancestor, error_number);
    }
    std::string fault = ancestor_fault(ancestor, info);
    if (!fault.empty()) return {kErrorAccessDenied, fault};
  }
  return {};
}

}  // namespace

std::string spool_directory(uid_t user) {
  const char* spool = std::getenv("VORND_SPOOL");
  if (spool != nullptr && *spool != '\0') return absolute_path(spool);
  if (user == 0) return kSystemSpool;
  // A relative XDG_STATE_HOME is invalid by its own rules and is ignored.
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return join_path(state, "vornd");
  std::string home;
  if (const char* variable = std::getenv("HOME"); variable != nullptr && *variable != '\0') {
    home = variable;
  } else {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return "";
  return join_path(absolute_path(home), ".local/state/vornd");
}

std::string queue_relative_path(std::string_view queue_name) {
  constexpr std::string_view kPrefix = "\\queues\\";
  auto is_separator = [](char c) { return c == '\\' || c == '/'; };
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (queue_name.size() <= kPrefix.size()) return "";
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = queue_name[i];
    if (is_separator(kPrefix[i]) ? !is_separator(c) : lower(c) != kPrefix[i]) return "";
  }
  std::string relative = "queues";
  std::string part;
  for (std::size_t i = kPrefix.size(); i <= queue_name.size(); ++i) {
    if (i == queue_name.size() || is_separator(queue_name[i])) {
      if (part.empty() || part == "." || part == "..") return "";
      relative += "/" + part;
      part.clear();
    } else if (queue_name[i] == '\0') {
      return "";
    } else {
      part += lower(queue_name[i]);
    }
  }
  return relative;
}

std::string area_path(const std::string& queue_directory, SpoolArea area) {
  switch (area) {
    case SpoolArea::kTemporary:
      return join_path(queue_directory, "tmp");
    case SpoolArea::kWaiting:
      return join_path(queue_directory, "waiting");
    case SpoolArea::kTaken:
      return join_path(queue_directory, "taken");
    case SpoolArea::kStarted:
      return join_path(queue_directory, "started");
    case SpoolArea::kInterrupted:
      return join_path(queue_directory, "interrupted");
    case SpoolArea::kSetAside:
      return join_path(queue_directory, "rejected");
    case SpoolArea::kJobs:
      return join_path(queue_directory, "jobs");
    case SpoolArea::kOutput:
      return join_path(queue_directory, "output");
    case SpoolArea::kEndRequests:
      return join_path(queue_directory, "cancel");
    case SpoolArea::kNotes:
      return join_path(queue_directory, "notes");
    case SpoolArea::kNumbers:
      return join_path(queue_directory, "numbers");
    case SpoolArea::kOperatorAsks:
      return join_path(queue_directory, "asks");
    case SpoolArea::kAnswers:
      return join_path(queue_directory, "answers");
  }
  return queue_directory;
}

Status prepare_queue_directory(const std::string& spool, const std::string& relative,
                               std::string* queue_directory, FileSystem& fs) {
  std::string root = absolute_path(spool);
  if (root.empty()) {
    return {kErrorPathNotFound, "no spool directory: set VORND_SPOOL or HOME"};
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Before anything is made through them.
  std::string real;
  Status status = resolve_trusted_links(fs, root, &real);
  const bool system_spool = root == kSystemSpool && geteuid() == 0 && posting_group().has_value();
  if (status.ok()) {
    status = ensure_private_directory(fs, root, true, true, system_spool ? TeamShare::kSpool : TeamShare::kNone);
  }
  if (status.ok()) status = check_spool_ancestors(fs, real);
  const TeamShare shared = team_share_of(fs, root, SpoolArea::kJobs);
  std::string path = root;
  for (std::size_t start = 0; status.ok() && start < relative.size();) {
    std::size_t end = std::min(relative.find('/', start), relative.size());
    path = join_path(path, relative.substr(start, end - start));
    status = ensure_private_directory(fs, path, false, false, shared);
    start = end + 1;
  }
  for (SpoolArea area : kAllAreas) {
    if (status.ok() && !left_to_the_server(fs, path, area)) {
      status = ensure_private_directory(fs, area_path(path, area), false, false, team_share_of(fs, root, area));
    }
  }
  if (status.ok() && shared != TeamShare::kNone) make_team_files(fs, path);
  if (status.ok()) *queue_directory = path;
  return status;
}

Status restore_area(const std::string& queue_directory, SpoolArea area, FileSystem& fs) {
  return ensure_private_directory(fs, area_path(queue_directory, area), false, false,
                                  team_share_of(fs, queue_directory, area));
}

bool is_posting_area(SpoolArea area) {
  return area == SpoolArea::kTemporary || area == SpoolArea::kWaiting || area == SpoolArea::kNotes ||
         area == SpoolArea::kNumbers || area == SpoolArea::kEndRequests || area == SpoolArea::kOperatorAsks;
}

bool is_kept_aside_area(SpoolArea area) {
  return area == SpoolArea::kInterrupted || area == SpoolArea::kSetAside;
}

std::string format_element_name(const ElementName& name) {
  char text[64];
  std::snprintf(text, sizeof text, "%02x-%016" PRIx64 "-%" PRIu32, 255u - name.priority,
                name.posted_nanoseconds, name.poster);
  std::string formatted = text;
  if (name.posted_priority >= 0 && name.posted_priority != name.priority) {
    std::snprintf(text, sizeof text, "-%02x", 255u - static_cast<unsigned>(name.posted_priority));
    formatted += text;
  }
  return formatted;
}

bool parse_element_name(std::string_view text, ElementName* name) {
  constexpr std::size_t kStampStart = 3;
  constexpr std::size_t kPosterStart = kStampStart + 16 + 1;
  if (text.size() <= kPosterStart || text[2] != '-' || text[kPosterStart - 1] != '-') return false;
  const std::size_t moved_mark = text.find('-', kPosterStart);
  const std::string_view poster_text = text.substr(kPosterStart, moved_mark - kPosterStart);
  uint64_t inverse_priority = 0;
  uint64_t stamp = 0;
  uint64_t poster = 0;
  uint64_t inverse_posted = 0;
  if (!parse_hex(text.substr(0, 2), &inverse_priority) ||
      !parse_hex(text.substr(kStampStart, 16), &stamp) ||
      !parse_decimal(poster_text, UINT32_MAX, &poster)) {
    return false;
  }
  if (moved_mark != std::string_view::npos &&
      (text.size() != moved_mark + 3 || !parse_hex(text.substr(moved_mark + 1), &inverse_posted) ||
       inverse_posted == inverse_priority)) {
    return false;
  }
  name->priority = static_cast<uint8_t>(255 - inverse_priority);
  name->posted_nanoseconds = stamp;
  name->poster = static_cast<uint32_t>(poster);
  name->posted_priority = moved_mark == std::string_view::npos ? -1 : static_cast<int>(255 - inverse_posted);
  return true;
}

std::string request_id_of(const std::string& name) {
  ElementName parsed;
  if (!parse_element_name(name, &parsed) || parsed.posted_priority < 0) return name;
  parsed.priority = static_cast<uint8_t>(parsed.posted_priority);
  parsed.posted_priority = -1;
  return format_element_name(parsed);
}

std::vector<std::string> element_names_for_id(const std::string& id) {
  ElementName parsed;
  if (!parse_element_name(id, &parsed) || parsed.posted_priority >= 0) return {};
  std::vector<std::string> names = {id};
  parsed.posted_priority = parsed.priority;
  for (int priority = 0; priority <= kHighestMovablePriority; ++priority) {
    if (priority == parsed.posted_priority) continue;
    parsed.priority = static_cast<uint8_t>(priority);
    names.push_back(format_element_name(parsed));
  }
  return names;
}

std::string temporary_name() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(getpid()) + "-" + std::to_string(counter++);
}

bool parse_temporary_poster(std::string_view text, uint32_t* poster) {
  const std::size_t dash = text.find('-');
  uint64_t pid = 0;
  if (dash == std::string_view::npos || !parse_decimal(text.substr(0, dash), INT32_MAX, &pid)) {
    return false;
  }
  *poster = static_cast<uint32_t>(pid);
  return true;
}

}  // namespace vorn::queue
