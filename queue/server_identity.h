// Who a server is, for a poster asking where its request runs: the host's
// name and the server's process id. The spool keeps it in the queue
// directory's `server` file, the database in each taken row.
#ifndef VORN_QUEUE_SERVER_IDENTITY_H_
#define VORN_QUEUE_SERVER_IDENTITY_H_

#include <string>
#include <string_view>

#include "queue/request_listing.h"

namespace vorn::queue {

// This process: gethostname() and getpid(); an empty host when the name
// cannot be read.
ServerIdentity this_server();

// "<pid> <host>\n", and back; false for a text that format_server_identity
// cannot have written.
std::string format_server_identity(const ServerIdentity& server);
bool parse_server_identity(std::string_view text, ServerIdentity* server);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SERVER_IDENTITY_H_
