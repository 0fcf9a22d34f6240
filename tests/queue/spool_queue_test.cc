#include "queue/spool/spool_queue.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_spool.h"
#include "queue/spool/history_file.h"
#include "queue/spool/job_process.h"
#include "queue/spool/post_journal.h"
#include "queue/spool/post_socket.h"
#include "queue/spool/spool.h"
#include "queue/spool/spool_cancel.h"
#include "queue/spool/spool_hold.h"
#include "queue/spool/spool_listing.h"
#include "queue/spool/spool_lock.h"
#include "queue/spool/spool_post.h"
#include "queue/spool/spool_recovery.h"
#include "server/platform/stop_signals.h"
#include "support/processes.h"
#include "support/service_calls.h"

namespace vorn::queue {

using server::StopSignals;

namespace {

namespace fs = std::filesystem;

const std::string kQueueName = queue_name_for_number(1);
// Takes that wait let the stop signals in, as the server's do.
const StopWatch kStop{&StopSignals::wait_mask(), &StopSignals::requested};

class SpoolQueueTest : public ::testing::Test {
 protected:
  // Reads one element without waiting; returns its command, "" when none.
  std::string read_command(SpoolQueueService& queue, uint8_t* priority = nullptr) {
    RequestHandle element;
    uint8_t got = 0;
    std::optional<TakeOutcome> result = took(queue, &element, &got, false);
    if (result == TakeOutcome::kEmpty) return "";
    EXPECT_EQ(result, TakeOutcome::kTaken);
    if (result != TakeOutcome::kTaken) return "";
    std::string command = queue.request(element)->command;
    if (priority != nullptr) *priority = got;
    EXPECT_EQ(queue.finish(element).result, kNoError);
    return command;
  }

  std::string area(SpoolArea a) const { return area_path(queue_, a); }

  ScratchSpool spool_;
  std::string queue_ = spool_.queue_directory();
};

TEST_F(SpoolQueueTest, DeliversHighestPriorityFirstThenOldest) {
  post(queue_, "three", 3);
  post(queue_, "seven", 7);
  post(queue_, "zero", 0);
  post(queue_, "seven again", 7);
  SpoolQueueService queue(spool_.path(), kStop);
  ASSERT_TRUE(opened(queue, kQueueName));

  struct {
    const char* command;
    uint8_t priority;
  } expected[] = {{"seven", 7}, {"seven again", 7}, {"three", 3}, {"zero", 0}};
  for (const auto& e : expected) {
    uint8_t priority = 99;
    EXPECT_EQ(read_command(queue, &priority), e.command);
    EXPECT_EQ(priority, e.priority) << e.command;
  }
  EXPECT_EQ(read_command(queue), "");
  EXPECT_TRUE(names_in(area(SpoolArea::kTaken)).empty());
  EXPECT_TRUE(names_in(area(SpoolArea::kStarted)).empty());
}

// A freed element leaves no trace once the next job runs, or once nothing
// waits.
TEST_F(SpoolQueueTest, AnElementMovesThroughTakenAndStartedAndIsGoneWhenFreed) {
  std::string id = post(queue_, "make");
  post(queue_, "make check");
  SpoolQueueService queue(spool_.path(), kStop);
  EXPECT_EQ(take_failure(queue), kErrorInvalidHandle);
  ASSERT_TRUE(opened(queue, kQueueName));

  RequestHandle element;
  uint8_t priority = 0;
  ASSERT_EQ(took(queue, &element, &priority, false), TakeOutcome::kTaken);
  EXPECT_EQ(queue.request_id(element), id);
  EXPECT_EQ(names_in(area(SpoolArea::kTaken)), std::vector<std::string>{id});
  ASSERT_EQ(queue.start(element).result, kNoError);
  EXPECT_TRUE(names_in(area(SpoolArea::kTaken)).empty());
  EXPECT_EQ(names_in(area(SpoolArea::kStarted)), std::vector<std::string>{id});
  ASSERT_EQ(queue.finish(element).result, kNoError);
  EXPECT_TRUE(names_in(area(SpoolArea::kStarted)).empty());
  EXPECT_EQ(queue.finish(element).result, kErrorInvalidParameter);

  ASSERT_EQ(took(queue, &element, &priority, false), TakeOutcome::kTaken);
  ASSERT_EQ(queue.start(element).result, kNoError);
  ASSERT_EQ(queue.record_job_process(element, getpid()).result, kNoError);
  // The finished one goes while the next job runs, not before it starts.
  EXPECT_FALSE(names_in(area(SpoolArea::kTemporary)).empty());
  queue.job_running(element);
  EXPECT_TRUE(names_in(area(SpoolArea::kTemporary)).empty());
  ASSERT_EQ(queue.finish(element).result, kNoError);
  EXPECT_EQ(took(queue, &element, &priority, false), TakeOutcome::kEmpty);
  EXPECT_TRUE(names_in(area(SpoolArea::kTemporary)).empty());
  EXPECT_EQ(queue.close().result, kNoError);
  EXPECT_EQ(queue.close().result, kErrorInvalidHandle);
}

// Whether the child ended with code 0 within the time; one that did not is
// killed, so that a hang fails the test instead of stalling it.
bool exits_cleanly_within(pid_t child, std::chrono::seconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exit_code_of_status(status) == 0;
}

// The server forks beside its socket's listener thread: a child forked the
// moment the queue opens must find no allocator's lock held by that thread,
// as it would while the thread still starts or allocates as it idles.
TEST_F(SpoolQueueTest, AChildForkedTheMomentTheQueueOpensAllocatesAndEnds) {
  constexpr int kOpenings = 20;
  for (int opening = 0; opening < kOpenings; ++opening) {
    SpoolQueueService queue(spool_.path(), kStop);
    ASSERT_TRUE(opened(queue, kQueueName));
    const pid_t child = run_in_child([] {
      std::vector<std::string> made;
      for (int i = 0; i < 1000; ++i) made.push_back(std::string(100 + i % 300, 'x'));
      return made.size() == 1000 ? 0 : 1;
    });
    ASSERT_GT(child, 0);
    ASSERT_TRUE(exits_cleanly_within(child, std::chrono::seconds(10))) << "opening " << opening;
    ASSERT_EQ(queue.close().result, kNoError);
  }
}

TEST_F(SpoolQueueTest, ASecondServerProcessGets332AndTheFirstGoesOn) {
  // Forked before the server opens: its socket's listener thread may hold
  // an allocator's lock at any moment, which a child forked beside it would
  // find held for good.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  pid_t second = run_in_child([&] {
    close(gate[1]);
    char go = 0;
    if (read(gate[0], &go, 1) != 1) return 2;
    SpoolQueueService other(spool_.path(), kStop);
    const bool same = open_outcome(other, kQueueName) == OpenOutcome::kServedElsewhere;
    bool silent = other.take_notices().empty();
    SpoolQueueService elsewhere(spool_.path(), kStop);
    const bool next = opened(elsewhere, queue_name_for_number(2));
    return same && silent && next ? 0 : 1;
  });
  close(gate[0]);
  SpoolQueueService queue(spool_.path(), kStop);
  const bool queue_opened = opened(queue, kQueueName);
  EXPECT_EQ(write(gate[1], "g", 1), 1);
  close(gate[1]);
  EXPECT_EQ(exit_code_of(second), 0);
  ASSERT_TRUE(queue_opened);

