// The actions over a store that answers as scripted: the outcomes a real
// spool gives only under a full disk or a race.
#include "client/actions.h"

#include <cstdio>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "client/exit_codes.h"
#include "client/request_actions.h"
#include "client/tables.h"

namespace vorn::client {

using queue::CancelResult;
using queue::DiscardResult;
using queue::HistoryReading;
using queue::JobRequest;
using queue::ListedRequest;
using queue::MoveResult;
using queue::OutputReading;
using queue::OutputResult;
using queue::PostOutcome;
using queue::PostResult;
using queue::QueueClient;
using queue::QueueListing;
using queue::RepostOutcome;
using queue::RequestWhereabouts;
using queue::Status;
using queue::kErrorDiskFull;
using queue::kErrorWriteFault;

namespace {

// Its words end the expected messages below, as in "vorn: cannot list queue 1: no space left on
// device", so both must change together.
const Status kDiskFull = {kErrorDiskFull, "no space left on device"};

// A queue client without a spool: a test sets the public fields, runs one action and looks at what
// came out. Most calls that can fail report the single field failure, so a test need not know
// which of them an action makes first. Left at its default, failure counts as success, and the
// listing test relies on that to get kExitDone.
class ScriptedStore : public QueueClient {
 public:
  // The outcome has its own field and does not follow failure, so a test can break the lookups
  // before a post without scripting the post. The command is noted to show what the action handed
  // over.
  PostOutcome post(const JobRequest& request, uint8_t /*priority*/) override {
    posted_command = request.command;
    return post_outcome;
  }
  Status list(QueueListing* listing) override {
    *listing = listing_given;
    return failure;
  }
  // The count is set beside a failure too. The test of a store that cannot be read expects empty
  // output, so an action that printed this 3 without looking at the status would fail it.
  Status count_waiting(std::size_t* count) override {
    *count = 3;
    return failure;
  }
  // Result and status are set apart from each other because they can differ: kCancelled with a
  // failing status is a cancel that worked and still has something to warn of.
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
  Status find_request(const std::string& /*id*/, RequestWhereabouts* /*where*/) override { return failure; }
  Status set_held(bool /*held*/, bool* changed) override {
    *changed = false;
    return failure;
  }
  Status is_held(bool* held) override {
    *held = false;
    return failure;
  }
  MoveResult move(const std::string& /*id*/, uint8_t /*priority*/, Status* status) override {
    *status = failure;
    return move_result;
  }
  Status wait_for_change(int /*timeout_ms*/) override { return failure; }
  std::string poster_name() override { return ""; }
  RepostOutcome repost(const std::string& /*id*/) override { return {}; }
  DiscardResult discard(const std::string& /*id*/, Status* status) override {
    *status = failure;
    return DiscardResult::kFailed;
  }

