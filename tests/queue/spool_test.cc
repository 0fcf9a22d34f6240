#include "queue/spool/spool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_spool.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets environment variables for one test and puts the old values back.
class EnvironmentGuard {
 public:
  void set(const char* name, std::optional<std::string> value) {
    if (saved_.count(name) == 0) {
      const char* old = std::getenv(name);
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvironmentGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(SpoolPaths, SpoolDirectoryComesFromTheEnvironmentInOrder) {
  EnvironmentGuard environment;
  environment.set("VORND_SPOOL", "/srv/spool");
  environment.set("XDG_STATE_HOME", "/state");
  environment.set("HOME", "/home/ann");
  EXPECT_EQ(spool_directory(), "/srv/spool");

  environment.set("VORND_SPOOL", std::nullopt);
  EXPECT_EQ(spool_directory(), "/state/vornd");

  environment.set("XDG_STATE_HOME", "relative/state");  // invalid, so ignored
  EXPECT_EQ(spool_directory(), "/home/ann/.local/state/vornd");

  environment.set("XDG_STATE_HOME", std::nullopt);
  EXPECT_EQ(spool_directory(), "/home/ann/.local/state/vornd");

  // The server changes directory for every job: a relative spool is fixed
  // to where it was given.
  environment.set("VORND_SPOOL", "my-spool");
  EXPECT_EQ(spool_directory(), fs::current_path().string() + "/my-spool");
}

TEST(SpoolPaths, QueueNamesMapToDirectoriesBelowTheSpool) {
  struct {
    const char* name;
    const char* relative;
  } cases[] = {
      {"\\queues\\job007.que", "queues/job007.que"},
      {"\\QUEUES\\JOB007.QUE", "queues/job007.que"},  // queue names ignore case
      {"/queues/job001.que", "queues/job001.que"},
      {"\\queues\\night\\job002.que", "queues/night/job002.que"},
  };
  for (const auto& c : cases) EXPECT_EQ(queue_relative_path(c.name), c.relative) << c.name;

  const char* refused[] = {"",          "\\queues\\",          "\\queues\\..",     "\\queues\\a\\..\\b",
                           "\\queues\\.", "\\queues\\\\job.que", "\\other\\job.que", "queues\\job.que",
                           "\\queues\\job.que\\"};
  for (const char* name : refused) EXPECT_EQ(queue_relative_path(name), "") << name;

  EXPECT_EQ(queue_name_for_number(7), "\\queues\\job007.que");
  EXPECT_EQ(queue_name_for_number(255), "\\queues\\job255.que");
}

TEST(SpoolNames, NamesSortInDeliveryOrderAndParseBack) {
  const ElementName in_order[] = {
      {15, 900, 7},  // highest priority first, however late
      {7, 100, 9},
      {7, 101, 3},   // then oldest first
      {0, 5, 4000000000u},
  };
  std::vector<std::string> names;
  for (const ElementName& name : in_order) {
    names.push_back(format_element_name(name));
    ElementName parsed;
    ASSERT_TRUE(parse_element_name(names.back(), &parsed)) << names.back();
    EXPECT_EQ(parsed.priority, name.priority) << names.back();
    EXPECT_EQ(parsed.posted_nanoseconds, name.posted_nanoseconds) << names.back();
    EXPECT_EQ(parsed.poster, name.poster) << names.back();
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names[0], "f0-0000000000000384-7");

  const char* refused[] = {"",
                           "f0",
                           "f0-0000000000000384",
                           "f0-0000000000000384-",
                           "F0-0000000000000384-7",   // upper-case hex
                           "f0-000000000000384-7",    // short stamp
                           "f0-0000000000000384-07",  // leading zero
                           "f0-0000000000000384-7x",
                           "f0-0000000000000384-4294967296",
                           "f0_0000000000000384-7",
                           "zz-0000000000000384-7",
                           "f0-0000000000000384-7.1"};
  for (const char* text : refused) {
    ElementName parsed;
    EXPECT_FALSE(parse_element_name(text, &parsed)) << text;
  }
}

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

class SpoolTest : public ::testing::Test {
 protected:
  ScratchSpool spool_;
  std::string queue_ = spool_.queue_directory();
  std::string area(SpoolArea a) const { return area_path(queue_, a); }
};

TEST_F(SpoolTest, PrepareMakesEveryDirectoryPrivate) {
  for (const std::string& path :
       {spool_.path(), spool_.path() + "/queues", queue_, area(SpoolArea::kTemporary), area(SpoolArea::kWaiting),
        area(SpoolArea::kTaken), area(SpoolArea::kStarted), area(SpoolArea::kInterrupted),
        area(SpoolArea::kRejected)}) {
    struct stat info{};
    ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << path;
    EXPECT_EQ(info.st_mode & 077, 0u) << path;
  }
  EXPECT_EQ(queue_, spool_.path() + "/queues/job001.que");
}

TEST_F(SpoolTest, PrepareMakesMissingParentsOfTheSpool) {
  std::string directory;
  Status status = prepare_queue_directory(spool_.path() + "/home/.local/state/vornd",
                                               "queues/job002.que", &directory);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_TRUE(fs::is_directory(directory + "/waiting"));
}

TEST_F(SpoolTest, PrepareRefusesDirectoriesOthersCanChange) {
  struct {
    const char* what;
    std::string path;
    const char* says;
  } cases[] = {
      {"queue", queue_, "written by other users"},
      {"queues", spool_.path() + "/queues", "written by other users"},
      {"spool", spool_.path(), "written by other users"},
      {"area", area(SpoolArea::kWaiting), "written by other users"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(c.path.c_str(), 0770), 0) << c.what;
    std::string directory;
    Status status = prepare_queue_directory(spool_.path(), "queues/job001.que", &directory);
    EXPECT_EQ(status.result, kErrorAccessDenied) << c.what;
    EXPECT_NE(status.message.find(c.path), std::string::npos) << c.what << ": " << status.message;
    EXPECT_NE(status.message.find(c.says), std::string::npos) << c.what << ": " << status.message;
    chmod(c.path.c_str(), 0700);
  }
}

TEST_F(SpoolTest, PrepareRefusesAForeignOwnerAndLinksBelowTheSpool) {
  std::string directory;
  std::string other = spool_.path() + "/elsewhere";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(symlink(other.c_str(), (spool_.path() + "/queues/job003.que").c_str()), 0);
  Status status = prepare_queue_directory(spool_.path(), "queues/job003.que", &directory);
  EXPECT_EQ(status.result, kErrorAccessDenied);
  EXPECT_NE(status.message.find("symbolic link"), std::string::npos) << status.message;

  if (geteuid() != 0) GTEST_SKIP() << "a foreign owner needs root to make";
  ASSERT_EQ(chown(queue_.c_str(), 65534, 65534), 0);
  status = prepare_queue_directory(spool_.path(), "queues/job001.que", &directory);
  EXPECT_EQ(status.result, kErrorAccessDenied);
  EXPECT_NE(status.message.find("belongs to user 65534"), std::string::npos) << status.message;
}

TEST_F(SpoolTest, TheSpoolItselfMayBeALink) {
  std::string link = spool_.path() + "-link";
  ASSERT_EQ(symlink(spool_.path().c_str(), link.c_str()), 0);
  std::string directory;
  Status status = prepare_queue_directory(link, "queues/job001.que", &directory);
  unlink(link.c_str());
  EXPECT_TRUE(status.ok()) << status.message;
}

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

TEST_F(SpoolTest, ListShowsEachAreaInDeliveryOrder) {
  std::string low = post(queue_, "echo low", 1);
  std::string high = post(queue_, "echo high", 9);
  std::string middle = post(queue_, "echo middle", 4);
  std::string running = post(queue_, "sleep 60", 0);
  ASSERT_TRUE(move_element(queue_, running, SpoolArea::kWaiting, SpoolArea::kTaken).ok());
  std::ofstream(area(SpoolArea::kWaiting) + "/f0-0000000000000001-1") << "short";
  std::string aside = post(queue_, "echo aside", 0);
  ASSERT_TRUE(set_element_aside(queue_, aside, SpoolArea::kWaiting, SpoolArea::kInterrupted,
                                "its server stopped while it ran")
                  .ok());

  QueueListing listing;
  ASSERT_TRUE(list_queue(queue_, &listing).ok());
  ASSERT_EQ(listing.waiting.size(), 4u);
  EXPECT_EQ(listing.waiting[0].id, "f0-0000000000000001-1");
  EXPECT_FALSE(listing.waiting[0].readable);
  EXPECT_NE(listing.waiting[0].reason.find("shorter than 783"), std::string::npos) << listing.waiting[0].reason;
  EXPECT_EQ(listing.waiting[1].id, high);
  EXPECT_EQ(listing.waiting[2].id, middle);
  EXPECT_EQ(listing.waiting[3].id, low);
  EXPECT_STREQ(listing.waiting[1].request.command, "echo high");
  EXPECT_EQ(listing.waiting[1].priority, 9);
  EXPECT_NEAR(static_cast<double>(listing.waiting[1].posted_seconds), static_cast<double>(time(nullptr)), 60);

  ASSERT_EQ(listing.in_hand.size(), 1u);
  EXPECT_EQ(listing.in_hand[0].id, running);
  EXPECT_EQ(listing.in_hand[0].reason, "taken, about to start");
  ASSERT_EQ(listing.interrupted.size(), 1u);
  EXPECT_EQ(listing.interrupted[0].id, aside);
  EXPECT_STREQ(listing.interrupted[0].request.command, "echo aside");
  EXPECT_EQ(listing.interrupted[0].reason, "its server stopped while it ran");
  EXPECT_TRUE(listing.set_aside.empty());
}

TEST_F(SpoolTest, CancelRemovesOnlyWhatWaits) {
  std::string waiting = post(queue_, "echo a");
  std::string taken = post(queue_, "echo b");
  std::string aside = post(queue_, "echo c");
  ASSERT_TRUE(move_element(queue_, taken, SpoolArea::kWaiting, SpoolArea::kTaken).ok());
  ASSERT_TRUE(set_element_aside(queue_, aside, SpoolArea::kWaiting, SpoolArea::kRejected, "why").ok());

  struct {
    std::string id;
    CancelResult expected;
  } cases[] = {
      {waiting, CancelResult::kCancelled}, {waiting, CancelResult::kNotFound},
      {taken, CancelResult::kInHand},      {aside, CancelResult::kAside},
      {"", CancelResult::kNotFound},       {"..", CancelResult::kNotFound},
      {"../taken/" + taken, CancelResult::kNotFound},
  };
  for (const auto& c : cases) {
    Status status;
    EXPECT_EQ(cancel_request(queue_, c.id, &status), c.expected) << c.id;
  }
  EXPECT_TRUE(names_in(area(SpoolArea::kWaiting)).empty());
  EXPECT_EQ(names_in(area(SpoolArea::kTaken)), std::vector<std::string>{taken});
}

TEST_F(SpoolTest, RecoveryRequeuesWhatWasTakenAndKeepsAsideWhatHadStarted) {
  std::string taken = post(queue_, "echo not yet", 3);
  std::string started = post(queue_, "echo running");
  std::string waiting = post(queue_, "echo waiting");
  ASSERT_TRUE(move_element(queue_, taken, SpoolArea::kWaiting, SpoolArea::kTaken).ok());
  ASSERT_TRUE(move_element(queue_, started, SpoolArea::kWaiting, SpoolArea::kTaken).ok());
  ASSERT_TRUE(move_element(queue_, started, SpoolArea::kTaken, SpoolArea::kStarted).ok());

  std::vector<QueueNotice> notices;
  ASSERT_TRUE(recover_queue(queue_, &notices).ok());
  std::vector<std::string> expected_waiting = {taken, waiting};
  std::sort(expected_waiting.begin(), expected_waiting.end());
  EXPECT_EQ(names_in(area(SpoolArea::kWaiting)), expected_waiting);
  EXPECT_TRUE(names_in(area(SpoolArea::kTaken)).empty());
  EXPECT_TRUE(names_in(area(SpoolArea::kStarted)).empty());
  EXPECT_EQ(file_text(area(SpoolArea::kInterrupted) + "/" + started + "/element").substr(4, 12), "echo running");

  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].kind, QueueNotice::Kind::kRequeued);
  EXPECT_EQ(notices[0].id, taken);
  EXPECT_EQ(notices[1].kind, QueueNotice::Kind::kInterrupted);
  EXPECT_EQ(notices[1].id, started);
  for (const QueueNotice& notice : notices) {
    EXPECT_NE(notice.text.find(notice.id), std::string::npos) << notice.text;
    EXPECT_EQ(notice.text.find('\n'), std::string::npos) << notice.text;
    EXPECT_LE(notice.text.size(), 79u) << notice.text;
  }
}

}  // namespace