  post(queue_, "still served");
  EXPECT_EQ(read_command(queue), "still served");
  EXPECT_TRUE(queue_is_served(queue_));
}

TEST_F(SpoolQueueTest, AKilledServerLosesNothingAndItsSuccessorReportsWhatItHeld) {
  struct {
    bool started;
    QueueNotice::Kind kind;
    std::vector<std::string> then_served;
  } cases[] = {
      {false, QueueNotice::Kind::kRequeued, {"first", "second", "third"}},
      {true, QueueNotice::Kind::kInterrupted, {"second", "third"}},
  };
  for (const auto& c : cases) {
    ScratchSpool spool;
    std::string queue_directory = spool.queue_directory();
    std::string held = post(queue_directory, "first", 5);
    post(queue_directory, "second", 1);
    post(queue_directory, "third", 1);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t server = run_in_child([&] {
      SpoolQueueService queue(spool.path(), kStop);
      RequestHandle element;
      uint8_t priority = 0;
      if (!opened(queue, kQueueName)) return 1;
      if (took(queue, &element, &priority, false) != TakeOutcome::kTaken) return 1;
      if (c.started && queue.start(element).result != kNoError) return 1;
      if (write(ready[1], "x", 1) != 1) return 1;
      pause();
      return 0;
    });
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "started=" << c.started;
    close(ready[0]);
    close(ready[1]);
    kill(server, SIGKILL);
    EXPECT_EQ(exit_code_of(server), 128 + SIGKILL);

    SpoolQueueService successor(spool.path(), kStop);
    ASSERT_TRUE(opened(successor, kQueueName)) << "started=" << c.started;
    std::vector<QueueNotice> notices = successor.take_notices();
    ASSERT_EQ(notices.size(), 1u) << "started=" << c.started;
    EXPECT_EQ(notices[0].kind, c.kind);
    EXPECT_EQ(notices[0].id, held);
    for (const std::string& command : c.then_served) EXPECT_EQ(read_command(successor), command);
    EXPECT_EQ(read_command(successor), "") << "started=" << c.started;

    QueueListing listing;
    ASSERT_TRUE(list_queue(queue_directory, &listing).ok());
    EXPECT_EQ(listing.interrupted.size(), c.started ? 1u : 0u);
  }
}