  PostOutcome post_outcome;
  QueueListing listing_given;
  CancelResult cancel_result = CancelResult::kCancelled;
  MoveResult move_result = MoveResult::kMoved;
  Status failure;
  std::string posted_command;
};

struct Printed {
  int exit_code;
  std::string out;
  std::string err;
};

// Action is deduced, so a function named outright and a pointer taken from a table of cases both
// fit, as long as they take the client, the request and the two streams and return the exit code.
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
  // The store's words already name the request; the action puts "vorn: queue 1: " before them and
  // the advice to look for ff-1-2 after them, as the second row spells out.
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
    // A new store for each row, so a posted_command left by the row before cannot make this one
    // pass.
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

// A store that cannot look for what AFTER= names refuses the post: no
// condition is left unchecked, and nothing is posted.
TEST(PostCommand, ADependencyThatCannotBeLookedForPostsNothing) {
  // An id, the word last and a bare number all have to be looked up in the store, and each lookup
  // fails here. The exit code is kExitRefused, not the kExitSpoolUnusable of a post that failed
  // itself, and the message repeats what was typed.
  for (const std::string typed : {"ff-9-9", "last", "12"}) {
    ScriptedStore store;
    store.failure = kDiskFull;
    ClientRequest request = post_of("make");
    request.after = {typed};
    const Printed printed = run(post_command, store, request);
    EXPECT_EQ(printed.exit_code, kExitRefused) << typed;
    EXPECT_EQ(printed.err, "vorn: queue 1: cannot look for " + typed + ": no space left on device\n");
  }
}

TEST(CancelRequest, EachOutcomeHasItsExitCodeAndItsWords) {
  // Only kFailed gives kExitSpoolUnusable. A request in hand counts as done although its job may
  // still be ending, and one that has finished, is kept aside or is not found is refused, with the
  // words on the error stream. The second row is a cancel that worked with a failing status: exit
  // code and output stay those of success, and a warning is added.
  struct {
    CancelResult result;
    Status status;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {CancelResult::kCancelled, {}, kExitDone, "cancelled ff-1-2 in queue 1\n", ""},
      {CancelResult::kCancelled, kDiskFull, kExitDone, "cancelled ff-1-2 in queue 1\n",
       "vorn: warning: no space left on device\n"},
      {CancelResult::kInHand, {}, kExitDone,
       "ending ff-1-2 in queue 1: its server does not start it, or ends its job (SIGTERM, then SIGKILL "
       "after 10 s)\n",
       ""},
      {CancelResult::kFinished, {}, kExitRefused, "",
       "vorn: ff-1-2 has finished already: vorn HISTORY shows how it ended\n"},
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

// Every row gets the command "true", which the listing test searches for to find where the command
// column starts, so neither id nor directory may contain that word. snprintf cuts a text too long
// for its field and still ends it with a zero.
ListedRequest waiting_in(const std::string& id, const std::string& directory) {
  ListedRequest listed;
  listed.id = id;
  listed.priority = 0;
  listed.readable = true;
  std::snprintf(listed.request.directory, sizeof listed.request.directory, "%s", directory.c_str());
  std::snprintf(listed.request.command, sizeof listed.request.command, "true");
  return listed;
}

// getline drops the line ends and gives no extra line for a final one, while blank lines stay as
// empty strings and count in the indexes used below.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A listing is printed as it is read: a part longer than the rows held back
// is aligned by those and still counted whole; a short part by all its rows.
TEST(Reports, AListingOfAnyLengthIsCountedWholeAndAlignedByItsFirstRows) {
  ScriptedStore store;
  const std::size_t held = ListingTable::kAlignedRows;
  for (std::size_t i = 0; i < held; ++i) {
    store.listing_given.waiting.push_back(waiting_in("ff-" + std::to_string(i), "/short"));
  }
  const std::string long_directory = "/a/directory/longer/than/all/before";
  // One row past those held back, with a directory of 35 characters against the 6 of "/short": it
  // comes too late to widen the column, so its command follows after two spaces, wherever that
  // falls.
  store.listing_given.waiting.push_back(waiting_in("ff-last", long_directory));
  store.listing_given.in_hand = {waiting_in("ff-a", "/x"), waiting_in("ff-b", "/widest/in/hand")};
  store.listing_given.in_hand[1].reason = "running";

  const Printed printed = run(list_queue, store, ClientRequest{});
  ASSERT_EQ(printed.exit_code, kExitDone) << printed.err;
  const std::vector<std::string> lines = lines_of(printed.out);
  ASSERT_EQ(lines.size(), held + 11);
  EXPECT_EQ(lines[0], "Queue 1: served by a running server");
  EXPECT_EQ(lines[2], "Waiting, in delivery order (" + std::to_string(held + 1) + "):");
  const std::size_t command_column = lines[3].find("COMMAND");
  EXPECT_EQ(lines[4].find("true"), command_column) << lines[4];
  EXPECT_EQ(lines[3 + held].find("true"), command_column) << lines[3 + held];
  EXPECT_NE(lines[4 + held].find(long_directory + "  true"), std::string::npos) << lines[4 + held];
  EXPECT_EQ(lines[6 + held], "Taken by the server (2):");
  const std::size_t in_hand_column = lines[7 + held].find("COMMAND");
  // The second part has its own widths: "/widest/in/hand" pushes its commands further right than
  // "/short" did in the first.
  EXPECT_GT(in_hand_column, command_column);
  EXPECT_EQ(lines[8 + held].find("true"), in_hand_column) << lines[8 + held];
  EXPECT_EQ(lines[9 + held].find("true"), in_hand_column) << lines[9 + held];
  EXPECT_EQ(lines[10 + held], "    running");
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

// A move refused says where the request is instead, and a failure what
// could not be done.
TEST(MoveRequest, EachOutcomeHasItsExitCodeAndItsWords) {
  // A request taken or running is refused here, where a cancel of one in hand is accepted. In the
  // second row the move is made but its status fails, so the exit code stays kExitDone and the
  // warning says what is in doubt.
  struct {
    MoveResult result;
    Status status;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {MoveResult::kMoved, {}, kExitDone, "moved ff-1-2 in queue 1 to priority 7\n", ""},
      {MoveResult::kMoved, kDiskFull, kExitDone, "moved ff-1-2 in queue 1 to priority 7\n",
       "vorn: warning: the move may not survive a restart: no space left on device\n"},
      {MoveResult::kTaken, {}, kExitRefused, "",
       "vorn: ff-1-2 is already taken by the server: its priority can no longer change\n"},
      {MoveResult::kRunning, {}, kExitRefused, "", "vorn: ff-1-2 is running: its priority can no longer change\n"},
      {MoveResult::kAside, {}, kExitRefused, "",
       "vorn: ff-1-2 does not wait: it is kept aside (vorn LIST shows why)\n"},
      {MoveResult::kNotFound, {}, kExitRefused, "", "vorn: no request ff-1-2 waits in queue 1\n"},
      {MoveResult::kFailed, kDiskFull, kExitSpoolUnusable, "", "vorn: cannot move ff-1-2: no space left on device\n"},
  };
  ClientRequest request;
  request.action = ClientAction::kMove;
  request.move_id = "ff-1-2";
  request.priority = 7;
  for (const auto& c : cases) {
    ScriptedStore store;
    store.move_result = c.result;
    store.failure = c.status;
    const Printed printed = run(move_request, store, request);
    EXPECT_EQ(printed.exit_code, c.exit_code) << static_cast<int>(c.result);
    EXPECT_EQ(printed.out, c.out) << static_cast<int>(c.result);
    EXPECT_EQ(printed.err, c.err) << static_cast<int>(c.result);
  }
}

TEST(Reports, AStoreThatCannotChangeTheQueueSaysWhatCouldNotBeDone) {
  // hold_queue serves two keywords, so the row's kind decides whether the message says hold or
  // release.
  struct {
    int (*action)(QueueClient&, const ClientRequest&, std::ostream&, std::ostream&);
    ClientAction kind;
    std::string err;
  } cases[] = {
      {hold_queue, ClientAction::kHold, "vorn: cannot hold queue 1: no space left on device\n"},
      {hold_queue, ClientAction::kRelease, "vorn: cannot release queue 1: no space left on device\n"},
      {discard_request, ClientAction::kDiscard, "vorn: cannot discard ff-1-2: no space left on device\n"},
  };
  for (const auto& c : cases) {
    ScriptedStore store;
    store.failure = kDiskFull;
    ClientRequest request;
    request.action = c.kind;
    request.request_id = "ff-1-2";
    const Printed printed = run(c.action, store, request);
    EXPECT_EQ(printed.exit_code, kExitSpoolUnusable) << c.err;
    EXPECT_EQ(printed.out, "") << c.err;
    EXPECT_EQ(printed.err, c.err);
  }
}

}  // namespace

}  // namespace vorn::client
