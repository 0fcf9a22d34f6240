// The client `vorn`: posts a command line to a server's queue, lists what
// waits there and cancels a waiting request.
#ifndef VORN_CLIENT_CLIENT_H_
#define VORN_CLIENT_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "queue/job_request.h"
#include "queue/queue_name.h"

// Exit codes of vorn.
inline constexpr int kExitDone = 0;           // posted, listed, cancelled, help or version shown
inline constexpr int kExitRefused = 1;        // the command line asked for what vorn will not do
inline constexpr int kExitSpoolUnusable = 2;  // the spool could not be made, read or written

inline constexpr int32_t kHighestElementPriority = 15;
inline constexpr int32_t kHighestPriorityClass = 4;
inline constexpr std::size_t kDefaultHistoryCount = 20;

enum class ClientAction { kPost, kList, kHistory, kCount, kCancel, kHelp, kVersion };

// What one command line asks of vorn.
struct ClientRequest {
  ClientAction action = ClientAction::kPost;
  int32_t queue = kLowestQueue;
  int32_t priority = 0;        // element priority, 15 delivered first
  int32_t priority_class = 0;  // 0 leaves the server's default class
  std::string directory;       // absolute, or a drive form "X:..."
  std::string log_file = "NUL";
  std::string command;         // the command line, or "::NAME"
  std::string cancel_id;
  bool json = false;  // LIST and HISTORY: one JSON object per line
  std::size_t history_count = kDefaultHistoryCount;  // HISTORY: how many, newest last
};

// Reads vorn's arguments (those after the program name): the leading ones
// that are its keywords are options, the first other one starts the command
// line, which is the rest joined with single blanks. A relative DIR or LOG is
// taken from current_directory, which is also the default directory.
// Returns "" and fills *request, or the reason the line is refused: nothing
// is ever cut or guessed to make it fit.
std::string parse_client_arguments(const std::vector<std::string>& arguments,
                                   const std::string& current_directory, ClientRequest* request);

// The element a post sends, version 3.
// REQUIRES: parse_client_arguments accepted request.
JobRequest job_request_for(const ClientRequest& request);

// Runs vorn: results go to out, problems to err. Returns one of the exit
// codes above.
int run_client(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

#endif  // VORN_CLIENT_CLIENT_H_