TEST_F(SpoolQueueTest, ConcurrentPostersLoseAndDuplicateNothing) {
  constexpr int kPosters = 8;
  constexpr int kEach = 250;
  // The posters are forked before the server opens, and wait for it: a
  // child forked beside its socket's listener thread could find an
  // allocator's lock held for good.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::set<pid_t> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.insert(run_in_child([&, p] {
      close(gate[1]);
      char go = 0;
      if (read(gate[0], &go, 1) < 0) return 2;  // the end of the pipe: go
      for (int i = 0; i < kEach; ++i) {
        std::string command = std::to_string(p) + " " + std::to_string(i);
        if (!post_request(queue_, make_request(command), static_cast<uint8_t>(p % 3)).status.ok()) return 1;
      }
      return 0;
    }));
  }
  close(gate[0]);
  SpoolQueueService queue(spool_.path(), kStop);
  const bool queue_opened = opened(queue, kQueueName);
  // Closing the gate's end lets every poster go (each reads its end).
  close(gate[1]);
  ASSERT_TRUE(queue_opened);

  // Drain while they post, as a server would.
  std::map<int, int> last_of_poster;
  std::set<std::string> seen;
  bool in_order = true;
  for (int received = 0; received < kPosters * kEach;) {
    for (auto it = posters.begin(); it != posters.end();) {
      int status = 0;
      if (waitpid(*it, &status, WNOHANG) == *it) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        it = posters.erase(it);
      } else {
        ++it;
      }
    }
    RequestHandle element;
    uint8_t priority = 0;
    std::optional<TakeOutcome> result = took(queue, &element, &priority, !posters.empty());
    if (result == TakeOutcome::kEmpty) break;
    ASSERT_EQ(result, TakeOutcome::kTaken);
    std::istringstream fields(queue.request(element)->command);
    int p = -1;
    int i = -1;
    fields >> p >> i;
    in_order = in_order && (last_of_poster.count(p) == 0 || last_of_poster[p] < i);
    last_of_poster[p] = i;
    EXPECT_TRUE(seen.insert(queue.request(element)->command).second) << "twice: " << queue.request(element)->command;
    ASSERT_EQ(queue.finish(element).result, kNoError);
    ++received;
  }
  for (pid_t poster : posters) EXPECT_EQ(exit_code_of(poster), 0);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kPosters * kEach));
  EXPECT_TRUE(in_order) << "a poster's requests came out of their posting order";
  EXPECT_EQ(read_command(queue), "");
}

// The server numbers each batch of posts on its socket under one lock of
// the sequence, beside posters that post their own files: no short id is
// given twice, none is skipped, and each poster's posts keep their order.
TEST_F(SpoolQueueTest, PostsThroughTheSocketInBatchesAndAsFilesShareOneSequence) {
  constexpr int kSocketPosters = 16;
  constexpr int kEach = 10;
  constexpr int kFilePosts = 40;
  SpoolQueueService queue(spool_.path(), kStop);
  ASSERT_TRUE(opened(queue, kQueueName));
  std::vector<std::vector<PostOutcome>> posted(kSocketPosters + 1);
  std::vector<std::thread> posters;
  for (int p = 0; p < kSocketPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        PostOutcome outcome;
        if (!post_through_server(queue_, make_request("socket"), 1, real_file_system(), &outcome)) {
          outcome.status = {kErrorInvalidHandle, "no server answered"};
        }
        posted[p].push_back(outcome);
      }
    });
  }
  posters.emplace_back([&] {
    for (int i = 0; i < kFilePosts; ++i) posted[kSocketPosters].push_back(post_request(queue_, make_request("file"), 1));
  });
  for (std::thread& poster : posters) poster.join();

  std::set<uint64_t> numbers;
  for (const std::vector<PostOutcome>& outcomes : posted) {
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      ASSERT_EQ(outcomes[i].result, PostResult::kPosted) << outcomes[i].status.message;
      EXPECT_TRUE(numbers.insert(outcomes[i].number).second) << "short id given twice: " << outcomes[i].number;
      if (i > 0) {
        EXPECT_LT(outcomes[i - 1].id, outcomes[i].id) << "a poster's posts out of order";
      }
    }
  }
  const std::size_t total = kSocketPosters * kEach + kFilePosts;
  ASSERT_EQ(numbers.size(), total);
  EXPECT_EQ(*numbers.begin(), 1u);
  EXPECT_EQ(*numbers.rbegin(), total);
  EXPECT_EQ(post_request(queue_, make_request("after"), 1).number, total + 1);
}

