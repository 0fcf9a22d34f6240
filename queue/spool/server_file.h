// <queue directory>/server: who serves the queue, written by each server
// as it takes the queue ("<pid> <host>\n", server_identity.h), not
// flushed. A server that died leaves its own there until the next one
// replaces it, so a request its dead server had taken still names it.
#ifndef VORN_QUEUE_SPOOL_SERVER_FILE_H_
#define VORN_QUEUE_SPOOL_SERVER_FILE_H_

#include <string>

#include "queue/spool/file_system.h"
#include "queue/status.h"
#include "queue/store.h"

namespace vorn::queue {

// REQUIRES: the caller holds the queue's lock.
Status write_server_file(const std::string& queue_directory, const ServerIdentity& server,
                         FileSystem& fs = real_file_system());

// The identity the file holds; an empty one when it is missing or damaged.
ServerIdentity read_server_file(const std::string& queue_directory, FileSystem& fs = real_file_system());

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_SERVER_FILE_H_
