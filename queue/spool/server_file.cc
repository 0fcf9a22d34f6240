/*
 * Keeps a server's identity as one line of text in the queue directory and reads it back,
 * reporting every read failure as an empty identity.
 */
#include "queue/spool/server_file.h"

#include <fcntl.h>

#include <string_view>

#include "queue/server_identity.h"
#include "queue/spool/files.h"

namespace vorn::queue {

namespace {

constexpr char kServerFile[] = "server";
// More than a pid, a blank, the longest host name and a line end.
constexpr std::size_t kLongestServerFile = 512;

}  // namespace

Status write_server_file(const std::string& queue_directory, const ServerIdentity& server,
                         FileSystem& fs) {
  const std::string text = format_server_identity(server);
  return write_file(fs, join_path(queue_directory, kServerFile), text.data(), text.size(), false);
}

ServerIdentity read_server_file(const std::string& queue_directory, FileSystem& fs) {
  ServerIdentity server;
  int fd = -1;
  // O_NONBLOCK keeps a FIFO under this name from blocking the open; O_NOFOLLOW makes a symbolic
  // link fail it.
  if (fs.open(join_path(queue_directory, kServerFile), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &fd) != 0) {
    return server;
  }
  char text[kLongestServerFile];
  std::size_t got = 0;
  // After a failed read the parser gets zero bytes, not the uninitialized buffer.
  if (fs.read(fd, text, sizeof text, &got) != 0) got = 0;
  fs.close(fd);
  // Drops whatever a failed parse may have left half filled.
  if (!parse_server_identity(std::string_view(text, got), &server)) server = {};
  return server;
}

}  // namespace vorn::queue
