#include "queue/spool/spool_lock.h"
#include "queue/spool/spool_post.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue/queue_name.h"
#include "queue/spool/spool_cancel.h"
#include "queue/spool/spool_client.h"
#include "queue/spool/spool_queue.h"
#include "scratch_spool.h"

namespace vorn::queue {

namespace {

TEST(SpoolErrors, ErrnoValuesMapToTheSystemsCodes) {
  struct {
    int error_number;
    ApiResult expected;
  } cases[] = {{ENOENT, kErrorFileNotFound}, {EACCES, kErrorAccessDenied}, {EPERM, kErrorAccessDenied},
               {ENOSPC, kErrorDiskFull},     {EDQUOT, kErrorDiskFull},     {EINTR, kErrorInterrupt},
               {ENOMEM, kErrorNotEnoughMemory}, {EXDEV, kErrorWriteFault}};
  for (const auto& c : cases) EXPECT_EQ(api_result_from_errno(c.error_number), c.expected) << c.error_number;
  Status status = status_from_errno("cannot post into", "/x/waiting", ENOSPC);
  EXPECT_EQ(status.result, kErrorDiskFull);
  EXPECT_NE(status.message.find("/x/waiting"), std::string::npos) << status.message;
}

using SpoolTest = ScratchQueueTest;

TEST_F(SpoolTest, PostWritesTheWholeElementPrivatelyAndLeavesNoTemporary) {
  JobRequest request = make_request("make all", "/work", 3);
  PostOutcome outcome = post_request(queue_, request, 5);
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.message;

  std::string path = area(SpoolArea::kWaiting) + "/" + outcome.id;
  EXPECT_EQ(file_text(path), std::string(reinterpret_cast<const char*>(&request), sizeof request));
  struct stat info{};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(names_in(area(SpoolArea::kTemporary)).empty());

  ElementName name;
  ASSERT_TRUE(parse_element_name(outcome.id, &name));
  EXPECT_EQ(name.priority, 5);
  EXPECT_EQ(name.poster, static_cast<uint32_t>(getpid()));
}

TEST_F(SpoolTest, PostsOfOneProcessKeepTheirOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(post(queue_, "job " + std::to_string(i), 2));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(names_in(area(SpoolArea::kWaiting)), ids);
}

// The file-size limit makes the write fail the way a full disk does.
TEST_F(SpoolTest, AFailedWriteLeavesNothingPosted) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    PostOutcome outcome = post_request(queue_, make_request("make"), 0);
    bool clear = outcome.status.result == kErrorDiskFull && outcome.id.empty() &&
                 outcome.status.message.find("cannot write") != std::string::npos;
    _exit(clear ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(names_in(area(SpoolArea::kTemporary)).empty());
  EXPECT_TRUE(names_in(area(SpoolArea::kWaiting)).empty());
}

TEST_F(SpoolTest, PostRemovesTemporariesOfDeadOrLongStuckPosters) {
  pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);

  std::string tmp = area(SpoolArea::kTemporary);
  std::string of_dead = tmp + "/" + std::to_string(dead) + "-0";
  std::string of_live = tmp + "/" + std::to_string(getppid()) + "-0";
  std::string old_junk = tmp + "/junk";
  std::string new_junk = tmp + "/fresh-junk";
  for (const std::string& path : {of_dead, of_live, old_junk, new_junk}) std::ofstream(path) << "half";
  timespec eleven_minutes_ago[2] = {{time(nullptr) - 660, 0}, {time(nullptr) - 660, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, old_junk.c_str(), eleven_minutes_ago, 0), 0);

