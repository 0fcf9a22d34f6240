#include "queue/spool/spool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_spool.h"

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

}  // namespace
