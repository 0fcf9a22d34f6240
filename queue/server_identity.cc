/*
 * Names this process by host and pid, and turns such an identity into one line of text and back.
 */
#include "queue/server_identity.h"

#include <unistd.h>

#include <charconv>

namespace vorn::queue {

ServerIdentity this_server() {
  char host[256] = {};
  // The last byte stays zero, since gethostname may leave a name it cuts short unterminated.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return {host, static_cast<int>(getpid())};
}

std::string format_server_identity(const ServerIdentity& server) {
  return std::to_string(server.pid) + " " + server.host + "\n";
}

bool parse_server_identity(std::string_view text, ServerIdentity* server) {
  const std::size_t blank = text.find(' ');
  const std::size_t end = text.find('\n');
  if (blank == std::string_view::npos || end == std::string_view::npos || end < blank) return false;
  int pid = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + blank, pid);
  // The number must fill all the text before the blank: "12x host\n" stops at the x and is
  // refused, with *server untouched.
  if (error != std::errc() || stop != text.data() + blank || pid <= 0) return false;
  server->pid = pid;
  server->host = std::string(text.substr(blank + 1, end - blank - 1));
  return true;
}

}  // namespace vorn::queue
