// A client stopped while it holds one of the queue's locks (the history's,
// as a CANCEL appends its record; the sequence's, as a post takes its
// stamp) stalls no one: the server tells what had to wait and does it once
// the lock is free, and a poster goes on without the sequence's lock. The
// holders are real processes, stopped with SIGSTOP.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue/spool/history_file.h"
#include "queue/spool/spool_post.h"
#include "queue/spool/spool_queue.h"
#include "scratch_spool.h"
#include "support/processes.h"

namespace vorn::queue {

namespace {

const std::string kQueueName = queue_name_for_number(1);
// Far beyond any patience of the code: reaching it means a wait without end.
constexpr std::chrono::seconds kStalled{30};

// A child that takes flock(LOCK_EX) on path and stops itself holding it.
class StoppedHolder {
 public:
  explicit StoppedHolder(const std::string& path) {
    pid_ = run_in_child([path] {
      const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) return 1;
      raise(SIGSTOP);
      return 0;
    });
    int status = 0;
    stopped_ = waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  ~StoppedHolder() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    go_on();
  }
  StoppedHolder(const StoppedHolder&) = delete;
  StoppedHolder& operator=(const StoppedHolder&) = delete;

  bool stopped() const { return stopped_; }
  // Lets it go on, and so end and let go of its lock.
  void go_on() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    exit_code_of(pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool stopped_ = false;
};

// What call returns, or a failure when it is still waiting after kStalled:
// then the holder is let go, so that the call ends and the test with it.
template <typename Result>
Result within_reason(StoppedHolder& holder, const std::function<Result()>& call, Result stalled) {
  std::future<Result> result = std::async(std::launch::async, call);
  if (result.wait_for(kStalled) == std::future_status::ready) return result.get();
  ADD_FAILURE() << "stalled behind a stopped process's lock";
  holder.go_on();
  result.get();
  return stalled;
}

std::string notice_texts(SpoolQueueService& server) {
  std::string texts;
  for (const QueueNotice& notice : server.take_notices()) texts += notice.text + "\n";
  return texts;
}

std::vector<std::string> recorded_ids(const std::string& queue_directory) {
  HistoryReading reading;
  EXPECT_TRUE(read_history(queue_directory, 100, &reading).ok());
  std::vector<std::string> ids;
  for (const HistoryRecord& record : reading.records) ids.push_back(record.id);
  return ids;
}

class StoppedClient : public ScratchQueueTest {
 protected:
  // Takes, starts and ends the next request as the server does; its id.
  std::string run_next(StoppedHolder& holder) {
    JobRequest* element = nullptr;
    uint8_t priority = 0;
    EXPECT_EQ(server_.DosReadQueue(&element, &priority, false), kNoError);
    if (element == nullptr) return "";
    EXPECT_EQ(server_.mark_started(element), kNoError);
    HistoryRecord record;
    record.id = server_.element_id(element);
    record.outcome = HistoryOutcome::kExited;
    const std::function<ApiResult()> call = [&] { return server_.record_history(record); };
    EXPECT_EQ(within_reason(holder, call, kErrorWriteFault), kNoError);
    EXPECT_EQ(server_.DosFreeMem(element), kNoError);
    return record.id;
  }

  SpoolQueueService server_{spool_.path(), StopWatch{}};
};

TEST_F(StoppedClient, HoldingTheHistorysLockDelaysTheRecordsNotTheQueue) {
  ASSERT_EQ(server_.DosCreateQueue(kQueueName.c_str()), kNoError);
  const std::string first = post(queue_, "echo first");
  const std::string second = post(queue_, "echo second");
  StoppedHolder holder(history_path(queue_));
  ASSERT_TRUE(holder.stopped());

  EXPECT_EQ(run_next(holder), first);
  const std::string told = notice_texts(server_);
  EXPECT_NE(told.find("locked by another process"), std::string::npos) << told;
  // Until its record is on the disk, a finished request stays in the queue,
  // so that a crash now leaves it to be kept aside, never lost.
  EXPECT_EQ(names_in(area(SpoolArea::kStarted)), std::vector<std::string>{first});
  EXPECT_EQ(run_next(holder), second);
  EXPECT_EQ(notice_texts(server_), "") << "told once";
  EXPECT_TRUE(recorded_ids(queue_).empty());

  holder.go_on();
  JobRequest* element = nullptr;
  uint8_t priority = 0;
  EXPECT_EQ(server_.DosReadQueue(&element, &priority, false), kErrorQueueEmpty);
  EXPECT_EQ(recorded_ids(queue_), (std::vector<std::string>{first, second}));
  EXPECT_TRUE(names_in(area(SpoolArea::kStarted)).empty());
}

TEST_F(StoppedClient, HoldingTheSequencesLockDelaysNeitherAPostNorAServersStart) {
  StoppedHolder holder(queue_ + "/sequence");
  ASSERT_TRUE(holder.stopped());
  const std::function<PostOutcome()> posting = [&] { return post_request(queue_, make_request("echo posted"), 0); };
  const PostOutcome posted = within_reason(holder, posting, PostOutcome{});
  EXPECT_EQ(posted.result, PostResult::kPosted) << posted.status.message;
  // Without the lock a short id could be given twice: the post takes none.
  EXPECT_EQ(posted.number, 0u);

  const std::function<ApiResult()> opening = [&] { return server_.DosCreateQueue(kQueueName.c_str()); };
  ASSERT_EQ(within_reason(holder, opening, kErrorWriteFault), kNoError);
  const std::string told = notice_texts(server_);
  EXPECT_NE(told.find("locked by another process"), std::string::npos) << told;
  EXPECT_EQ(run_next(holder), posted.id);
}

}  // namespace

}  // namespace vorn::queue