  post(queue_, "make");
  std::vector<std::string> kept = {"fresh-junk", std::to_string(getppid()) + "-0"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(tmp), kept);
}

TEST_F(SpoolTest, LockIsExclusiveAndCanBeSeenWithoutTakingIt) {
  EXPECT_FALSE(queue_is_served(queue_));  // no lock file yet
  int fd = -1;
  ASSERT_TRUE(lock_queue(queue_, &fd).ok());
  EXPECT_TRUE(queue_is_served(queue_));
  EXPECT_TRUE(queue_is_served(queue_));  // asking twice changes nothing

  int second = -1;
  Status refused = lock_queue(queue_, &second);
  EXPECT_EQ(refused.result, kErrorQueueDuplicate);
  EXPECT_EQ(second, -1);

  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
  EXPECT_FALSE(queue_is_served(queue_));
  ASSERT_TRUE(lock_queue(queue_, &second).ok());
  close(second);
}

// A server that opens a queue before anything is posted, and again, raises
// the counter to what the queue holds and uses no number up: the queue's
// first request is still 1.
TEST_F(SpoolTest, AServerStartUsesNoShortId) {
  for (int start = 0; start < 2; ++start) {
    SpoolQueueService server(spool_.path(), StopWatch{});
    ASSERT_EQ(server.DosCreateQueue(queue_name_for_number(1).c_str()), kNoError);
  }
  EXPECT_EQ(post_request(queue_, make_request("echo first"), 0).number, 1u);
}

// A client reaches its queue through the directory it opened, as the
// server does: a spool swapped under it gets none of its posts.
// A request keeps its short id beside its element, whose layout never
// changes. One an earlier release posted has none and is still served;
// the numbers go on above every one given, also when the counter's last
// change was lost (it is not flushed).
// `last` is this user's newest post, in the queue or ended, and a short id
// names its request after it has left the queue.
TEST_F(SpoolTest, LastAndShortIdsNameRequestsThatWaitOrHaveEnded) {
  const std::string first = post(queue_, "echo first", 0);
  const std::string second = post(queue_, "echo second", 0);
  SpoolClient client(queue_);
  ASSERT_TRUE(client.anchor().ok());
  const auto last = [&client] {
    std::string id;
    EXPECT_TRUE(client.find_last_posted(&id).ok());
    return id;
  };
  EXPECT_EQ(last(), second);
  Status status;
  ASSERT_EQ(cancel_request(queue_, second, &status), CancelResult::kCancelled);
  EXPECT_EQ(last(), second);  // in the history, above the one still waiting
  ASSERT_EQ(cancel_request(queue_, first, &status), CancelResult::kCancelled);
  EXPECT_EQ(last(), second);
  std::string id;
  ASSERT_TRUE(client.find_short_id(1, &id).ok());
  EXPECT_EQ(id, first);
  ASSERT_TRUE(client.find_short_id(3, &id).ok());
  EXPECT_EQ(id, "");
}

TEST_F(SpoolTest, ShortIdsAreKeptBesideTheElementAndNeverGivenTwice) {
  const PostOutcome first = post_request(queue_, make_request("echo first"), 0);
  ASSERT_EQ(first.number, 1u);
  EXPECT_EQ(file_text(area(SpoolArea::kNotes) + "/" + first.id), "number 1\n");
  EXPECT_EQ(file_text(area(SpoolArea::kNumbers) + "/1"), first.id + "\n");
  EXPECT_EQ(file_text(area(SpoolArea::kWaiting) + "/" + first.id).size(), sizeof(JobRequest));

  // As an earlier release left it: no notes, a counter of one line.
  const std::string old_id = post(queue_, "echo old", 0);
  const std::string sequence = file_text(queue_ + "/sequence");
  ASSERT_EQ(std::count(sequence.begin(), sequence.end(), '\n'), 2) << sequence;
  std::filesystem::remove(area(SpoolArea::kNotes) + "/" + old_id);
  std::filesystem::remove(area(SpoolArea::kNumbers) + "/2");
  std::ofstream(queue_ + "/sequence", std::ios::trunc) << sequence.substr(0, sequence.find('\n') + 1);

  SpoolClient client(queue_);
  ASSERT_TRUE(client.anchor().ok());
  std::string id;
  ASSERT_TRUE(client.find_short_id(1, &id).ok());
  EXPECT_EQ(id, first.id);
  ASSERT_TRUE(client.find_short_id(2, &id).ok());
  EXPECT_EQ(id, "");
  QueueListing listing;
  ASSERT_TRUE(client.list(&listing).ok());
  ASSERT_EQ(listing.waiting.size(), 2u);
  EXPECT_EQ(listing.waiting[0].number, 1u);
  EXPECT_EQ(listing.waiting[1].number, 0u);

  // A starting server raises the counter above what the queue holds.
  {
    SpoolQueueService server(spool_.path(), StopWatch{});
    ASSERT_EQ(server.DosCreateQueue(queue_name_for_number(1).c_str()), kNoError);
    JobRequest* element = nullptr;
    uint8_t priority = 0;
    ASSERT_EQ(server.DosReadQueue(&element, &priority, false), kNoError);
    HistoryRecord record;
    record.id = server.element_id(element);
    record.outcome = HistoryOutcome::kExited;
    ASSERT_EQ(server.record_history(record), kNoError);
    ASSERT_EQ(server.DosFreeMem(element), kNoError);
  }
  EXPECT_FALSE(std::filesystem::exists(area(SpoolArea::kNotes) + "/" + first.id));
  EXPECT_FALSE(std::filesystem::exists(area(SpoolArea::kNumbers) + "/1"));
  const PostOutcome next = post_request(queue_, make_request("echo next"), 0);
  EXPECT_EQ(next.number, 2u);
  // The first has left the queue: its history record names it.
  ASSERT_TRUE(client.find_short_id(1, &id).ok());
  EXPECT_EQ(id, first.id);
  ASSERT_TRUE(client.find_last_posted(&id).ok());
  EXPECT_EQ(id, next.id);

  // A power cut lost the counter's last change (it is not flushed): the
  // next server still gives no number twice.
  const std::string counted = file_text(queue_ + "/sequence");
  std::ofstream(queue_ + "/sequence", std::ios::trunc) << counted.substr(0, counted.find('\n') + 1);
  {
    SpoolQueueService server(spool_.path(), StopWatch{});
    ASSERT_EQ(server.DosCreateQueue(queue_name_for_number(1).c_str()), kNoError);
  }
  EXPECT_EQ(post_request(queue_, make_request("echo after the cut"), 0).number, 3u);
}

TEST(SpoolClientReach, APostGoesToTheQueueTheClientOpenedThoughItsSpoolIsSwapped) {
  ScratchSpool spool;
  Status status;
  std::unique_ptr<QueueClient> client = open_spool_client(spool.path(), 1, &status);
  ASSERT_NE(client, nullptr) << status.message;
  const std::string moved = spool.path() + "-moved";
  ASSERT_EQ(std::rename(spool.path().c_str(), moved.c_str()), 0);
  const std::string planted = spool.queue_directory();

  const PostOutcome outcome = client->post(make_request("echo mine"), 0);
  ASSERT_EQ(outcome.result, PostResult::kPosted) << outcome.status.message;
  EXPECT_TRUE(names_in(area_path(planted, SpoolArea::kWaiting)).empty());
  EXPECT_EQ(names_in(area_path(moved + "/queues/job001.que", SpoolArea::kWaiting)),
            std::vector<std::string>{outcome.id});
  std::filesystem::remove_all(moved);
}

}  // namespace

}  // namespace vorn::queue
