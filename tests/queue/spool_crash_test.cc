// Power cuts at every step of a queue's life. The store's work (posts, a
// take, a start, the job's record, the history and the release, and a
// second job) runs on a file system that drops, at a simulated cut, what was
// not flushed (crashing_file_system.h); the cut comes before each changing
// call in turn. Then a fresh server opens the queue on the real disk and
// runs what it finds, and the promises must hold: every post answered
// "posted" is there (waiting, kept aside or in the history), nothing that
// started runs again, and no finished request's record is lost.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crashing_file_system.h"
#include "queue/spool/history_file.h"
#include "queue/spool/spool_listing.h"
#include "queue/spool/spool_post.h"
#include "queue/spool/spool_queue.h"
#include "scratch_spool.h"

namespace vorn::queue {

namespace {

const std::string kQueueName = queue_name_for_number(1);

// What the store answered before the cut.
struct Promises {
  std::set<std::string> posted;
  std::set<std::string> started;
  std::set<std::string> recorded;
};

// A job that has ended, for the record: the next server finds its leader
// gone and ends nothing (the test's own pid would be ended as the job).
int ended_job() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

// Runs one job as the server does; stops at the first step that fails.
void run_one(SpoolQueueService& server, Promises* promises) {
  JobRequest* element = nullptr;
  uint8_t priority = 0;
  if (server.DosReadQueue(&element, &priority, false) != kNoError) return;
  const std::string id = server.element_id(element);
  // A start is two calls; once the second has answered, the job may run.
  if (server.mark_started(element) != kNoError) return;
  if (server.record_job_process(element, ended_job()) != kNoError) return;
  promises->started.insert(id);
  HistoryRecord record;
  record.id = id;
  record.command = element->command;
  record.outcome = HistoryOutcome::kExited;
  if (server.record_history(record) != kNoError) return;
  promises->recorded.insert(id);
  server.complete_output(element);
  server.DosFreeMem(element);
}

// The queue's life up to the cut.
Promises live_until_the_cut(const ScratchSpool& spool, CrashingFileSystem& fs) {
  Promises promises;
  const std::string queue = spool.queue_directory();
  for (const char* command : {"echo first", "echo second", "echo third"}) {
    const PostOutcome outcome = post_request(queue, make_request(command), 0, fs);
    if (outcome.result == PostResult::kPosted) promises.posted.insert(outcome.id);
  }
  SpoolQueueService server(spool.path(), StopWatch{}, SpoolQueueService::kDefaultWindow, fs);
  if (server.DosCreateQueue(kQueueName.c_str()) == kNoError) {
    run_one(server, &promises);
    run_one(server, &promises);
    fs.crash();  // before the close, as a cut would come
  }
  fs.crash();
  return promises;
}

// What a fresh server on the real disk runs of the queue.
std::vector<std::string> run_by_the_next_server(const ScratchSpool& spool) {
  SpoolQueueService server(spool.path(), StopWatch{});
  EXPECT_EQ(server.DosCreateQueue(kQueueName.c_str()), kNoError);
  std::vector<std::string> ran;
  JobRequest* element = nullptr;
  uint8_t priority = 0;
  while (server.DosReadQueue(&element, &priority, false) == kNoError) {
    ran.push_back(server.element_id(element));
    EXPECT_EQ(server.mark_started(element), kNoError);
    EXPECT_EQ(server.DosFreeMem(element), kNoError);
  }
  return ran;
}

std::set<std::string> recorded_ids(const std::string& queue) {
  HistoryReading reading;
  EXPECT_TRUE(read_history(queue, 1000, &reading).ok());
  EXPECT_EQ(reading.damaged, 0u);
  std::set<std::string> ids;
  for (const HistoryRecord& record : reading.records) ids.insert(record.id);
  return ids;
}

TEST(SpoolCrash, EveryCutKeepsEveryPostRunsNothingTwiceAndLosesNoFinishedRecord) {
  int changes = 0;
  {
    ScratchSpool spool;
    CrashingFileSystem counting(spool.path());
    live_until_the_cut(spool, counting);
    changes = counting.changes();
  }
  ASSERT_GT(changes, 20);
  for (int cut = 1; cut <= changes + 1; ++cut) {
    ScratchSpool spool;
    const std::string queue = spool.queue_directory();
    CrashingFileSystem fs(spool.path());
    fs.cut_at(cut);
    const Promises promises = live_until_the_cut(spool, fs);
    const std::vector<std::string> ran = run_by_the_next_server(spool);
    const std::set<std::string> recorded = recorded_ids(queue);
    QueueListing listing;
    ASSERT_TRUE(list_queue(queue, &listing).ok());
    std::set<std::string> kept_aside;
    for (const ListedRequest& listed : listing.interrupted) kept_aside.insert(listed.id);

    const std::string at = "cut before change " + std::to_string(cut) + " of " + std::to_string(changes);
    for (const std::string& id : promises.posted) {
      const bool there = std::count(ran.begin(), ran.end(), id) > 0 || recorded.count(id) > 0 || kept_aside.count(id) > 0;
      EXPECT_TRUE(there) << at << ": posted " << id << " is lost";
    }
    for (const std::string& id : promises.started) {
      EXPECT_EQ(std::count(ran.begin(), ran.end(), id), 0) << at << ": started " << id << " runs again";
    }
    for (const std::string& id : promises.recorded) {
      EXPECT_EQ(recorded.count(id), 1u) << at << ": finished " << id << " has no record";
    }
    std::set<std::string> run_once(ran.begin(), ran.end());
    EXPECT_EQ(run_once.size(), ran.size()) << at;
  }
}

}  // namespace

}  // namespace vorn::queue
