// A full or failing disk under every step of a post, a take, a start and a
// release: nothing may be lost, nothing run twice, and the failure must come
// back as the code its errno value maps to, with a message naming what
// failed and where.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faulty_file_system.h"
#include "queue/spool/history_file.h"
#include "queue/spool/spool_cancel.h"
#include "queue/spool/spool_client.h"
#include "queue/spool/queue_watch.h"
#include "queue/spool/spool.h"
#include "queue/spool/spool_listing.h"
#include "queue/spool/spool_post.h"
#include "queue/spool/spool_output.h"
#include "queue/spool/spool_queue.h"
#include "scratch_spool.h"
#include "support/service_calls.h"

namespace vorn::queue {

namespace {

using Call = FaultyFileSystem::Call;

const std::string kQueueName = queue_name_for_number(1);
constexpr int kErrors[] = {ENOSPC, EIO};

// Where a failing step is, for the assertions that name it.
struct Step {
  const char* step;
  Call call;
  int nth;           // which call of its kind, counted from the operation's start
  const char* says;  // what the message says failed
};

std::string context(const Step& step, int error_number) {
  return std::string(step.step) + " failing with " + std::strerror(error_number);
}

// The message of a failed step names the call, the path and the reason.
void expect_told(const std::string& message, const Step& step, const std::string& path,
                 int error_number) {
  EXPECT_NE(message.find(step.says), std::string::npos) << context(step, error_number) << ": " << message;
  EXPECT_NE(message.find(path), std::string::npos) << context(step, error_number) << ": " << message;
  EXPECT_NE(message.find(std::strerror(error_number)), std::string::npos)
      << context(step, error_number) << ": " << message;
}

// What a server that opens the queue next, on a sound disk, runs of it:
// every command it takes, each started and released as the server does.
std::vector<std::string> commands_run_next(const ScratchSpool& spool) {
  SpoolQueueService successor(spool.path(), StopWatch{});
  EXPECT_TRUE(opened(successor, kQueueName));
  std::vector<std::string> commands;
  for (;;) {
    RequestHandle element;
    uint8_t priority = 0;
    const std::optional<TakeOutcome> result = took(successor, &element, &priority, false);
    EXPECT_TRUE(result == TakeOutcome::kTaken || result == TakeOutcome::kEmpty) << ::testing::PrintToString(result);
    if (result != TakeOutcome::kTaken) break;
    commands.emplace_back(successor.request(element)->command);
    EXPECT_EQ(successor.start(element).result, kNoError);
    EXPECT_EQ(successor.finish(element).result, kNoError);
  }
  return commands;
}

std::vector<std::string> listed_ids(const std::vector<ListedRequest>& listed) {
  std::vector<std::string> ids;
  for (const ListedRequest& request : listed) ids.push_back(request.id);
  return ids;
}

// A fresh queue, opened by a server on a faulty file system.
class FaultyServer {
 public:
  FaultyServer() { EXPECT_TRUE(opened(queue_, kQueueName)); }

  const std::string& directory() const { return directory_; }
  std::string path_in(SpoolArea area, const std::string& name = "") const {
    return area_path(directory_, area) + (name.empty() ? "" : "/" + name);
  }
  FaultyFileSystem& fs() { return fs_; }
  SpoolQueueService& queue() { return queue_; }

  // Takes the next element, and starts it when start; null when none came.
  RequestHandle take(bool start) {
    RequestHandle element;
    uint8_t priority = 0;
    EXPECT_EQ(took(queue_, &element, &priority, false), TakeOutcome::kTaken);
    if (element && start) {
      EXPECT_EQ(queue_.start(element).result, kNoError);
    }
    return element;
  }

  // The failure notice the server left (one with no request's id).
  std::string failure_notice() {
    std::string text;
    for (const QueueNotice& notice : queue_.take_notices()) {
      if (notice.id.empty()) text += notice.text;
    }
    return text;
  }

  // Closes the queue as a failing server does on its way out; then what
  // the server that opens it next, on a sound disk, runs of it.
  std::vector<std::string> close_and_run_next() {
    EXPECT_EQ(queue_.close().result, kNoError);
    return commands_run_next(spool_);
  }

