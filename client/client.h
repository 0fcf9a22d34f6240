// The client `vorn`: posts a command line to a server's queue, lists what
// waits there and cancels a waiting request.
#ifndef VORN_CLIENT_CLIENT_H_
#define VORN_CLIENT_CLIENT_H_

#include <iosfwd>
#include <string>
#include <vector>

namespace vorn::client {

// Runs vorn over the arguments after the program name: results go to out,
// problems to err. Returns one of the exit codes of exit_codes.h.
int run_client(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace vorn::client

#endif  // VORN_CLIENT_CLIENT_H_
