// vorn's command line: the keywords it takes, and what a line asks of it.
#ifndef VORN_CLIENT_ARGUMENTS_H_
#define VORN_CLIENT_ARGUMENTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "queue/job_request.h"
#include "queue/queue_name.h"

namespace vorn::client {

inline constexpr int32_t kHighestElementPriority = 15;
inline constexpr int32_t kHighestPriorityClass = 4;
inline constexpr std::size_t kDefaultHistoryCount = 20;

enum class ClientAction { kPost, kList, kHistory, kCount, kCancel, kWhere, kHelp, kVersion, kHold, kRelease,
                          kMove,
                          // One request, by its id: where it is, waiting for
                          // its end, its output, posting it again, discarding
                          // it; and waiting until the queue has nothing left
                          // to do.
                          kStatus, kWait, kOutput, kFollow, kRepost, kDiscard, kWaitAll };

// What one command line asks of vorn.
struct ClientRequest {
  ClientAction action = ClientAction::kPost;
  int32_t queue = queue::kLowestQueue;
  int32_t priority = 0;        // element priority, 15 delivered first
  int32_t priority_class = 0;  // 0 leaves the server's default class
  std::string directory;       // absolute, or a drive form "X:..."
  std::string log_file = "NUL";
  std::string command;         // the command line, or "::NAME"
  std::string cancel_id;
  std::string move_id;  // MOVE=id: the request given priority
  std::string request_id;  // STATUS=, WAIT=, OUTPUT=, FOLLOW=, REPOST=, DISCARD=
  std::vector<std::string> after;  // AFTER= or AFTEROK=: the ids a post waits for, as typed
  bool after_ok = false;           // AFTEROK=: run only when each exited 0
  int64_t at = 0;  // AT=: the calendar time (seconds) it waits for, 0 for none
  bool json = false;  // LIST, HISTORY and STATUS: one JSON object per line
  std::size_t history_count = kDefaultHistoryCount;  // HISTORY: how many, newest last
};

// Reads vorn's arguments (those after the program name): the leading ones
// that are its keywords are options, the first other one starts the command
// line, which is the rest joined with single blanks; "--" ends the keywords,
// and every word after it is the command line's. A first word that plainly
// misspells a keyword (misspelt_keyword) is refused. A relative DIR or LOG is
// taken from current_directory, which is also the default directory.
// Returns "" and fills *request, or the reason the line is refused: nothing
// is ever cut or guessed to make it fit.
std::string parse_client_arguments(const std::vector<std::string>& arguments,
                                   const std::string& current_directory, ClientRequest* request);

// The element a post sends, version 3.
// REQUIRES: parse_client_arguments accepted request.
queue::JobRequest job_request_for(const ClientRequest& request);

}  // namespace vorn::client

#endif  // VORN_CLIENT_ARGUMENTS_H_