// A post on the socket while the server's take waits on a queue not held
// is journalled as started, and is what that take gives; on a held queue
// it is journalled as waiting, to be started with a flush of its own.
TEST_F(SpoolQueueTest, APostToAnIdleServerIsJournalledAsStartedAndAHeldQueuesIsNot) {
  SpoolQueueService queue(spool_.path(), kStop);
  ASSERT_TRUE(opened(queue, kQueueName));
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "idle");
    bool changed = false;
    ASSERT_TRUE(set_queue_held(queue_, held, &changed).ok());
    std::atomic<pid_t> taker{0};
    auto taking = std::async(std::launch::async, [&] {
      taker = static_cast<pid_t>(syscall(SYS_gettid));
      RequestHandle request;
      std::optional<TakeOutcome> outcome;
      do {
        outcome = took(queue, &request, nullptr, true);
      } while (outcome == TakeOutcome::kNoticesWaiting && !queue.take_notices().empty());
      if (outcome != TakeOutcome::kTaken) return std::string("none");
      const std::string command = queue.request(request)->command;
      EXPECT_TRUE(queue.finish(request).ok());
      return command;
    });
    while (taker == 0) std::this_thread::yield();
    ASSERT_TRUE(waits_in_ppoll("/proc/self/task/" + std::to_string(taker.load())));
    PostOutcome posted;
    ASSERT_TRUE(post_through_server(queue_, make_request(held ? "on hold" : "at once"), 1, real_file_system(), &posted));
    ASSERT_EQ(posted.result, PostResult::kPosted) << posted.status.message;
    PostJournal journal(real_file_system());
    std::vector<JournalRecord> records;
    ASSERT_TRUE(journal.open(queue_).ok());
    ASSERT_TRUE(journal.read_unchecked(&records).ok());
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().name, posted.id);
    EXPECT_EQ(records.back().started, !held);
    if (held) {
      ASSERT_TRUE(set_queue_held(queue_, false, &changed).ok());
    }
    EXPECT_EQ(taking.get(), held ? "on hold" : "at once");
  }
}

TEST_F(SpoolQueueTest, ElementsThatMustNotRunAreSetAsideAndTheNextIsServed) {
  // Each bad entry sorts before the good request, so it is met first.
  const std::string kBad = "00-0000000000000001-1";
  JobRequest good_bytes = make_request("echo unsafe");
  auto write_bytes = [&](const std::string& path, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(&good_bytes), sizeof good_bytes);
    bytes.resize(size, 'x');
    std::ofstream(path, std::ios::binary) << bytes;
  };
  struct Case {
    const char* what;
    std::string name;
    std::function<void(const std::string& path)> make;
    bool needs_root;
  } cases[] = {
      {"short", kBad, [&](const std::string& p) { write_bytes(p, 100); }, false},
      {"long", kBad, [&](const std::string& p) { write_bytes(p, sizeof(JobRequest) + 1); }, false},
      {"empty", kBad, [&](const std::string& p) { write_bytes(p, 0); }, false},
      {"symbolic link", kBad,
       [&](const std::string& p) {
         std::string target = fs::path(p).parent_path().parent_path() / "linked";
         write_bytes(target, sizeof(JobRequest));
         fs::create_symlink(target, p);
       },
       false},
      {"directory", kBad, [](const std::string& p) { fs::create_directory(p); }, false},
      {"fifo", kBad, [](const std::string& p) { mkfifo(p.c_str(), 0600); }, false},
      {"name that does not parse", "0-garbage", [&](const std::string& p) { write_bytes(p, sizeof(JobRequest)); },
       false},
      {"foreign owner", kBad,
       [&](const std::string& p) {
         write_bytes(p, sizeof(JobRequest));
         if (chown(p.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
       },
       true},
      // Another's file linked in where the kernel lets anyone link: its
      // owner did not post it. Root serves a team, so only root judges it.
      {"second name", kBad,
       [&](const std::string& p) {
         write_bytes(p, sizeof(JobRequest));
         if (link(p.c_str(), (fs::path(p).parent_path().parent_path() / "second").c_str()) != 0) ADD_FAILURE();
       },
       true},
  };
  for (const Case& c : cases) {
    if (c.needs_root && geteuid() != 0) {
      std::cout << "skipped the " << c.what << " case: making another user's file needs root\n";
      continue;
    }
    ScratchSpool spool;
    std::string queue_directory = spool.queue_directory();
    std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
    c.make(waiting + "/" + c.name);
    post(queue_directory, "echo good");

    SpoolQueueService queue(spool.path(), kStop);
    ASSERT_TRUE(opened(queue, kQueueName)) << c.what;
    EXPECT_EQ(read_command(queue), "echo good") << c.what;
    EXPECT_EQ(read_command(queue), "") << c.what;

    std::vector<QueueNotice> notices = queue.take_notices();
    ASSERT_EQ(notices.size(), 1u) << c.what;
    EXPECT_EQ(notices[0].kind, QueueNotice::Kind::kSetAside) << c.what;
    EXPECT_EQ(notices[0].id, c.name) << c.what;
    std::string aside = area_path(queue_directory, SpoolArea::kSetAside) + "/" + c.name;
    EXPECT_TRUE(fs::exists(fs::symlink_status(aside + "/element"))) << c.what;
    std::ifstream reason(aside + "/reason");
    std::string line;
    EXPECT_TRUE(std::getline(reason, line) && !line.empty()) << c.what;
    EXPECT_NE(notices[0].text.find(line), std::string::npos) << c.what << ": " << notices[0].text;
    EXPECT_FALSE(fs::exists(fs::symlink_status(waiting + "/" + c.name))) << c.what;
  }
}

TEST_F(SpoolQueueTest, APostWakesABlockedReadAtOnce) {
  SpoolQueueService queue(spool_.path(), kStop);
  ASSERT_TRUE(opened(queue, kQueueName));
  std::promise<pid_t> reader_thread;
  std::future<std::string> read = std::async(std::launch::async, [&] {
    reader_thread.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
    RequestHandle element;
    uint8_t priority = 0;
    if (took(queue, &element, &priority, true) != TakeOutcome::kTaken) return std::string("failed");
    std::string command = queue.request(element)->command;
    static_cast<void>(queue.finish(element));
    return command;
  });
  pid_t tid = reader_thread.get_future().get();
  ASSERT_TRUE(falls_asleep("/proc/self/task/" + std::to_string(tid) + "/stat"));
  post(queue_, "wake up");
  ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(read.get(), "wake up");
}

TEST_F(SpoolQueueTest, AStopSignalEndsTheWaitAndTakesNothing) {
  // Sent while the server sleeps in the wait.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t blocked = run_in_child([&] {
    StopSignals stop;
    SpoolQueueService queue(spool_.path(), kStop);
    if (!opened(queue, kQueueName)) return 1;
    if (write(ready[1], "x", 1) != 1) return 1;
    RequestHandle element;
    uint8_t priority = 0;
    return took(queue, &element, &priority, true) == TakeOutcome::kInterrupted ? 0 : 2;
  });
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);
  ASSERT_TRUE(falls_asleep("/proc/" + std::to_string(blocked) + "/stat"));
  // Asleep could still be before the wait; the signal is blocked there, so
  // it is only noticed sooner or later, never lost.
  kill(blocked, SIGTERM);
  EXPECT_EQ(exit_code_of(blocked), 0);

  // Arrived before the read: nothing is taken, although a request waits.
  std::string id = post(queue_, "keep me");
  pid_t pending = run_in_child([&] {
    StopSignals stop;
    SpoolQueueService queue(spool_.path(), kStop);
    if (!opened(queue, kQueueName)) return 1;
    raise(SIGTERM);
    RequestHandle element;
    uint8_t priority = 0;
    return took(queue, &element, &priority, true) == TakeOutcome::kInterrupted ? 0 : 2;
  });
  EXPECT_EQ(exit_code_of(pending), 0);
  EXPECT_EQ(names_in(area(SpoolArea::kWaiting)), std::vector<std::string>{id});
}

