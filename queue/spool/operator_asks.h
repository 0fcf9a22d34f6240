// What a member of a team's spool who is not root asks its server to do:
// the sticky areas leave another member's files to root alone, and the
// kept-aside areas are root's, so an operator's move of another's waiting
// request, a hold and a release, and a discard or a repost of a request
// kept aside (by its poster or an operator) go through the server, which
// runs as root (operator_asks.cc describes the files). vorn writes the ask
// and waits for the answer; the server carries out only what the asker may
// do, keeping every element's owner.
#ifndef VORN_QUEUE_SPOOL_OPERATOR_ASKS_H_
#define VORN_QUEUE_SPOOL_OPERATOR_ASKS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "queue/queue_service.h"
#include "queue/spool/file_system.h"
#include "queue/status.h"

namespace vorn::queue {

enum class AskKind { kMove, kDiscard, kHold, kRelease, kRepost };

struct OperatorAsk {
  AskKind kind = AskKind::kHold;
  std::string id;         // the request moved, discarded or reposted
  uint8_t priority = 0;   // the priority it is moved to
};

// What the server's own call answered: its result (a MoveResult, a
// DiscardResult or a RepostResult as a number), its status, for a hold or a
// release whether it changed anything, and for a repost how the new
// request was posted (a PostResult as a number), its id and short id, and
// the repost's reason.
struct AskAnswer {
  int result = 0;
  Status status;
  bool changed = false;
  int posted = 0;
  std::string id;
  uint64_t number = 0;
  std::string reason;
};

// How long vorn waits for the server's answer.
inline constexpr std::chrono::milliseconds kAnswerPatience{5000};

// Asks the queue's server to do it and waits for the answer, at most
// patience. A failure of the asking itself (no server serves the queue, it
// did not answer) is the returned status, with nothing changed unless it
// says so; otherwise *answer is what the server's call answered.
Status ask_server(const std::string& queue_directory, const OperatorAsk& ask, AskAnswer* answer,
                  FileSystem& fs = real_file_system(), std::chrono::milliseconds patience = kAnswerPatience);

// For the server: carries out every ask its asker may make, answering
// each (a refusal too, when the request is another's), and removes
// unperformed every other (another's file, a link, a text that is no ask,
// an operator's part asked by another); notices tell of each. Then
// remove_stale_answers.
void serve_operator_asks(const std::string& queue_directory, std::vector<QueueNotice>* notices,
                         FileSystem& fs = real_file_system());

// For the server, as it opens the queue and serves asks: removes the
// answers older than an asker waits (kAnswerPatience), whose askers gave
// up, and the asks it claimed but died before answering.
void remove_stale_answers(const std::string& queue_directory, FileSystem& fs = real_file_system());

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_OPERATOR_ASKS_H_
