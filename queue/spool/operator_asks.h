// What an operator of a team's spool who is not root asks its server to do:
// the sticky areas leave another member's files to root alone, so a move of
// another's waiting request, a discard of another's kept-aside one, a hold
// and a release go through the server, which runs as root (operator_asks.cc
// describes the files). vorn writes the ask and waits for the answer; the
// server carries out only what an operator asked, keeping every element's
// owner.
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

enum class AskKind { kMove, kDiscard, kHold, kRelease };

struct OperatorAsk {
  AskKind kind = AskKind::kHold;
  std::string id;         // the request moved or discarded
  uint8_t priority = 0;   // the priority it is moved to
};

// What the server's own call answered: its result (a MoveResult or a
// DiscardResult as a number), its status, and for a hold or a release
// whether it changed anything.
struct AskAnswer {
  int result = 0;
  Status status;
  bool changed = false;
};

// How long vorn waits for the server's answer.
inline constexpr std::chrono::milliseconds kAnswerPatience{5000};

// Asks the queue's server to do it and waits for the answer, at most
// patience. A failure of the asking itself (no server serves the queue, it
// did not answer) is the returned status, with nothing changed unless it
// says so; otherwise *answer is what the server's call answered.
Status ask_server(const std::string& queue_directory, const OperatorAsk& ask, AskAnswer* answer,
                  FileSystem& fs = real_file_system(), std::chrono::milliseconds patience = kAnswerPatience);

// For the server: carries out every ask an operator made, answering each,
// and removes unperformed every other (another's file, a link, a text that
// is no ask); notices tell of each. Answers left longer than a minute go.
void serve_operator_asks(const std::string& queue_directory, std::vector<QueueNotice>* notices,
                         FileSystem& fs = real_file_system());

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_OPERATOR_ASKS_H_