// A small window makes every path of the in-memory window run: scans that
// see only part of the queue, posts that land inside and outside it,
// cancellations of names it holds.
TEST_F(SpoolQueueTest, ASmallWindowKeepsStrictOrderThroughPostsAndCancels) {
  SpoolQueueService queue(spool_.path(), kStop, 3);
  ASSERT_TRUE(opened(queue, kQueueName));
  std::mt19937 random(20261220);
  std::set<std::string> expected;  // ids, which sort in delivery order
  for (int step = 0; step < 600; ++step) {
    int action = static_cast<int>(random() % 10);
    if (action < 5) {
      expected.insert(post(queue_, "job", static_cast<uint8_t>(random() % 4)));
    } else if (action < 6 && !expected.empty()) {
      auto victim = std::next(expected.begin(), static_cast<long>(random() % expected.size()));
      Status status;
      ASSERT_EQ(cancel_request(queue_, *victim, &status), CancelResult::kCancelled);
      expected.erase(victim);
    } else {
      RequestHandle element;
      uint8_t priority = 0;
      std::optional<TakeOutcome> result = took(queue, &element, &priority, false);
      if (expected.empty()) {
        ASSERT_EQ(result, TakeOutcome::kEmpty) << "step " << step;
        continue;
      }
      ASSERT_EQ(result, TakeOutcome::kTaken) << "step " << step;
      EXPECT_EQ(queue.request_id(element), *expected.begin()) << "step " << step;
      expected.erase(queue.request_id(element));
      ASSERT_EQ(queue.finish(element).result, kNoError);
    }
  }
}

