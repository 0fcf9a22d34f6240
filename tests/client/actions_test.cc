// The actions over a store that answers as scripted: the outcomes a real
// spool gives only under a full disk or a race.
#include "client/actions.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "client/exit_codes.h"

namespace {

const Status kDiskFull = {kErrorDiskFull, "no space left on device"};

class ScriptedStore : public QueueClient {
 public:
  PostOutcome post(const JobRequest& request, uint8_t /*priority*/) override {
    posted_command = request.command;
    return post_outcome;
  }
  Status list(QueueListing* /*listing*/) override { return failure; }
  Status count_waiting(std::size_t* count) override {
    *count = 3;
    return failure;
  }
  CancelResult cancel(const std::string& /*id*/, Status* status) override {
    *status = failure;
    return cancel_result;
  }
  bool is_served() override { return true; }
  Status read_history(std::size_t /*newest*/, HistoryReading* /*reading*/) override { return failure; }
  OutputResult read_output(const std::string& /*id*/, uint64_t /*offset*/, OutputReading* /*reading*/,
                           Status* status) override {
    *status = failure;
    return OutputResult::kFailed;
  }
  Status wait_for_output(const std::string& /*id*/) override { return failure; }

  PostOutcome post_outcome;
  CancelResult cancel_result = CancelResult::kCancelled;
  Status failure;
  std::string posted_command;
};

struct Printed {
  int exit_code;
  std::string out;
  std::string err;
};

template <typename Action>
Printed run(Action action, ScriptedStore& store, const ClientRequest& request) {
  std::ostringstream out;
  std::ostringstream err;
  const int exit_code = action(store, request, out, err);
  return {exit_code, out.str(), err.str()};
}

ClientRequest post_of(const std::string& command) {
  ClientRequest request;
  request.command = command;
  request.directory = "/";
  return request;
}

// Exit 0 means the request is kept; a post that may or may not be kept says
// so with its id and an exit code of its own, so a script never posts twice.
TEST(PostCommand, EachOutcomeHasItsExitCodeAndItsWords) {
  const Status unknown{kErrorWriteFault, "request ff-1-2 may or may not run: cannot flush"};
  struct {
    PostOutcome outcome;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {{PostResult::kPosted, {}, "ff-1-2"}, kExitDone, "posted ff-1-2 to queue 1\n", ""},
      {{PostResult::kUnknown, unknown, "ff-1-2"}, kExitPostUnknown, "",
       "vorn: queue 1: request ff-1-2 may or may not run: cannot flush; look for ff-1-2 with vorn LIST "
       "or HISTORY before posting it again\n"},
  };
  for (const auto& c : cases) {
    ScriptedStore store;
    store.post_outcome = c.outcome;
    const Printed printed = run(post_command, store, post_of("make all"));
    EXPECT_EQ(printed.exit_code, c.exit_code) << c.out;
    EXPECT_EQ(store.posted_command, "make all");
    EXPECT_EQ(printed.out, c.out);
    EXPECT_EQ(printed.err, c.err);
  }
}

TEST(PostCommand, NothingInTheQueueIsNothingPosted) {
  ScriptedStore store;
  store.post_outcome = {PostResult::kNotPosted, kDiskFull, ""};
  const Printed printed = run(post_command, store, post_of("make"));
  EXPECT_EQ(printed.exit_code, kExitSpoolUnusable);
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(printed.err, "vorn: nothing posted to queue 1: no space left on device\n");
}

TEST(CancelRequest, EachOutcomeHasItsExitCodeAndItsWords) {
  struct {
    CancelResult result;
    Status status;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {CancelResult::kCancelled, {}, kExitDone, "cancelled ff-1-2 in queue 1\n", ""},
      {CancelResult::kCancelled, kDiskFull, kExitDone, "cancelled ff-1-2 in queue 1\n",
       "vorn: warning: the removal may not survive a restart: no space left on device\n"},
      {CancelResult::kInHand, {}, kExitRefused, "",
       "vorn: ff-1-2 is already taken by the server: it can no longer be cancelled\n"},
      {CancelResult::kAside, {}, kExitRefused, "",
       "vorn: ff-1-2 does not wait: it is kept aside (vorn LIST shows why)\n"},
      {CancelResult::kNotFound, {}, kExitRefused, "", "vorn: no request ff-1-2 waits in queue 1\n"},
      {CancelResult::kFailed, kDiskFull, kExitSpoolUnusable, "",
       "vorn: cannot cancel ff-1-2: no space left on device\n"},
  };
  ClientRequest request;
  request.action = ClientAction::kCancel;
  request.cancel_id = "ff-1-2";
  for (const auto& c : cases) {
    ScriptedStore store;
    store.cancel_result = c.result;
    store.failure = c.status;
    const Printed printed = run(cancel_request, store, request);
    EXPECT_EQ(printed.exit_code, c.exit_code) << static_cast<int>(c.result);
    EXPECT_EQ(printed.out, c.out) << static_cast<int>(c.result);
    EXPECT_EQ(printed.err, c.err) << static_cast<int>(c.result);
  }
}

TEST(Reports, AStoreThatCannotBeReadPrintsNothingAndSaysWhy) {
  struct {
    int (*action)(QueueClient&, const ClientRequest&, std::ostream&, std::ostream&);
    std::string err;
  } cases[] = {
      {list_queue, "vorn: cannot list queue 1: no space left on device\n"},
      {show_queue_history, "vorn: cannot read the history of queue 1: no space left on device\n"},
      {count_queue, "vorn: cannot count queue 1: no space left on device\n"},
  };
  for (const auto& c : cases) {
    ScriptedStore store;
    store.failure = kDiskFull;
    const Printed printed = run(c.action, store, ClientRequest{});
    EXPECT_EQ(printed.exit_code, kExitSpoolUnusable) << c.err;
    EXPECT_EQ(printed.out, "") << c.err;
    EXPECT_EQ(printed.err, c.err);
  }
}

}  // namespace
