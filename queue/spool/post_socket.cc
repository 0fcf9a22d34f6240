#include "queue/spool/post_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "queue/spool/files.h"
#include "queue/spool/team_spool.h"

namespace vorn::queue {

namespace {

constexpr char kMessageTag[4] = {'v', 'p', 's', '1'};
// Past this a server that greeted has stopped or hangs; the post may or
// may not be in the queue, which LIST tells.
constexpr std::chrono::seconds kAnswerPatience{30};

// Whether the socket at path can only be the queue's server's: a socket
// (not a link) of the queue's owner (this user, or root on a team's spool,
// whose posting group, the queue's group, may connect), open to no one
// else. *owner is its owner.
bool socket_is_trusted(FileSystem& fs, const std::string& queue_directory, const std::string& path,
                       uid_t* owner) {
  struct stat queue{};
  struct stat info{};
  if (fs.stat(queue_directory, &queue) != 0 || fs.lstat(path, &info) != 0) return false;
  const bool team = is_team_owned(queue);
  if (!S_ISSOCK(info.st_mode) || info.st_uid != (team ? 0 : geteuid())) return false;
  if ((info.st_mode & (team ? 0007 : 0077)) != 0 || (team && info.st_gid != queue.st_gid)) return false;
  *owner = info.st_uid;
  return true;
}

// A connected socket, or -1: a path too long for an address, a socket no
// one listens on, or one whose backlog is full.
int connect_to(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool peer_is(int fd, uid_t owner) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == owner;
}

// What the peer writes up to its first newline, which it includes; less
// when the peer closes or patience passes first.
std::string read_line(int fd, std::chrono::milliseconds patience) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (line.empty() || line.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    char buffer[512];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  return line;
}

// The next word of *text, which loses it and the blank after it.
std::string_view next_word(std::string_view* text) {
  const std::size_t blank = std::min(text->find(' '), text->size());
  const std::string_view word = text->substr(0, blank);
  text->remove_prefix(std::min(blank + 1, text->size()));
  return word;
}

template <typename T>
T number_in(std::string_view word) {
  T value = 0;
  std::from_chars(word.data(), word.data() + word.size(), value);
  return value;
}

// The outcome an answer line tells; a line that is none is a post whose
// fate the poster cannot know.
PostOutcome parse_answer(std::string_view line) {
  PostOutcome outcome;
  outcome.result = PostResult::kUnknown;
  outcome.status = {kErrorWriteFault,
                    "the queue's server took the post and did not answer: it may or may not run (vorn LIST shows)"};
  if (line.empty() || line.back() != '\n') return outcome;
  line.remove_suffix(1);
  const std::string_view kind = next_word(&line);
  if (kind == "posted") {
    outcome.result = PostResult::kPosted;
    outcome.status = {};
    outcome.number = number_in<uint64_t>(next_word(&line));
    outcome.id = std::string(line);
    outcome.served = true;
  } else if (kind == "unknown" || kind == "refused") {
    outcome.result = kind == "unknown" ? PostResult::kUnknown : PostResult::kNotPosted;
    outcome.status.result = number_in<ApiResult>(next_word(&line));
    if (kind == "unknown") outcome.number = number_in<uint64_t>(next_word(&line));
    if (kind == "unknown") outcome.id = std::string(next_word(&line));
    outcome.status.message = std::string(line);
  }
  return outcome;
}

std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

std::string post_message(const JobRequest& request, uint8_t priority) {
  std::string bytes(kPostMessageBytes, '\0');
  std::memcpy(bytes.data(), kMessageTag, sizeof kMessageTag);
  bytes[4] = static_cast<char>(priority);
  std::memcpy(bytes.data() + 8, &request, sizeof request);
  return bytes;
}

bool parse_post_message(std::string_view bytes, JobRequest* request, uint8_t* priority) {
  if (bytes.size() != kPostMessageBytes || std::memcmp(bytes.data(), kMessageTag, sizeof kMessageTag) != 0) {
    return false;
  }
  *priority = static_cast<uint8_t>(bytes[4]);
  std::memcpy(request, bytes.data() + 8, sizeof *request);
  return true;
}

std::string post_answer(const PostOutcome& outcome) {
  const std::string code = std::to_string(outcome.status.result);
  const std::string number = std::to_string(outcome.number);
  switch (outcome.result) {
    case PostResult::kPosted:
      return "posted " + number + " " + outcome.id + "\n";
    case PostResult::kUnknown:
      return "unknown " + code + " " + number + " " + outcome.id + " " + one_line(outcome.status.message) + "\n";
    case PostResult::kNotPosted:
      break;
  }
  return "refused " + code + " " + one_line(outcome.status.message) + "\n";
}

bool post_through_server(const std::string& queue_directory, const JobRequest& request, uint8_t priority,
                         FileSystem& fs, PostOutcome* outcome, std::chrono::milliseconds greeting_patience) {
  const std::string path = join_path(queue_directory, kPostSocketName);
  uid_t owner = 0;
  if (!socket_is_trusted(fs, queue_directory, path, &owner)) return false;
  const int fd = connect_to(path);
  if (fd < 0) return false;
  // Until the message is sent whole the server has nothing to post (it
  // drops a part), so the poster may still post its own file.
  const std::string message = post_message(request, priority);
  const bool sent = peer_is(fd, owner) && read_line(fd, greeting_patience) == kPostGreeting &&
                    send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
  const std::string answer = sent ? read_line(fd, kAnswerPatience) : "";
  close(fd);
  if (!sent || answer == kClosingAnswer) return false;
  *outcome = parse_answer(answer);
  return true;
}

}  // namespace vorn::queue