TEST_F(SpoolQueueTest, ClosingDiscardsTheStopAndPutsBackOrKeepsAsideTheRest) {
  struct {
    const char* command;
    bool start;
    std::optional<SpoolArea> ends_in;
    std::size_t notices;
  } cases[] = {
      {"::STOP", false, std::nullopt, 0},
      {"echo not started", false, SpoolArea::kWaiting, 1},
      {"echo started", true, SpoolArea::kInterrupted, 1},
  };
  for (const auto& c : cases) {
    ScratchSpool spool;
    std::string queue_directory = spool.queue_directory();
    std::string id = post(queue_directory, c.command);
    SpoolQueueService queue(spool.path(), kStop);
    ASSERT_TRUE(opened(queue, kQueueName));
    RequestHandle element;
    uint8_t priority = 0;
    ASSERT_EQ(took(queue, &element, &priority, false), TakeOutcome::kTaken);
    if (c.start) {
      ASSERT_EQ(queue.start(element).result, kNoError);
    }
    ASSERT_EQ(queue.close().result, kNoError) << c.command;
    EXPECT_EQ(queue.take_notices().size(), c.notices) << c.command;
    EXPECT_FALSE(queue_is_served(queue_directory)) << c.command;

    for (SpoolArea a : {SpoolArea::kWaiting, SpoolArea::kTaken, SpoolArea::kStarted, SpoolArea::kInterrupted}) {
      bool there = fs::exists(fs::symlink_status(area_path(queue_directory, a) + "/" + id));
      EXPECT_EQ(there, a == c.ends_in) << c.command;
    }
  }
}

// The interrupted notice is told at opening and not repeated at the first
// read; a history that cannot take the request's line must still be told.
TEST_F(SpoolQueueTest, AHistoryThatCannotRecordAnInterruptedRequestIsTold) {
  std::string id = post(queue_, "echo was running");
  ASSERT_TRUE(move_element(queue_, id, SpoolArea::kWaiting, SpoolArea::kStarted).ok());
  ASSERT_EQ(mkdir(history_path(queue_).c_str(), 0700), 0);
  SpoolQueueService queue(spool_.path(), kStop);
  ASSERT_TRUE(opened(queue, kQueueName));
  std::vector<QueueNotice> notices = queue.take_notices();
  // The history cannot be searched for finished requests either.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].id, "");
  EXPECT_EQ(notices[1].kind, QueueNotice::Kind::kInterrupted);

  EXPECT_EQ(read_command(queue), "");
  notices = queue.take_notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].id, "");
  EXPECT_EQ(notices[1].id, id);
  EXPECT_NE(notices[1].text.find("Could not record " + id + " in the history"), std::string::npos)
      << notices[1].text;
  EXPECT_EQ(names_in(area(SpoolArea::kInterrupted)), std::vector<std::string>{id});
}

TEST_F(SpoolQueueTest, AnUnsafeQueueDirectoryIsRefusedWithAReason) {
  ASSERT_EQ(chmod(queue_.c_str(), 0777), 0);
  SpoolQueueService queue(spool_.path(), kStop);
  EXPECT_EQ(open_failure(queue, kQueueName), kErrorAccessDenied);
  std::vector<QueueNotice> notices = queue.take_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].id, "");
  EXPECT_NE(notices[0].text.find(queue_), std::string::npos) << notices[0].text;
  EXPECT_NE(notices[0].text.find("other users"), std::string::npos) << notices[0].text;
  EXPECT_FALSE(queue_is_served(queue_));
}