  QueueListing listing() const {
    QueueListing listing;
    const Status status = list_queue(directory_, &listing);
    EXPECT_TRUE(status.ok()) << status.message;
    return listing;
  }

 private:
  ScratchSpool spool_;
  std::string directory_ = spool_.queue_directory();
  FaultyFileSystem fs_;
  SpoolQueueService queue_{spool_.path(), StopWatch{}, SpoolQueueService::kDefaultWindow, fs_};
};

TEST(SpoolFaults, PostsFlushTwiceStartsAndRecordsOnceButTakesAndReleasesNever) {
  // Each flush is a step below; a new one would need its own row.
  ScratchSpool spool;
  const std::string queue = spool.queue_directory();
  FaultyFileSystem fs;
  ASSERT_TRUE(post_request(queue, make_request("echo counted"), 0, fs).status.ok());
  EXPECT_EQ(fs.calls(Call::kFsync), 2);
  // The element, the queue's last stamp, the request's notes and its number's entry.
  EXPECT_EQ(fs.calls(Call::kWrite), 4);
  EXPECT_EQ(fs.calls(Call::kRename), 1);

  SpoolQueueService server(spool.path(), StopWatch{}, SpoolQueueService::kDefaultWindow, fs);
  ASSERT_TRUE(opened(server, kQueueName));
  RequestHandle element;
  uint8_t priority = 0;
  const int flushes = fs.calls(Call::kFsync);
  const int renames = fs.calls(Call::kRename);
  ASSERT_EQ(took(server, &element, &priority, false), TakeOutcome::kTaken);
  EXPECT_EQ(fs.calls(Call::kFsync), flushes);
  EXPECT_EQ(fs.calls(Call::kRename), renames + 1);
  ASSERT_EQ(server.start(element).result, kNoError);
  EXPECT_EQ(fs.calls(Call::kRename), renames + 2);
  const int writes = fs.calls(Call::kWrite);
  ASSERT_EQ(server.record_job_process(element, getpid()).result, kNoError);
  EXPECT_EQ(fs.calls(Call::kWrite), writes + 1);
  EXPECT_EQ(fs.calls(Call::kFsync), flushes);
  // The record is on the disk before the request leaves the queue; that
  // one flush serves the removal too (a starting server removes what the
  // history holds as finished). The history's first line also flushes its
  // new name.
  HistoryRecord first;
  first.id = server.request_id(element);
  ASSERT_EQ(server.record_history(first).result, kNoError);
  EXPECT_EQ(fs.calls(Call::kFsync), flushes + 2);
  ASSERT_EQ(server.record_history(first).result, kNoError);
  EXPECT_EQ(fs.calls(Call::kFsync), flushes + 3);
  ASSERT_EQ(server.finish(element).result, kNoError);
  EXPECT_EQ(fs.calls(Call::kFsync), flushes + 3);
}

// Each step of a post failing once: nothing is posted and nothing is left;
// a failing last flush is mended by taking the request back.
TEST(SpoolFaults, APostThatFailsLeavesNothing) {
  const struct {
    Step step;
    const char* named;  // what the message names, in the queue directory
  } cases[] = {
      {{"writing the element", Call::kWrite, 1, "cannot write"}, "tmp"},
      {{"flushing the element", Call::kFsync, 1, "cannot write"}, "tmp"},
      {{"closing the element", Call::kClose, 1, "cannot write"}, "tmp"},
      {{"locking the last stamp", Call::kLock, 1, "cannot update"}, "sequence"},
      {{"writing the next stamp", Call::kWrite, 2, "cannot update"}, "sequence"},
      {{"moving it into line", Call::kRename, 1, "cannot post into"}, "waiting"},
      {{"flushing the line", Call::kFsync, 2, "not posted (taken back): cannot flush"}, "waiting"},
  };
  for (const auto& c : cases) {
    for (int error_number : kErrors) {
      const std::string what = context(c.step, error_number);
      ScratchSpool spool;
      const std::string queue = spool.queue_directory();
      FaultyFileSystem fs;
      fs.fail_call(c.step.call, c.step.nth, error_number);
      const PostOutcome outcome = post_request(queue, make_request("echo posted"), 0, fs);

      EXPECT_EQ(outcome.result, PostResult::kNotPosted) << what;
      EXPECT_EQ(outcome.status.result, api_result_from_errno(error_number)) << what;
      expect_told(outcome.status.message, c.step, queue + "/" + c.named, error_number);
      EXPECT_EQ(outcome.id, "") << what;
      EXPECT_TRUE(names_in(area_path(queue, SpoolArea::kTemporary)).empty()) << what;
      EXPECT_TRUE(commands_run_next(spool).empty()) << what;
    }
  }
}

// When the last flush fails and the request cannot be taken back for sure,
// the poster learns its id and that no one can say whether it runs.
TEST(SpoolFaults, APostWhoseLastFlushFailsAndCannotBeTakenBackIsOfUnknownOutcome) {
  const struct {
    const char* what;
    Call also;  // the call that fails besides the last flush
    int nth;
    bool for_good;
    const char* says;
    bool runs_next;
  } cases[] = {
      {"the disk fails on", Call::kFsync, 3, true, "taking it back may not survive a restart either", false},
      {"the element cannot be removed", Call::kUnlink, 1, false, "it could not be taken back", true},
  };
  for (const auto& c : cases) {
    ScratchSpool spool;
    const std::string queue = spool.queue_directory();
    FaultyFileSystem fs;
    fs.fail_call(Call::kFsync, 2, EIO);
    if (c.for_good) {
      fs.fail_calls_from(c.also, c.nth, EIO);
    } else {
      fs.fail_call(c.also, c.nth, EIO);
    }
    const PostOutcome outcome = post_request(queue, make_request("echo posted"), 0, fs);

    EXPECT_EQ(outcome.result, PostResult::kUnknown) << c.what;
    EXPECT_EQ(outcome.status.result, api_result_from_errno(EIO)) << c.what;
    ASSERT_FALSE(outcome.id.empty()) << c.what;
    const std::string& message = outcome.status.message;
    EXPECT_NE(message.find("request " + outcome.id + " may or may not run: cannot flush"), std::string::npos)
        << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_EQ(commands_run_next(spool), c.runs_next ? std::vector<std::string>{"echo posted"}
                                                    : std::vector<std::string>{})
        << c.what;
  }
}

TEST(SpoolFaults, AFileSystemThatCannotRefuseToReplacePostsByLink) {
  ScratchSpool spool;
  const std::string queue = spool.queue_directory();
  FaultyFileSystem fs;
  fs.fail_call(Call::kRename, 1, EINVAL);
  const PostOutcome outcome = post_request(queue, make_request("echo linked"), 0, fs);
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.message;
  EXPECT_EQ(fs.calls(Call::kLink), 1);
  EXPECT_EQ(names_in(area_path(queue, SpoolArea::kWaiting)), std::vector<std::string>{outcome.id});
  EXPECT_TRUE(names_in(area_path(queue, SpoolArea::kTemporary)).empty());
}

TEST(SpoolFaults, ATakeThatCannotMoveTheElementLeavesItWaiting) {
  const Step step = {"moving it to the taken area", Call::kRename, 1, "cannot move"};
  for (int error_number : kErrors) {
    const std::string what = context(step, error_number);
    FaultyServer server;
    const std::string id = post(server.directory(), "echo taken");
    server.fs().fail_call(step.call, step.nth, error_number);
    EXPECT_EQ(take_failure(server.queue()), api_result_from_errno(error_number))
        << what;
    expect_told(server.failure_notice(), step, server.path_in(SpoolArea::kWaiting, id), error_number);
    EXPECT_EQ(server.close_and_run_next(), std::vector<std::string>{"echo taken"}) << what;
  }
}

// A taken area removed under the server that cannot be made again stops
// the take with the reason; the request is not skipped but waits.
TEST(SpoolFaults, ATakenAreaThatCannotBeMadeAgainLeavesTheRequestWaiting) {
  const Step step = {"making the taken area again", Call::kMkdir, 1, "cannot create"};
  for (int error_number : kErrors) {
    const std::string what = context(step, error_number);
    FaultyServer server;
    post(server.directory(), "echo waits");
    ASSERT_EQ(rmdir(server.path_in(SpoolArea::kTaken).c_str()), 0) << what;
    server.fs().fail_call(step.call, step.nth, error_number);
    EXPECT_EQ(take_failure(server.queue()), api_result_from_errno(error_number))
        << what;
    expect_told(server.failure_notice(), step, server.path_in(SpoolArea::kTaken), error_number);
    EXPECT_EQ(server.close_and_run_next(), std::vector<std::string>{"echo waits"}) << what;
  }
}

// An element that cannot be read is one the contract sets aside unrun.
TEST(SpoolFaults, ATakeThatCannotReadTheElementSetsItAsideWithTheReason) {
  for (int error_number : kErrors) {
    const std::string what = std::strerror(error_number);
    FaultyServer server;
    const std::string id = post(server.directory(), "echo unread");
    // The first read is of the request's notes (its short id, its conditions).
    server.fs().fail_call(Call::kRead, 2, error_number);
    RequestHandle element;
    uint8_t priority = 0;
    EXPECT_EQ(took(server.queue(), &element, &priority, false), TakeOutcome::kEmpty) << what;
    const std::vector<QueueNotice> notices = server.queue().take_notices();
    ASSERT_EQ(notices.size(), 1u) << what;
    EXPECT_EQ(notices[0].id, id);
    EXPECT_EQ(notices[0].text, "Set " + id + " aside: it cannot be read: " + what);
    EXPECT_TRUE(server.close_and_run_next().empty()) << what;
    EXPECT_EQ(listed_ids(server.listing().set_aside), std::vector<std::string>{id}) << what;
  }
}

// A bad element that cannot be set aside stays taken; the next server
// puts it back in line and judges it again, and the good one is served.
TEST(SpoolFaults, AnElementThatCannotBeSetAsideIsJudgedAgainByTheNextServer) {
  const Step step = {"writing the reason", Call::kWrite, 1, "cannot write"};
  const std::string bad = "ff-0000000000000001-1";
  for (int error_number : kErrors) {
    const std::string what = context(step, error_number);
    FaultyServer server;
    std::ofstream(server.path_in(SpoolArea::kWaiting, bad)) << "short";
    post(server.directory(), "echo good");
    server.fs().fail_call(step.call, step.nth, error_number);
    RequestHandle element = server.take(true);
    ASSERT_TRUE(element) << what;
    EXPECT_STREQ(server.queue().request(element)->command, "echo good") << what;
    const std::vector<QueueNotice> notices = server.queue().take_notices();
    ASSERT_EQ(notices.size(), 1u) << what;
    EXPECT_EQ(notices[0].id, bad) << what;
    expect_told(notices[0].text, step, server.path_in(SpoolArea::kSetAside, bad) + "/reason", error_number);
    EXPECT_EQ(server.queue().finish(element).result, kNoError) << what;
    EXPECT_TRUE(server.close_and_run_next().empty()) << what;
    EXPECT_EQ(listed_ids(server.listing().set_aside), std::vector<std::string>{bad}) << what;
  }
}

// A client's WAIT watches the queue through the same calls: the kernel's
// refusal of an instance or of a watch names the limit to raise.
TEST(SpoolFaults, AWatchTheKernelRefusesNamesTheLimitToRaise) {
  const struct {
    int nth;
    int error_number;
    const char* limit;
  } cases[] = {{1, EMFILE, "fs.inotify.max_user_instances"}, {2, ENOSPC, "fs.inotify.max_user_watches"}};
  for (const auto& c : cases) {
    ScratchSpool spool;
    FaultyFileSystem fs;
    fs.fail_call(Call::kWatch, c.nth, c.error_number);
    QueueWatch watch(fs);
    const Status status = watch.start(spool.queue_directory());
    EXPECT_EQ(status.error_number, c.error_number) << c.limit;
    EXPECT_NE(status.message.find(c.limit), std::string::npos) << status.message;
    EXPECT_FALSE(watch.started()) << c.limit;
  }
}

// A poster's waits watch through its own file system, so a refusal there
// reaches WAIT, FOLLOW and a wait for a change alike.
TEST(SpoolFaults, APostersWaitsMeetTheFileSystemTheyWereGiven) {
  const struct {
    const char* what;
    std::function<Status(SpoolClient&)> wait;
  } cases[] = {
      {"a wait for a change", [](SpoolClient& client) { return client.wait_for_change(10); }},
      {"a wait for output", [](SpoolClient& client) { return client.wait_for_output("ff-0000000000000001-1"); }},
      {"a wait for a request",
       [](SpoolClient& client) { return client.wait_for_request_change("ff-0000000000000001-1", 10); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchSpool spool;
    FaultyFileSystem fs;
    SpoolClient client(spool.queue_directory(), fs);
    ASSERT_TRUE(client.anchor().ok());
    fs.fail_call(Call::kWatch, 1, EMFILE);
    const Status status = c.wait(client);
    EXPECT_EQ(status.error_number, EMFILE);
    EXPECT_NE(status.message.find("fs.inotify.max_user_instances"), std::string::npos) << status.message;
  }
}

TEST(SpoolFaults, AStartThatFailsLeavesTheRequestToBeRunByTheNextServer) {
  const struct {
    Step step;
    bool at_record;  // else at the move into the started area
  } cases[] = {
      {{"moving it to the started area", Call::kRename, 1, "cannot move"}, false},
      // The record and then the started area's flush, which stands in for it.
      {{"writing its record and flushing", Call::kWrite, 1, "cannot write"}, true},
  };
  for (const auto& c : cases) {
    for (int error_number : kErrors) {
      const std::string what = context(c.step, error_number);
      FaultyServer server;
      const std::string id = post(server.directory(), "echo started");
      RequestHandle element = server.take(false);
      server.fs().fail_call(c.step.call, c.step.nth, error_number);
      const ApiResult failed = api_result_from_errno(error_number);
      if (c.at_record) {
        ASSERT_EQ(server.queue().start(element).result, kNoError) << what;
        server.fs().fail_call(Call::kFsync, 1, error_number);
        EXPECT_EQ(server.queue().record_job_process(element, getpid()).result, failed) << what;
      } else {
        EXPECT_EQ(server.queue().start(element).result, failed) << what;
      }
      expect_told(server.failure_notice(), c.step,
                  c.at_record ? server.directory() + "/jobs/running" : server.path_in(SpoolArea::kTaken, id),
                  error_number);
      // The job did not start: closing gives the request back.
      EXPECT_EQ(server.close_and_run_next(), std::vector<std::string>{"echo started"}) << what;
      EXPECT_TRUE(server.listing().interrupted.empty()) << what;
    }
  }
}

// A record that cannot be written (a full disk, say) costs only the ending
// of the job should its server die: the start is marked by the started
// area's flush instead, and the job runs.
TEST(SpoolFaults, AStartWhoseRecordFailsIsMarkedByAFlushAndRuns) {
  const Step step = {"writing its record", Call::kWrite, 1, "cannot write"};
  for (int error_number : kErrors) {
    const std::string what = context(step, error_number);
    FaultyServer server;
    const std::string id = post(server.directory(), "echo started");
    RequestHandle element = server.take(false);
    ASSERT_EQ(server.queue().start(element).result, kNoError) << what;
    server.fs().fail_call(step.call, step.nth, error_number);
    const int flushes = server.fs().calls(Call::kFsync);
    EXPECT_EQ(server.queue().record_job_process(element, getpid()).result, kNoError) << what;
    EXPECT_EQ(server.fs().calls(Call::kFsync), flushes + 1) << what;
    const std::string told = server.failure_notice();
    expect_told(told, step, server.directory() + "/jobs/running", error_number);
    EXPECT_NE(told.find("the next will not end this job"), std::string::npos) << told;
    // Its job started: the next server keeps it aside.
    EXPECT_TRUE(server.close_and_run_next().empty()) << what;
    EXPECT_EQ(listed_ids(server.listing().interrupted), std::vector<std::string>{id}) << what;
  }
}

// A request whose job ran but whose element could not be removed is kept
// aside by the next server, never run again. The element is moved out of
// the way first, and removed only when that fails.
TEST(SpoolFaults, AReleaseThatFailsNeverRunsTheRequestAgain) {
  const Step step = {"removing the element", Call::kUnlink, 1, "cannot remove"};
  for (int error_number : kErrors) {
    const std::string what = context(step, error_number);
    FaultyServer server;
    const std::string id = post(server.directory(), "echo released");
    RequestHandle element = server.take(true);
    server.fs().fail_call(Call::kRename, 1, error_number);
    server.fs().fail_call(step.call, step.nth, error_number);
    EXPECT_EQ(server.queue().finish(element).result, api_result_from_errno(error_number)) << what;
    expect_told(server.failure_notice(), step, server.path_in(SpoolArea::kStarted, id), error_number);
    EXPECT_TRUE(server.close_and_run_next().empty()) << what;
    EXPECT_EQ(listed_ids(server.listing().interrupted), std::vector<std::string>{id}) << what;
  }
}

TEST(SpoolFaults, AHistoryThatCannotTakeALineLosesThatLineAlone) {
  const Step steps[] = {
      {"writing the line", Call::kWrite, 1, "cannot write"},
      {"flushing the new file's name", Call::kFsync, 1, "cannot flush"},
  };
  for (const Step& step : steps) {
    for (int error_number : kErrors) {
      const std::string what = context(step, error_number);
      FaultyServer server;
      HistoryRecord first;
      first.id = "first";
      HistoryRecord second;
      second.id = "second";
      server.fs().fail_call(step.call, step.nth, error_number);
      EXPECT_EQ(server.queue().record_history(first).result, api_result_from_errno(error_number)) << what;
      expect_told(server.failure_notice(), step,
                  step.call == Call::kWrite ? history_path(server.directory()) : server.directory(),
                  error_number);
      EXPECT_EQ(server.queue().record_history(second).result, kNoError) << what;

      HistoryReading reading;
      ASSERT_TRUE(read_history(server.directory(), 10, &reading).ok()) << what;
      EXPECT_EQ(reading.damaged, 0u) << what;
      ASSERT_FALSE(reading.records.empty()) << what;
      EXPECT_EQ(reading.records.back().id, "second") << what;
    }
  }
}

// A silent job's output is a link to the area's one empty file; when that
// file can take no more links, a fresh one takes its place and the outputs
// linked before still read.
TEST(SpoolFaults, SilentOutputsAreLinksToOneEmptyFileRenewedWhenFullOfLinks) {
  FaultyServer server;
  std::vector<std::string> ids;
  for (const char* command : {"true", "true", "true"}) {
    ids.push_back(post_request(server.directory(), make_request(command), 0).id);
  }
  for (std::size_t job = 0; job < ids.size(); ++job) {
    RequestHandle element = server.take(true);
    ASSERT_TRUE(element);
    if (job == 1) server.fs().fail_call(Call::kLink, 1, EMLINK);
    EXPECT_EQ(server.queue().complete_output(element).result, kNoError) << server.failure_notice();
    EXPECT_EQ(server.queue().finish(element).result, kNoError);
  }
  std::vector<ino_t> inodes;
  for (const std::string& id : ids) {
    OutputReading reading;
    Status status;
    EXPECT_EQ(read_spool_output(server.directory(), id, 0, &reading, &status), OutputResult::kRead) << id;
    EXPECT_TRUE(reading.complete) << id;
    EXPECT_EQ(reading.bytes, "") << id;
    struct stat info {};
    ASSERT_EQ(lstat(server.path_in(SpoolArea::kOutput, id).c_str(), &info), 0) << id;
    inodes.push_back(info.st_ino);
  }
  EXPECT_NE(inodes[0], inodes[1]);
  EXPECT_EQ(inodes[1], inodes[2]);
}

}  // namespace

// Ending a dead server's leftover job needs its record: a jobs/ that cannot
// be read could hide a job still running, so the queue is not served
// rather than a second job started beside it.
TEST(SpoolFaults, AJobsAreaThatCannotBeReadIsNoQueueToServe) {
  ScratchSpool spool;
  FaultyFileSystem fs;
  fs.fail_calls_on(Call::kReadDirectory, "jobs", EIO);
  SpoolQueueService queue(spool.path(), StopWatch{}, SpoolQueueService::kDefaultWindow, fs);
  EXPECT_EQ(open_failure(queue, kQueueName), api_result_from_errno(EIO));
  std::string told;
  for (const QueueNotice& notice : queue.take_notices()) told += notice.text;
  EXPECT_NE(told.find("may still run"), std::string::npos) << told;
  EXPECT_NE(told.find(std::strerror(EIO)), std::string::npos) << told;
}

// A cancel of a request no area holds asks the history how it ended; a
// history that cannot be read is a failure, never "no such request".
TEST(SpoolFaults, ACancelThatCannotReadTheHistoryFailsInsteadOfFindingNothing) {
  ScratchSpool spool;
  FaultyFileSystem fs;
  const std::string directory = spool.queue_directory();
  fs.fail_calls_on(Call::kOpen, "history", EIO);
  Status status;
  EXPECT_EQ(cancel_request(directory, "7f-0000000000000001-1", &status, fs), CancelResult::kFailed);
  EXPECT_NE(status.message.find("history"), std::string::npos) << status.message;
}

// What wakes the server is made through the file system too, so a watch
// the system refuses (a user's inotify limit, say) fails the open with the
// path it was for, and leaves the queue free for the next try.
TEST(SpoolFaults, AWatchThatCannotBeMadeRefusesTheQueueSayingWhichAndWhy) {
  const struct {
    const char* what;
    std::string path_end;  // "" for the instance itself
    const char* names;
  } cases[] = {
      {"the instance", "", "waiting"},
      {"the waiting area", "waiting", "waiting"},
      {"the cancel area", "cancel", "cancel"},
  };
  for (const auto& c : cases) {
    ScratchSpool spool;
    FaultyFileSystem fs;
    if (c.path_end.empty()) {
      fs.fail_call(Call::kWatch, 1, EMFILE);
    } else {
      fs.fail_calls_on(Call::kWatch, c.path_end, ENOSPC);
    }
    SpoolQueueService queue(spool.path(), StopWatch{}, SpoolQueueService::kDefaultWindow, fs);
    EXPECT_FALSE(opened(queue, kQueueName)) << c.what;
    std::string told;
    for (const QueueNotice& notice : queue.take_notices()) told += notice.text;
    EXPECT_NE(told.find(c.names), std::string::npos) << c.what << ": " << told;
    EXPECT_NE(told.find("inotify"), std::string::npos) << c.what << ": " << told;
    SpoolQueueService next(spool.path(), StopWatch{});
    EXPECT_TRUE(opened(next, kQueueName)) << c.what;
  }
}

// Whether a temporary's poster still runs is asked through the file system
// as well: a temporary is removed only when its poster is gone.
TEST(SpoolFaults, ATemporaryGoesOnlyWhenItsPosterIsGone) {
  ScratchSpool spool;
  const std::string queue = spool.queue_directory();
  const std::string temporary = area_path(queue, SpoolArea::kTemporary) + "/" + std::to_string(getppid()) + "-1";
  std::ofstream(temporary) << "posting";
  FaultyFileSystem fs;
  remove_stale_temporaries(queue, fs);
  EXPECT_EQ(access(temporary.c_str(), F_OK), 0) << "a live poster's temporary was removed";
  EXPECT_EQ(fs.calls(Call::kSignal), 1);
  fs.fail_call(Call::kSignal, 1, ESRCH);
  remove_stale_temporaries(queue, fs);
  EXPECT_NE(access(temporary.c_str(), F_OK), 0) << "a dead poster's temporary stays";
}

}  // namespace vorn::queue