// A removed area is no cancel: the requests waiting are served in their
// order, none skipped, and each area the server needs is there again.
TEST_F(SpoolQueueTest, AnAreaRemovedUnderTheServerIsMadeAgainAndNoRequestIsSkipped) {
  SpoolQueueService queue(spool_.path(), kStop);
  ASSERT_TRUE(opened(queue, kQueueName));
  post(queue_, "first");
  post(queue_, "second");
  ASSERT_EQ(rmdir(area(SpoolArea::kTaken).c_str()), 0);
  RequestHandle element;
  uint8_t priority = 0;
  ASSERT_EQ(took(queue, &element, &priority, false), TakeOutcome::kTaken);
  EXPECT_STREQ(queue.request(element)->command, "first");
  ASSERT_EQ(rmdir(area(SpoolArea::kStarted).c_str()), 0);
  ASSERT_EQ(queue.start(element).result, kNoError);
  ASSERT_EQ(queue.finish(element).result, kNoError);
  ASSERT_EQ(rmdir(area(SpoolArea::kTaken).c_str()), 0);
  EXPECT_EQ(read_command(queue), "second");
  EXPECT_TRUE(queue.take_notices().empty());
  for (SpoolArea a : {SpoolArea::kTaken, SpoolArea::kStarted}) {
    struct stat info{};
    ASSERT_EQ(lstat(area(a).c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
}

uint64_t an_hour_ahead() { return calendar_nanoseconds() + 3600ull * 1000000000u; }

// A poster whose clock is an hour ahead, then one whose clock is right (as
// after the clock was set back an hour): the later post still runs after
// the earlier one of the same priority. LIST reads its id as ever: its
// time is then just past the queue's last post.
TEST_F(SpoolQueueTest, ArrivalOrderHoldsWhenTheClockIsSetBack) {
  pid_t ahead = run_in_child([&] {
    return post_request(queue_, make_request("posted first"), 3, real_file_system(), an_hour_ahead)
                   .status.ok()
               ? 0
               : 1;
  });
  ASSERT_EQ(exit_code_of(ahead), 0);
  pid_t behind = run_in_child(
      [&] { return post_request(queue_, make_request("posted second"), 3).status.ok() ? 0 : 1; });
  ASSERT_EQ(exit_code_of(behind), 0);

  SpoolQueueService queue(spool_.path(), kStop);
  ASSERT_TRUE(opened(queue, kQueueName));
  EXPECT_EQ(read_command(queue), "posted first");
  EXPECT_EQ(read_command(queue), "posted second");

  // A power cut that lost the queue's last stamp while the post it stamped
  // survived: the server raises it again before the next post.
  const std::string survivor = format_element_name({3, an_hour_ahead(), 1});
  JobRequest request = make_request("survived a power cut");
  std::ofstream(area(SpoolArea::kWaiting) + "/" + survivor, std::ios::binary)
      .write(reinterpret_cast<const char*>(&request), sizeof request);
  std::ofstream(queue_ + "/sequence") << "";
  ASSERT_EQ(queue.close().result, kNoError);
  SpoolQueueService next(spool_.path(), kStop);
  ASSERT_TRUE(opened(next, kQueueName));
  post(queue_, "posted after it", 3);
  EXPECT_EQ(read_command(next), "survived a power cut");
  EXPECT_EQ(read_command(next), "posted after it");

  post(queue_, "listed");
  QueueListing listing;
  ASSERT_TRUE(list_queue(queue_, &listing).ok());
  ASSERT_EQ(listing.waiting.size(), 1u);
  EXPECT_NEAR(static_cast<double>(listing.waiting[0].posted_seconds), static_cast<double>(time(nullptr)) + 3600,
              5.0);
}

// An element of at least the record's size is judged by its version first:
// one of another version is handed out for the server to refuse as such.
// What is set aside is told while the queue is idle: the waiting take
// returns with its notices instead of sleeping on.
TEST_F(SpoolQueueTest, AnotherVersionIsJudgedFirstAndWhatIsSetAsideIsToldAtOnce) {
  const struct {
    uint32_t version;
    std::size_t size;
    bool handed_out;
  } cases[] = {{4, 900, true}, {2, 500, false}, {kJobRequestVersion, 800, false}};
  for (const auto& c : cases) {
    const std::string what = "version " + std::to_string(c.version) + ", " + std::to_string(c.size) + " bytes";
    ScratchSpool spool;
    const std::string id = "fc-0000000000000001-1";
    JobRequest request = make_request("echo other layout");
    request.version = c.version;
    std::string bytes(reinterpret_cast<const char*>(&request), sizeof request);
    bytes.resize(c.size, 'x');
    std::ofstream(area_path(spool.queue_directory(), SpoolArea::kWaiting) + "/" + id, std::ios::binary) << bytes;

    pid_t reader = run_in_child([&] {
      alarm(10);  // a take that sleeps on ends the child, and the case fails
      SpoolQueueService queue(spool.path(), kStop);
      if (!opened(queue, kQueueName)) return 1;
      RequestHandle element;
      uint8_t priority = 0;
      const std::optional<TakeOutcome> result = took(queue, &element, &priority, true);
      if (c.handed_out) return result == TakeOutcome::kTaken && queue.request(element)->version == c.version ? 0 : 2;
      const std::vector<QueueNotice> notices = queue.take_notices();
      const bool told = notices.size() == 1 && notices[0].kind == QueueNotice::Kind::kSetAside &&
                        notices[0].id == id;
      return result == TakeOutcome::kNoticesWaiting && told ? 0 : 3;
    });
    EXPECT_EQ(exit_code_of(reader), 0) << what;
  }
}

// Starts `sleep 1000` as the leader of a process group of its own.
pid_t start_sleeping_group() {
  pid_t job = fork();
  if (job == 0) {
    setpgid(0, 0);
    execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(job, job);
  return job;
}

// A server killed while its job runs: the next one ends that job (its
// group, recorded over the record of the job before) before it takes
// anything, and says so; a record whose process is not the one recorded
// (its pid used again) ends nothing.
TEST_F(SpoolQueueTest, AJobLeftRunningByAKilledServerIsEndedBeforeTheNextStarts) {
  post(queue_, "done before");
  const std::string id = post(queue_, "sleep 1000");
  post(queue_, "next");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t server = run_in_child([&] {
    SpoolQueueService queue(spool_.path(), kStop);
    RequestHandle element;
    uint8_t priority = 0;
    if (!opened(queue, kQueueName)) return 1;
    if (took(queue, &element, &priority, false) != TakeOutcome::kTaken) return 1;
    if (queue.start(element).result != kNoError) return 1;
    const pid_t done = start_sleeping_group();
    if (queue.record_job_process(element, done).result != kNoError) return 1;
    kill(done, SIGKILL);
    waitpid(done, nullptr, 0);
    if (queue.finish(element).result != kNoError) return 1;
    if (took(queue, &element, &priority, false) != TakeOutcome::kTaken) return 1;
    if (queue.start(element).result != kNoError) return 1;
    const pid_t job = start_sleeping_group();
    if (queue.record_job_process(element, job).result != kNoError) return 1;
    if (write(ready[1], &job, sizeof job) != sizeof job) return 1;
    pause();
    return 0;
  });
  pid_t job = 0;
  ASSERT_EQ(read(ready[0], &job, sizeof job), static_cast<ssize_t>(sizeof job));
  close(ready[0]);
  close(ready[1]);
  kill(server, SIGKILL);
  EXPECT_EQ(exit_code_of(server), 128 + SIGKILL);
  uint64_t started = 0;
  ASSERT_TRUE(process_start_time(job, &started)) << "the job outlives its server";

  SpoolQueueService successor(spool_.path(), kStop);
  ASSERT_TRUE(opened(successor, kQueueName));
  EXPECT_FALSE(process_start_time(job, &started)) << "the job still runs";
  const std::vector<QueueNotice> notices = successor.take_notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].id, id);
  EXPECT_EQ(notices[0].text, "Ended the job of " + id + " (process group " + std::to_string(job) +
                                 "), left running when its server stopped: SIGTERM");
  EXPECT_EQ(notices[1].text, interrupted_notice_text(id));
  EXPECT_EQ(read_command(successor), "next");
  // The dead server's record is gone; the new server's own is there, blank
  // at its full size (each job's record is then written in place).
  EXPECT_EQ(names_in(area(SpoolArea::kJobs)), std::vector<std::string>{"running"});
  EXPECT_EQ(file_text(area(SpoolArea::kJobs) + "/running"), std::string(255, ' ') + "\n");
  ASSERT_EQ(successor.close().result, kNoError);

  // A process under a recorded pid that started after the record (its pid
  // given again once the job had gone) is not the job.
  const pid_t stranger = start_sleeping_group();
  ASSERT_TRUE(process_start_time(stranger, &started));
  std::ofstream(area(SpoolArea::kJobs) + "/" + id) << stranger << " " << started - 1 << " "
                                                   << file_text("/proc/sys/kernel/random/boot_id");
  SpoolQueueService third(spool_.path(), kStop);
  ASSERT_TRUE(opened(third, kQueueName));
  EXPECT_TRUE(third.take_notices().empty());
  EXPECT_TRUE(process_start_time(stranger, &started));
  EXPECT_EQ(names_in(area(SpoolArea::kJobs)), std::vector<std::string>{"running"});
  kill(stranger, SIGKILL);
  EXPECT_EQ(exit_code_of(stranger), 128 + SIGKILL);
}

// The server reaches its queue through the directory it opened: a spool
// swapped under it (renamed away, a planted one in its place with a link
// where the history would be) changes nothing it reads or writes.
TEST_F(SpoolQueueTest, ASpoolSwappedUnderTheServerChangesNothingItReachesOrWrites) {
  SpoolQueueService queue(spool_.path(), kStop);
  ASSERT_TRUE(opened(queue, kQueueName));
  const std::string moved = spool_.path() + "-moved";
  ASSERT_EQ(rename(spool_.path().c_str(), moved.c_str()), 0);
  const std::string planted_queue = spool_.queue_directory();
  post(planted_queue, "planted");
  const std::string secret = spool_.path() + "/secret";
  std::ofstream(secret) << "";
  ASSERT_EQ(symlink(secret.c_str(), history_path(planted_queue).c_str()), 0);
  const std::string real_queue = moved + "/queues/job001.que";
  post(real_queue, "real");

  EXPECT_EQ(read_command(queue), "real");
  HistoryRecord record;
  record.id = "real";
  EXPECT_EQ(queue.record_history(record).result, kNoError);
  EXPECT_EQ(file_text(secret), "");
  HistoryReading reading;
  ASSERT_TRUE(read_history(real_queue, 10, &reading).ok());
  ASSERT_EQ(reading.records.size(), 1u);
  EXPECT_EQ(reading.records[0].id, "real");
  EXPECT_EQ(names_in(area_path(planted_queue, SpoolArea::kWaiting)).size(), 1u);
  ASSERT_EQ(queue.close().result, kNoError);
  std::error_code ignored;
  fs::remove_all(moved, ignored);
}

}  // namespace

}  // namespace vorn::queue
