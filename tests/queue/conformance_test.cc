// The queue store's contract (queue/store.h), checked through the seam alone
// against every backend in store_backend.h. Both faces are opened the way
// the programs open them, from VORND_SPOOL, so each case also shows that the
// server and its posters meet in one store. Posters, dying servers and
// second servers are real processes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_environment.h"
#include "queue/backend.h"
#include "queue/queue_name.h"
#include "queue/server_identity.h"
#include "queue/output_tally.h"
#include "queue/queue_client.h"
#include "queue/queue_service.h"
#include "server/platform/stop_signals.h"
#include "store_backend.h"
#include "support/processes.h"
#include "support/service_calls.h"

namespace vorn::queue {

using server::StopSignals;

namespace {

constexpr unsigned kQueue = 1;
const std::string kQueueName = queue_name_for_number(kQueue);
// Takes that let the stop signals in, as the server's do.
const StopWatch kStopSignals{&StopSignals::wait_mask(), &StopSignals::requested};

// A forked child running body, whose result is the child's exit code. One
// still running when it goes out of scope is killed, and one whose test
// process dies (a hung test ended by its timeout) dies with it, so no test
// leaves a process behind.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<int()>& body) {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
      _exit(body());
    }
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  }
  ~ChildProcess() {
    if (pid_ > 0 && !exit_code_) kill(pid_, SIGKILL);
    wait();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the child's end: its exit code (128 + the signal that ended
  // it), -1 when there was no child.
  int wait() {
    if (pid_ > 0 && !exit_code_) {
      int status = 0;
      pid_t reaped = -1;
      do {
        reaped = waitpid(pid_, &status, 0);
      } while (reaped < 0 && errno == EINTR);
      exit_code_ = reaped < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exit_code_.value_or(-1);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// One process's word to another that a point is reached: a byte through a
// pipe made before the fork.
class Cue {
 public:
  Cue() {
    if (pipe2(ends_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << std::strerror(errno);
  }
  ~Cue() {
    close_end(0);
    close_end(1);
  }
  Cue(const Cue&) = delete;
  Cue& operator=(const Cue&) = delete;

  bool give() { return write(ends_[1], "!", 1) == 1; }

  // Waits for the other side's word; false when it ended without giving it.
  bool await() {
    close_end(1);  // else our own copy keeps the pipe open and a dead giver unseen
    char word = 0;
    ssize_t got = -1;
    do {
      got = read(ends_[0], &word, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1;
  }

 private:
  void close_end(int end) {
    if (ends_[end] >= 0) close(ends_[end]);
    ends_[end] = -1;
  }

  int ends_[2] = {-1, -1};
};

JobRequest request_for(const std::string& command) {
  JobRequest request{};
  request.version = kJobRequestVersion;
  command.copy(request.command, sizeof request.command - 1);
  std::strcpy(request.directory, "/tmp/conformance");
  std::strcpy(request.log_file, "conformance.log");
  request.priority_class = 2;
  return request;
}

std::string post(QueueClient& client, const std::string& command, uint8_t priority = 0) {
  PostOutcome outcome = client.post(request_for(command), priority);
  EXPECT_TRUE(outcome.status.ok()) << command << ": " << outcome.status.message;
  return outcome.id;
}

// Posts from a process of its own, as vorn does; the result is its exit code.
int post_from_child(const std::string& command, uint8_t priority) {
  ChildProcess poster([&] {
    Status status;
    std::unique_ptr<QueueClient> client = open_queue_client(kQueue, &status);
    return client != nullptr && client->post(request_for(command), priority).status.ok() ? 0 : 1;
  });
  return poster.wait();
}

struct Take {
  std::optional<TakeOutcome> outcome;  // none: the take failed
  RequestHandle element;
  uint8_t priority = 0;
  const JobRequest* request = nullptr;  // the element taken, or null
};

Take take(QueueService& server, bool wait = false) {
  Take taken;
  taken.outcome = took(server, &taken.element, &taken.priority, wait);
  taken.request = server.request(taken.element);
  return taken;
}

constexpr char kTakeFailed[] = "(the take failed)";

// Takes one element and frees it; its command, "" when none waits, or
// kTakeFailed.
std::string take_command(QueueService& server, bool wait = false) {
  Take taken = take(server, wait);
  if (taken.outcome == TakeOutcome::kEmpty) return "";
  EXPECT_EQ(taken.outcome, TakeOutcome::kTaken);
  if (taken.outcome != TakeOutcome::kTaken) return kTakeFailed;
  std::string command = taken.request->command;
  EXPECT_EQ(server.finish(taken.element).result, kNoError) << command;
  return command;
}

// Every command still waiting, in the order the server is given them; a
// failed take ends the list.
std::vector<std::string> drain(QueueService& server) {
  std::vector<std::string> commands;
  for (std::string command = take_command(server); !command.empty() && command != kTakeFailed;
       command = take_command(server)) {
    commands.push_back(command);
  }
  return commands;
}

std::vector<std::string> ids_of(const std::vector<ListedRequest>& list) {
  std::vector<std::string> ids;
  for (const ListedRequest& listed : list) ids.push_back(listed.id);
  return ids;
}

// Which list of the listing holds the id: "waiting", "in hand",
// "interrupted", "set aside", or "gone".
std::string where(const QueueListing& listing, const std::string& id) {
  const std::pair<const char*, const std::vector<ListedRequest>*> lists[] = {
      {"waiting", &listing.waiting},
      {"in hand", &listing.in_hand},
      {"interrupted", &listing.interrupted},
      {"set aside", &listing.set_aside},
  };
  for (const auto& [name, list] : lists) {
    for (const ListedRequest& listed : *list) {
      if (listed.id == id) return name;
    }
  }
  return "gone";
}

// Bytes `first`, `first` + 1, ... for `length` bytes, 255 followed by 1:
// every byte a text taken from a request can hold (its fields end at NUL).
std::string byte_run(int first, std::size_t length) {
  std::string text;
  for (int byte = first; text.size() < length; byte = byte % 255 + 1) text += static_cast<char>(byte);
  return text;
}

auto fields_of(const HistoryRecord& r) {
  return std::tie(r.id, r.priority, r.priority_class, r.command, r.directory, r.log_file, r.started,
                  r.duration, r.outcome, r.value);
}

template <typename Backend>
class QueueStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = backend_.unavailable(); !why.empty()) GTEST_SKIP() << why;
    Status status;
    client_ = open_queue_client(kQueue, &status);
    ASSERT_NE(client_, nullptr) << status.message;
  }

  // A server's face with the queue open, as vornd opens it.
  static std::unique_ptr<QueueService> open_server() {
    std::unique_ptr<QueueService> server = make_queue_service({});
    EXPECT_TRUE(opened(*server, kQueueName));
    return server;
  }

  QueueListing listing() {
    QueueListing listing;
    Status status = client_->list(&listing);
    EXPECT_TRUE(status.ok()) << status.message;
    return listing;
  }

  std::size_t waiting_count() {
    std::size_t count = 0;
    Status status = client_->count_waiting(&count);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(count, listing().waiting.size());
    return count;
  }

  // A dead holder's queue is free with its process on a spool, and once the
  // database has ended the holder's session on a database: a moment later.
  bool lets_go() {
    for (int look = 0; look < 5000 && client_->is_served(); ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !client_->is_served();
  }

  std::vector<HistoryRecord> history(std::size_t newest = 100) {
    HistoryReading reading;
    Status status = client_->read_history(newest, &reading);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(reading.damaged, 0u);
    return reading.records;
  }

  // Posts "echo held" and "echo next"; a server in another process takes
  // the first, marks it started when asked, and dies holding both the
  // element and the queue. Returns the held request's id.
  std::string die_holding_the_first(bool started) {
    std::string held = post(*client_, "echo held", 3);
    post(*client_, "echo next", 3);
    ChildProcess holder([started] {
      std::unique_ptr<QueueService> server = make_queue_service({});
      if (!opened(*server, kQueueName)) return 1;
      Take taken = take(*server);
      if (taken.outcome != TakeOutcome::kTaken) return 2;
      if (started && server->start(taken.element).result != kNoError) return 3;
      _exit(0);  // no close, no free: as if killed
    });
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_TRUE(lets_go()) << "the dead holder still serves the queue";
    return held;
  }

  Backend backend_;
  ScopedEnvironment store_{{"VORND_SPOOL", backend_.setting().c_str()}};
  std::unique_ptr<QueueClient> client_;
};

TYPED_TEST_SUITE(QueueStore, StoreBackends, StoreBackendName);

TYPED_TEST(QueueStore, DeliversTheHighestPriorityFirstThenTheOldest) {
  struct Post {
    const char* command;
    uint8_t priority;
  };
  // Posted in this order, each by a poster of its own.
  const Post posts[] = {
      {"echo a", 3}, {"echo b", 0}, {"echo c", 15}, {"echo d", 3},
      {"echo e", 15}, {"echo f", 0}, {"echo g", 7},
  };
  for (const auto& p : posts) ASSERT_EQ(post_from_child(p.command, p.priority), 0) << p.command;
  const Post expected[] = {
      {"echo c", 15}, {"echo e", 15}, {"echo g", 7}, {"echo a", 3},
      {"echo d", 3}, {"echo b", 0}, {"echo f", 0},
  };

  QueueListing listing = this->listing();
  ASSERT_EQ(listing.waiting.size(), std::size(expected));
  auto server = this->open_server();
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const ListedRequest& listed = listing.waiting[i];
    EXPECT_TRUE(listed.readable) << listed.id;
    EXPECT_STREQ(listed.request.command, expected[i].command) << "listed at " << i;
    EXPECT_EQ(listed.priority, expected[i].priority) << listed.id;

    Take taken = take(*server);
    ASSERT_EQ(taken.outcome, TakeOutcome::kTaken) << expected[i].command;
    EXPECT_EQ(server->request_id(taken.element), listed.id);
    EXPECT_EQ(taken.priority, expected[i].priority) << expected[i].command;
    JobRequest posted = request_for(expected[i].command);
    EXPECT_EQ(std::memcmp(taken.request, &posted, sizeof posted), 0)
        << expected[i].command << " did not arrive byte for byte as posted";
    EXPECT_EQ(server->finish(taken.element).result, kNoError);
  }
  EXPECT_EQ(take(*server).outcome, TakeOutcome::kEmpty);
}

TYPED_TEST(QueueStore, AWaitingTakeWakesWhenAPostArrives) {
  auto server = this->open_server();
  std::promise<pid_t> reader;
  std::future<std::string> read = std::async(std::launch::async, [&] {
    reader.set_value(gettid());
    return take_command(*server, true);
  });
  ASSERT_TRUE(waits_in_ppoll("/proc/self/task/" + std::to_string(reader.get_future().get())));
  EXPECT_EQ(post_from_child("echo wake up", 4), 0);
  EXPECT_EQ(read.get(), "echo wake up");
}

TYPED_TEST(QueueStore, AStopRequestEndsTheWaitAndTakesNothing) {
  // A stop signal while the take sleeps.
  Cue serving;
  ChildProcess waiting([&] {
    StopSignals stop;
    std::unique_ptr<QueueService> server = make_queue_service(kStopSignals);
    if (!opened(*server, kQueueName)) return 1;
    if (!serving.give()) return 3;
    return take(*server, true).outcome == TakeOutcome::kInterrupted ? 0 : 2;
  });
  ASSERT_TRUE(serving.await());
  ASSERT_TRUE(falls_asleep("/proc/" + std::to_string(waiting.pid()) + "/stat"));
  kill(waiting.pid(), SIGTERM);
  EXPECT_EQ(waiting.wait(), 0);

  // One that came before the take, while a request waits: it stays waiting.
  std::string id = post(*this->client_, "echo keep me");
  ChildProcess stopped([] {
    StopSignals stop;
    std::unique_ptr<QueueService> server = make_queue_service(kStopSignals);
    if (!opened(*server, kQueueName)) return 1;
    raise(SIGTERM);
    return take(*server, true).outcome == TakeOutcome::kInterrupted ? 0 : 2;
  });
  EXPECT_EQ(stopped.wait(), 0);
  EXPECT_EQ(where(this->listing(), id), "waiting");
  EXPECT_EQ(this->waiting_count(), 1u);
}

TYPED_TEST(QueueStore, ASecondServerIsRefusedAndTheFirstGoesOn) {
  std::string held = post(*this->client_, "echo held");
  auto first = this->open_server();
  Take taken = take(*first);
  ASSERT_EQ(taken.outcome, TakeOutcome::kTaken);

  std::unique_ptr<QueueService> second = make_queue_service({});
  EXPECT_EQ(open_outcome(*second, kQueueName), OpenOutcome::kServedElsewhere);
  EXPECT_TRUE(second->take_notices().empty());
  ChildProcess elsewhere([] {
    std::unique_ptr<QueueService> other = make_queue_service({});
    if (open_outcome(*other, kQueueName) != OpenOutcome::kServedElsewhere) return 1;
    if (!other->take_notices().empty()) return 2;
    std::unique_ptr<QueueService> next_queue = make_queue_service({});
    return opened(*next_queue, queue_name_for_number(kQueue + 1)) ? 0 : 3;
  });
  EXPECT_EQ(elsewhere.wait(), 0);

  // Undisturbed: what it holds stays in its hand, and it serves on.
  EXPECT_TRUE(this->client_->is_served());
  EXPECT_EQ(where(this->listing(), held), "in hand");
  EXPECT_EQ(first->finish(taken.element).result, kNoError);
  post(*this->client_, "echo still served");
  EXPECT_EQ(take_command(*first), "echo still served");
  EXPECT_TRUE(first->take_notices().empty());

  ASSERT_EQ(first->close().result, kNoError);
  std::unique_ptr<QueueService> successor = make_queue_service({});
  EXPECT_TRUE(opened(*successor, kQueueName));
}

TYPED_TEST(QueueStore, ATakenRequestOfADeadServerGoesBackInItsOldPlace) {
  std::string held = this->die_holding_the_first(false);
  post(*this->client_, "echo posted later", 3);

  auto successor = this->open_server();
  std::vector<QueueNotice> notices = successor->take_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, QueueNotice::Kind::kRequeued);
  EXPECT_EQ(notices[0].id, held);
  EXPECT_EQ(where(this->listing(), held), "waiting");

  Take again = take(*successor);
  ASSERT_EQ(again.outcome, TakeOutcome::kTaken);
  EXPECT_EQ(successor->request_id(again.element), held);
  EXPECT_STREQ(again.request->command, "echo held");
  EXPECT_EQ(successor->finish(again.element).result, kNoError);
  EXPECT_EQ(drain(*successor), (std::vector<std::string>{"echo next", "echo posted later"}));
}

TYPED_TEST(QueueStore, AStartedRequestOfADeadServerIsKeptAsideAndNeverRunAgain) {
  std::string held = this->die_holding_the_first(true);

  auto successor = this->open_server();
  std::vector<QueueNotice> notices = successor->take_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, QueueNotice::Kind::kInterrupted);
  EXPECT_EQ(notices[0].id, held);
  EXPECT_EQ(drain(*successor), std::vector<std::string>{"echo next"});

  QueueListing listing = this->listing();
  ASSERT_EQ(ids_of(listing.interrupted), std::vector<std::string>{held});
  EXPECT_FALSE(listing.interrupted[0].reason.empty());
  EXPECT_EQ(listing.interrupted[0].state, RequestState::kInterrupted);
  Status status;
  EXPECT_EQ(this->client_->cancel(held, &status), CancelResult::kAside);

  std::vector<HistoryRecord> history = this->history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].id, held);
  EXPECT_EQ(history[0].outcome, HistoryOutcome::kInterrupted);
  EXPECT_EQ(history[0].command, "echo held");

  // Nor by any later server.
  ASSERT_EQ(successor->close().result, kNoError);
  auto next = this->open_server();
  EXPECT_TRUE(next->take_notices().empty());
  EXPECT_TRUE(drain(*next).empty());
}

TYPED_TEST(QueueStore, ClosingDiscardsAHeldStopAndPutsBackOrKeepsAsideTheRest) {
  const struct {
    const char* command;
    bool started;
    std::optional<QueueNotice::Kind> notice;
    const char* ends;  // where the listing then has it
    bool served_again;
  } cases[] = {
      {"::STOP", false, std::nullopt, "gone", false},
      {"echo not started", false, QueueNotice::Kind::kRequeued, "waiting", true},
      {"echo started", true, QueueNotice::Kind::kInterrupted, "interrupted", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::string id = post(*this->client_, c.command);
    auto server = this->open_server();
    Take taken = take(*server);
    ASSERT_EQ(taken.outcome, TakeOutcome::kTaken);
    if (c.started) {
      ASSERT_EQ(server->start(taken.element).result, kNoError);
    }
    ASSERT_EQ(server->close().result, kNoError);

    std::vector<QueueNotice> notices = server->take_notices();
    ASSERT_EQ(notices.size(), c.notice ? 1u : 0u);
    if (c.notice) {
      EXPECT_EQ(notices[0].kind, *c.notice);
      EXPECT_EQ(notices[0].id, id);
    }
    EXPECT_FALSE(this->client_->is_served());
    EXPECT_EQ(where(this->listing(), id), c.ends);

    auto next = this->open_server();
    EXPECT_EQ(drain(*next), c.served_again ? std::vector<std::string>{c.command} : std::vector<std::string>{});
  }
}

TYPED_TEST(QueueStore, ACancelRacingATakeHasExactlyOneWinner) {
  constexpr int kRounds = 200;
  auto server = this->open_server();
  std::map<std::string, int> wins;
  // The take's head start, in spins of the canceller: doubled after a round
  // the cancel won, halved after one the take won, so that the rounds
  // gather where the two meet.
  int head_start = 0;
  std::string id;
  bool cancel_won = false;
  for (int round = 0; round < kRounds; ++round) {
    id = post(*this->client_, "echo contested");
    std::atomic<int> at_the_line{0};
    auto start_together = [&] {
      ++at_the_line;
      while (at_the_line < 2) std::this_thread::yield();
    };
    CancelResult cancelled = CancelResult::kFailed;
    Status status;
    std::thread canceller([&] {
      start_together();
      for (std::atomic<int> spin = 0; spin < head_start; ++spin) {
      }
      cancelled = this->client_->cancel(id, &status);
    });
    start_together();
    Take taken = take(*server);
    canceller.join();

    cancel_won = taken.outcome != TakeOutcome::kTaken;
    if (taken.outcome == TakeOutcome::kTaken) {
      ++wins["take"];
      head_start /= 2;
      EXPECT_EQ(cancelled, CancelResult::kInHand) << "round " << round << ": " << status.message;
      EXPECT_EQ(server->request_id(taken.element), id);
      EXPECT_EQ(server->finish(taken.element).result, kNoError);
    } else {
      ++wins["cancel"];
      head_start = head_start * 2 + 1;
      EXPECT_EQ(taken.outcome, TakeOutcome::kEmpty) << "round " << round;
      EXPECT_EQ(cancelled, CancelResult::kCancelled) << "round " << round << ": " << status.message;
    }
  }
  std::cout << "takes won " << wins["take"] << ", cancels " << wins["cancel"] << " of " << kRounds << "\n";
  EXPECT_EQ(this->waiting_count(), 0u);
  EXPECT_TRUE(this->listing().in_hand.empty());
  // A cancelled request is in the history; one taken and freed, nowhere.
  Status status;
  EXPECT_EQ(this->client_->cancel(id, &status), cancel_won ? CancelResult::kFinished : CancelResult::kNotFound);
}

TYPED_TEST(QueueStore, ABadElementIsSetAsideToldAndTheNextIsServed) {
  std::string good = post(*this->client_, "echo good");
  std::string bad = this->backend_.plant_bad_element(kQueue);
  auto server = this->open_server();

  Take taken = take(*server);
  ASSERT_EQ(taken.outcome, TakeOutcome::kTaken);
  EXPECT_EQ(server->request_id(taken.element), good);
  EXPECT_EQ(server->finish(taken.element).result, kNoError);
  EXPECT_EQ(take(*server).outcome, TakeOutcome::kEmpty);

  std::vector<QueueNotice> notices = server->take_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, QueueNotice::Kind::kSetAside);
  EXPECT_EQ(notices[0].id, bad);
  EXPECT_NE(notices[0].text.find(bad), std::string::npos) << notices[0].text;

  QueueListing listing = this->listing();
  ASSERT_EQ(ids_of(listing.set_aside), std::vector<std::string>{bad});
  EXPECT_EQ(listing.set_aside[0].state, RequestState::kSetAside);
  EXPECT_FALSE(listing.set_aside[0].reason.empty());
  Status status;
  EXPECT_EQ(this->client_->cancel(bad, &status), CancelResult::kAside);

  ASSERT_EQ(server->close().result, kNoError);
  auto next = this->open_server();
  EXPECT_TRUE(drain(*next).empty());
}

// The server learns who posted what it took, as the store vouches for it,
// and can keep a request aside unrun with its own reason (a poster it will
// not run a job for).
TYPED_TEST(QueueStore, ATakenRequestNamesItsPosterAndIsSetAsideWithTheServersReason) {
  std::string id = post(*this->client_, "echo refused");
  auto server = this->open_server();
  Take taken = take(*server);
  ASSERT_EQ(taken.outcome, TakeOutcome::kTaken);
  const Poster poster = server->request_poster(taken.element);
  EXPECT_FALSE(poster.name.empty());
  EXPECT_TRUE(poster.is_operator);
  EXPECT_TRUE(server->posted_by_server(taken.element));
  EXPECT_EQ(poster.uid.value_or(geteuid()), geteuid());

  ASSERT_EQ(server->set_request_aside(taken.element, "its poster may not run it").result, kNoError);
  std::vector<QueueNotice> notices = server->take_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, QueueNotice::Kind::kSetAside);
  EXPECT_EQ(notices[0].text, "Set " + id + " aside: its poster may not run it");
  EXPECT_EQ(take(*server).outcome, TakeOutcome::kEmpty);
  QueueListing listing = this->listing();
  ASSERT_EQ(ids_of(listing.set_aside), std::vector<std::string>{id});
  EXPECT_EQ(listing.set_aside[0].reason, "its poster may not run it");
  ASSERT_EQ(server->close().result, kNoError);
  EXPECT_TRUE(drain(*this->open_server()).empty());
}

// Records a listing handed over a request at a time: "section count" at
// each section's start, then "id reason" for each request.
class RecordingVisitor : public ListingVisitor {
 public:
  void start_section(ListingSection section, std::size_t count) override {
    lines.push_back("section " + std::to_string(static_cast<int>(section)) + " " + std::to_string(count));
  }
  void visit(const ListedRequest& listed) override { lines.push_back(listed.id + " " + listed.reason); }
  std::vector<std::string> lines;
};

TYPED_TEST(QueueStore, AListingHandedOverAsItIsReadIsTheWholeListingInOrder) {
  std::string interrupted = this->die_holding_the_first(true);
  std::string bad = this->backend_.plant_bad_element(kQueue);
  std::string taken_id = post(*this->client_, "echo first", 9);
  auto server = this->open_server();
  Take taken = take(*server);
  ASSERT_EQ(taken.outcome, TakeOutcome::kTaken);
  ASSERT_EQ(server->request_id(taken.element), taken_id);
  const std::string low = post(*this->client_, "echo low", 1);
  const std::string high = post(*this->client_, "echo high", 8);

  QueueListing listing = this->listing();
  ASSERT_EQ(ids_of(listing.waiting).size(), 3u);  // "echo next" as well
  EXPECT_EQ(ids_of(listing.waiting)[0], high);
  EXPECT_EQ(ids_of(listing.waiting)[2], low);
  ASSERT_EQ(ids_of(listing.in_hand), std::vector<std::string>{taken_id});
  ASSERT_EQ(ids_of(listing.interrupted), std::vector<std::string>{interrupted});
  ASSERT_EQ(ids_of(listing.set_aside), std::vector<std::string>{bad});
  RecordingVisitor whole;
  visit_whole_listing(listing, whole);
  RecordingVisitor streamed;
  Status status = this->client_->visit_listing(streamed);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(streamed.lines, whole.lines);
  EXPECT_EQ(whole.lines.front(), "section 0 3");
  EXPECT_EQ(server->finish(taken.element).result, kNoError);
}

TYPED_TEST(QueueStore, TheHistoryGivesBackEveryByteOfWhatWasRecorded) {
  EXPECT_TRUE(this->history().empty());
  const HistoryOutcome outcomes[] = {
      HistoryOutcome::kExited,      HistoryOutcome::kSignal,  HistoryOutcome::kNotStarted,
      HistoryOutcome::kUnknown,     HistoryOutcome::kInterrupted, HistoryOutcome::kSpecial,
      HistoryOutcome::kUnknownCommand, HistoryOutcome::kWrongVersion,
  };
  std::vector<HistoryRecord> records;
  for (HistoryOutcome outcome : outcomes) {
    HistoryRecord record;
    record.id = std::string("request ") + history_outcome_name(outcome);
    record.priority = static_cast<int>(records.size() * 2);
    record.priority_class = static_cast<int32_t>(records.size() % 5);
    record.command = "echo " + record.id;
    record.directory = "/tmp/conformance";
    record.log_file = "NUL";
    record.started = 1790000000 + static_cast<int64_t>(records.size());
    record.duration = static_cast<int64_t>(records.size()) * 3600;
    record.outcome = outcome;
    record.value = static_cast<int>(records.size()) - 1;
    records.push_back(record);
  }
  records[0].command = byte_run(1, 127);
  records[0].directory = byte_run(128, 128);
  records[0].log_file = "\\t\t\\n\n\r\\x41\x7f \\";
  records[1].command = byte_run(200, sizeof(JobRequest::command) - 1);
  records[1].directory = byte_run(1, sizeof(JobRequest::directory) - 1);
  records[1].log_file = byte_run(90, sizeof(JobRequest::log_file) - 1);
  records[2].started = -1;
  records[2].duration = -1;

  auto server = this->open_server();
  for (const HistoryRecord& record : records) EXPECT_EQ(server->record_history(record).result, kNoError) << record.id;
  std::vector<HistoryRecord> all = this->history();
  ASSERT_EQ(all.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(fields_of(all[i]), fields_of(records[i])) << records[i].id;
  }
  std::vector<HistoryRecord> newest = this->history(2);
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0].id, records[records.size() - 2].id);
  EXPECT_EQ(newest[1].id, records.back().id);
}

TYPED_TEST(QueueStore, ConcurrentPostersLoseNothingDuplicateNothingAndKeepTheirOrder) {
  constexpr int kPosters = 8;
  constexpr int kEach = 150;
  // The posters are forked before the server opens and wait for its
  // opening (the pipe's end): a child forked beside a server's own threads
  // could inherit a lock one of them held (the sanitizer's allocator's).
  int opened[2] = {-1, -1};
  ASSERT_EQ(pipe(opened), 0);
  std::list<ChildProcess> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([p, &opened] {
      close(opened[1]);
      char byte = 0;
      if (read(opened[0], &byte, 1) != 0) return 3;
      Status status;
      std::unique_ptr<QueueClient> client = open_queue_client(kQueue, &status);
      if (client == nullptr) return 1;
      for (int i = 0; i < kEach; ++i) {
        std::string command = std::to_string(p) + " " + std::to_string(i);
        if (!client->post(request_for(command), static_cast<uint8_t>(p % 3)).status.ok()) return 2;
      }
      return 0;
    });
  }
  close(opened[0]);
  auto server = this->open_server();
  close(opened[1]);

  // Taken while they post, as a server takes. Once they have all ended, one
  // more request, posted after all of theirs at the lowest priority, closes
  // the line, so a poster that fails cannot leave the server waiting.
  const std::string kLast = "echo last";
  std::vector<int> exit_codes;
  std::thread reaper([&] {
    for (ChildProcess& poster : posters) exit_codes.push_back(poster.wait());
    post(*this->client_, kLast, 0);
  });
  std::set<std::string> seen;
  std::map<int, int> last_of_poster;
  bool in_order = true;
  for (std::string command = take_command(*server, true); command != kLast && command != kTakeFailed;
       command = take_command(*server, true)) {
    EXPECT_TRUE(seen.insert(command).second) << "twice: " << command;
    int p = -1;
    int i = -1;
    std::istringstream(command) >> p >> i;
    in_order = in_order && (last_of_poster.count(p) == 0 || last_of_poster[p] < i);
    last_of_poster[p] = i;
  }
  reaper.join();
  EXPECT_EQ(exit_codes, std::vector<int>(kPosters, 0));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kPosters * kEach));
  EXPECT_TRUE(in_order) << "a poster's requests came out of their posting order";
  EXPECT_TRUE(drain(*server).empty());
}

TYPED_TEST(QueueStore, IsServedExactlyWhileAServerHoldsTheQueue) {
  EXPECT_FALSE(this->client_->is_served());
  EXPECT_EQ(this->waiting_count(), 0u);
  std::vector<std::string> ids;
  for (const char* command : {"echo one", "echo two", "echo three"}) ids.push_back(post(*this->client_, command));
  EXPECT_EQ(this->waiting_count(), 3u);

  auto server = this->open_server();
  EXPECT_TRUE(this->client_->is_served());
  Take taken = take(*server);
  ASSERT_EQ(taken.outcome, TakeOutcome::kTaken);
  EXPECT_EQ(this->waiting_count(), 2u);
  Status status;
  EXPECT_EQ(this->client_->cancel(ids.back(), &status), CancelResult::kCancelled) << status.message;
  EXPECT_EQ(this->waiting_count(), 1u);
  ASSERT_EQ(server->close().result, kNoError);
  EXPECT_FALSE(this->client_->is_served());
  EXPECT_EQ(this->waiting_count(), 2u);

  // A server in another process.
  Cue serving;
  Cue release;
  ChildProcess holder([&] {
    std::unique_ptr<QueueService> other = make_queue_service({});
    if (!opened(*other, kQueueName)) return 1;
    if (!serving.give()) return 2;
    return release.await() ? 0 : 3;
  });
  ASSERT_TRUE(serving.await());
  EXPECT_TRUE(this->client_->is_served());
  ASSERT_TRUE(release.give());
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_FALSE(this->client_->is_served());
}

std::vector<std::string> hold_notices(QueueService& server) {
  std::vector<std::string> texts;
  for (const QueueNotice& notice : server.take_notices()) {
    if (notice.kind == QueueNotice::Kind::kHoldChanged) texts.push_back(notice.text);
  }
  return texts;
}

TYPED_TEST(QueueStore, AHeldQueueTakesPostsAndStartsNothingUntilReleased) {
  QueueClient& client = *this->client_;
  bool changed = false;
  ASSERT_TRUE(client.set_held(true, &changed).ok());
  EXPECT_TRUE(changed);
  ASSERT_TRUE(client.set_held(true, &changed).ok());
  EXPECT_FALSE(changed) << "holding a held queue changes nothing";
  post(client, "echo first", 2);
  post(client, "echo second", 2);
  EXPECT_TRUE(this->listing().held);
  EXPECT_EQ(this->waiting_count(), 2u);

  // A server opened after the hold finds it, and tells of it once.
  auto server = this->open_server();
  EXPECT_EQ(take(*server).outcome, TakeOutcome::kEmpty);
  const std::vector<std::string> held = hold_notices(*server);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(held[0].find("held"), std::string::npos) << held[0];
  EXPECT_EQ(take(*server).outcome, TakeOutcome::kEmpty);
  EXPECT_TRUE(hold_notices(*server).empty());
  EXPECT_TRUE(server->is_held());

  // A waiting take sleeps through the hold and wakes to a release made by
  // another process.
  std::promise<pid_t> reader;
  std::future<std::string> read = std::async(std::launch::async, [&] {
    reader.set_value(gettid());
    return take_command(*server, true);
  });
  ASSERT_TRUE(waits_in_ppoll("/proc/self/task/" + std::to_string(reader.get_future().get())));
  ChildProcess releaser([] {
    Status status;
    std::unique_ptr<QueueClient> other = open_queue_client(kQueue, &status);
    bool released = false;
    return other != nullptr && other->set_held(false, &released).ok() && released ? 0 : 1;
  });
  EXPECT_EQ(releaser.wait(), 0);
  EXPECT_EQ(read.get(), "echo first");
  const std::vector<std::string> released = hold_notices(*server);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_NE(released[0].find("released"), std::string::npos) << released[0];
  EXPECT_FALSE(server->is_held());
  EXPECT_FALSE(this->listing().held);
  ASSERT_TRUE(client.set_held(false, &changed).ok());
  EXPECT_FALSE(changed) << "releasing a queue not held changes nothing";
  EXPECT_EQ(drain(*server), std::vector<std::string>{"echo second"});

  // Asking whether it is held swallows no change a take has yet to tell.
  ASSERT_TRUE(client.set_held(true, &changed).ok());
  EXPECT_TRUE(server->is_held());
  EXPECT_EQ(take(*server).outcome, TakeOutcome::kEmpty);
  EXPECT_EQ(hold_notices(*server).size(), 1u) << "the banner's look took the take's notice";
}

TYPED_TEST(QueueStore, AMovedRequestKeepsItsIdAndItsArrivalsPlaceAtItsNewPriority) {
  QueueClient& client = *this->client_;
  std::map<std::string, std::string> ids;  // by command
  for (const auto& [command, priority] : std::vector<std::pair<std::string, uint8_t>>{
           {"echo a", 3}, {"echo b", 3}, {"echo c", 5}, {"echo d", 0}, {"echo e", 3}}) {
    ids[command] = post(client, command, priority);
  }
  struct {
    const char* command;
    uint8_t priority;
  } moves[] = {
      {"echo b", 5},   // posted before c: before it at 5
      {"echo e", 5},   // posted after c: after it
      {"echo d", 15},  // and back again, to a priority of its own
      {"echo d", 3},   // posted after a: after it at 3
      {"echo a", 3},   // where it is: nothing changes
  };
  for (const auto& m : moves) {
    Status status;
    EXPECT_EQ(client.move(ids[m.command], m.priority, &status), MoveResult::kMoved) << m.command;
    EXPECT_TRUE(status.ok()) << m.command << ": " << status.message;
  }
  const std::vector<std::pair<std::string, int>> expected = {
      {"echo b", 5}, {"echo c", 5}, {"echo e", 5}, {"echo a", 3}, {"echo d", 3}};
  const QueueListing listing = this->listing();
  ASSERT_EQ(listing.waiting.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(listing.waiting[i].id, ids[expected[i].first]) << "listed at " << i;
    EXPECT_EQ(listing.waiting[i].priority, expected[i].second) << expected[i].first;
  }

  auto server = this->open_server();
  for (const auto& [command, priority] : expected) {
    Take taken = take(*server);
    ASSERT_EQ(taken.outcome, TakeOutcome::kTaken) << command;
    EXPECT_STREQ(taken.request->command, command.c_str());
    EXPECT_EQ(taken.priority, priority) << command;
    EXPECT_EQ(server->request_id(taken.element), ids[command]);
    Status status;
    // A request not waiting is not moved, and the answer says where it is.
    EXPECT_EQ(client.move(ids[command], 9, &status), MoveResult::kTaken) << command;
    ASSERT_EQ(server->start(taken.element).result, kNoError);
    EXPECT_EQ(client.move(ids[command], 9, &status), MoveResult::kRunning) << command;
    EXPECT_EQ(where(this->listing(), ids[command]), "in hand");
    EXPECT_EQ(server->finish(taken.element).result, kNoError);
  }
  Status status;
  EXPECT_EQ(client.move(ids["echo a"], 9, &status), MoveResult::kNotFound);
  EXPECT_EQ(client.move("ff-0000000000000001-1", 9, &status), MoveResult::kNotFound);
  const std::string bad = this->backend_.plant_bad_element(kQueue);
  EXPECT_EQ(take(*server).outcome, TakeOutcome::kEmpty);  // set aside as it is taken
  EXPECT_EQ(client.move(bad, 9, &status), MoveResult::kAside);
}

bool becomes_readable(int fd) {
  pollfd watch{fd, POLLIN, 0};
  return fd >= 0 && poll(&watch, 1, 20000) == 1 && (watch.revents & POLLIN) != 0;
}

TYPED_TEST(QueueStore, ACancelOfAHeldRequestAsksItsServerToEndIt) {
  QueueClient& client = *this->client_;
  const std::string id = post(client, "echo running");
  auto server = this->open_server();
  Take taken = take(*server);
  ASSERT_EQ(taken.outcome, TakeOutcome::kTaken);
  ASSERT_EQ(server->start(taken.element).result, kNoError);
  EXPECT_FALSE(server->end_requested(taken.element));

  // From another process, as vorn asks.
  ChildProcess canceller([&id] {
    Status status;
    std::unique_ptr<QueueClient> other = open_queue_client(kQueue, &status);
    return other != nullptr && other->cancel(id, &status) == CancelResult::kInHand ? 0 : 1;
  });
  EXPECT_EQ(canceller.wait(), 0);
  EXPECT_TRUE(becomes_readable(server->end_watch_fd()));
  EXPECT_TRUE(server->end_requested(taken.element));
  EXPECT_EQ(where(this->listing(), id), "in hand");
  Status status;
  EXPECT_EQ(client.cancel(id, &status), CancelResult::kInHand) << status.message;

  HistoryRecord record;
  record.id = id;
  record.outcome = HistoryOutcome::kCancelled;
  record.value = SIGTERM;
  ASSERT_EQ(server->record_history(record).result, kNoError);
  ASSERT_EQ(server->finish(taken.element).result, kNoError);
  EXPECT_EQ(client.cancel(id, &status), CancelResult::kFinished) << status.message;
  EXPECT_EQ(client.cancel("ff-0000000000000001-1", &status), CancelResult::kNotFound);

  // One whose server closes before it acts is not run by the next either.
  const std::string second = post(client, "echo taken");
  taken = take(*server);
  ASSERT_EQ(taken.outcome, TakeOutcome::kTaken);
  EXPECT_EQ(client.cancel(second, &status), CancelResult::kInHand) << status.message;
  ASSERT_EQ(server->close().result, kNoError);
  EXPECT_EQ(where(this->listing(), second), "waiting");
  auto successor = this->open_server();
  taken = take(*successor);
  ASSERT_EQ(taken.outcome, TakeOutcome::kTaken);
  EXPECT_EQ(successor->request_id(taken.element), second);
  EXPECT_TRUE(successor->end_requested(taken.element));
  ASSERT_EQ(successor->finish(taken.element).result, kNoError);

  // A request posted later is not touched by it.
  post(client, "echo later");
  taken = take(*successor);
  ASSERT_EQ(taken.outcome, TakeOutcome::kTaken);
  EXPECT_FALSE(successor->end_requested(taken.element));
  ASSERT_EQ(successor->finish(taken.element).result, kNoError);
}

TYPED_TEST(QueueStore, TheServerFaceRefusesWhatItDoesNotHold) {
  std::unique_ptr<QueueService> server = make_queue_service({});
  EXPECT_EQ(take_failure(*server), kErrorInvalidHandle);
  EXPECT_EQ(server->record_history(HistoryRecord{}).result, kErrorInvalidHandle);
  EXPECT_EQ(server->close().result, kErrorInvalidHandle);
  EXPECT_EQ(open_failure(*server, "\\not\\a queue"), kErrorInvalidParameter);

  ASSERT_TRUE(opened(*server, kQueueName));
  EXPECT_EQ(take(*server).outcome, TakeOutcome::kEmpty);
  const RequestHandle stranger{999999};  // never given
  EXPECT_EQ(server->start(stranger).result, kErrorInvalidParameter);
  EXPECT_EQ(server->finish(stranger).result, kErrorInvalidParameter);
  EXPECT_EQ(server->request_id(stranger), "");
  EXPECT_EQ(server->request(stranger), nullptr);

  post(*this->client_, "echo once");
  post(*this->client_, "echo next");
  Take taken = take(*server);
  ASSERT_EQ(taken.outcome, TakeOutcome::kTaken);
  EXPECT_EQ(server->finish(taken.element).result, kNoError);
  // A finished request's handle names no other, also not the next taken.
  Take next = take(*server);
  ASSERT_EQ(next.outcome, TakeOutcome::kTaken);
  EXPECT_EQ(server->finish(taken.element).result, kErrorInvalidParameter);
  EXPECT_EQ(server->start(taken.element).result, kErrorInvalidParameter);
  EXPECT_EQ(server->request(taken.element), nullptr);
  EXPECT_STREQ(server->request(next.element)->command, "echo next");
  EXPECT_EQ(server->finish(next.element).result, kNoError);
  EXPECT_EQ(server->close().result, kNoError);
  EXPECT_EQ(server->close().result, kErrorInvalidHandle);
}


// ---- A job's output ----

// Takes the next request and marks it started, as the server does before
// its job runs.
RequestHandle start_next(QueueService& server) {
  Take taken = take(server);
  EXPECT_EQ(taken.outcome, TakeOutcome::kTaken);
  if (taken.outcome != TakeOutcome::kTaken) return {};
  EXPECT_EQ(server.start(taken.element).result, kNoError);
  return taken.element;
}

struct Read {
  OutputResult result;
  std::string bytes;
  bool complete;
};

Read read_output(QueueClient& client, const std::string& id, uint64_t offset = 0) {
  OutputReading reading;
  Status status;
  const OutputResult result = client.read_output(id, offset, &reading, &status);
  EXPECT_NE(result, OutputResult::kFailed) << status.message;
  return {result, reading.bytes, reading.complete};
}

// Every byte comes back as appended, from any offset, while it grows and
// once complete; an empty output is complete too, and an id with none has
// none.
TYPED_TEST(QueueStore, AJobsOutputIsReadFromAnyOffsetAsItGrowsAndOnceComplete) {
  auto server = this->open_server();
  QueueClient& client = *this->client_;
  const std::string id = post(client, "echo output");
  const std::string quiet = post(client, "true");
  RequestHandle element = start_next(*server);
  ASSERT_TRUE(element);
  EXPECT_EQ(read_output(client, id).result, OutputResult::kNone);

  const std::string bytes = "one\n" + std::string(1, '\0') + byte_run(1, 300);
  ASSERT_EQ(server->append_output(element, bytes.substr(0, 4)).result, kNoError);
  const Read growing = read_output(client, id);
  EXPECT_EQ(growing.result, OutputResult::kRead);
  EXPECT_EQ(growing.bytes, "one\n");
  EXPECT_FALSE(growing.complete);
  ASSERT_EQ(server->append_output(element, bytes.substr(4)).result, kNoError);
  ASSERT_EQ(server->complete_output(element).result, kNoError);
  for (const uint64_t offset : {uint64_t{0}, uint64_t{2}, uint64_t{5}, uint64_t{bytes.size()}, uint64_t{9999}}) {
    const Read whole = read_output(client, id, offset);
    EXPECT_EQ(whole.result, OutputResult::kRead) << offset;
    EXPECT_TRUE(whole.bytes == bytes.substr(std::min<uint64_t>(offset, bytes.size()))) << offset;
    EXPECT_TRUE(whole.complete) << offset;
  }
  EXPECT_EQ(server->finish(element).result, kNoError);

  RequestHandle silent = start_next(*server);
  ASSERT_TRUE(silent);
  ASSERT_EQ(server->complete_output(silent).result, kNoError);
  const Read empty = read_output(client, quiet);
  EXPECT_EQ(empty.result, OutputResult::kRead);
  EXPECT_EQ(empty.bytes, "");
  EXPECT_TRUE(empty.complete);
  EXPECT_EQ(read_output(client, "ff-0000000000000001-1").result, OutputResult::kNone);
}

// A read gives at most kOutputReadLimit bytes, so a reader of a big output
// takes little memory; only the read that reaches the end says complete.
TYPED_TEST(QueueStore, AReadOfOutputGivesAtMostItsLimitAndCompleteOnlyAtTheEnd) {
  auto server = this->open_server();
  QueueClient& client = *this->client_;
  const std::string id = post(client, "echo big");
  RequestHandle element = start_next(*server);
  ASSERT_TRUE(element);
  std::string bytes;
  for (int piece = 0; bytes.size() < 2 * kOutputReadLimit + 1000; ++piece) {
    const std::string more = byte_run(piece, 64 * 1024);
    ASSERT_EQ(server->append_output(element, more).result, kNoError);
    bytes += more;
  }
  ASSERT_EQ(server->complete_output(element).result, kNoError);
  std::string read;
  for (int reads = 1; reads <= 3; ++reads) {
    const Read piece = read_output(client, id, read.size());
    ASSERT_EQ(piece.result, OutputResult::kRead);
    EXPECT_EQ(piece.bytes.size(), reads < 3 ? kOutputReadLimit : bytes.size() - 2 * kOutputReadLimit) << reads;
    EXPECT_EQ(piece.complete, reads == 3) << reads;
    read += piece.bytes;
  }
  EXPECT_TRUE(read == bytes);
}

// A moved request keeps its id, and its output is found under it.
TYPED_TEST(QueueStore, AMovedRequestsOutputIsKeptUnderItsId) {
  auto server = this->open_server();
  QueueClient& client = *this->client_;
  post(client, "echo first", 3);
  const std::string moved = post(client, "echo moved", 3);
  Status status;
  ASSERT_EQ(client.move(moved, 12, &status), MoveResult::kMoved) << status.message;
  RequestHandle element = start_next(*server);
  ASSERT_TRUE(element);
  ASSERT_EQ(server->request_id(element), moved);
  ASSERT_EQ(server->append_output(element, "moved-output\n").result, kNoError);
  EXPECT_EQ(read_output(client, moved).bytes, "moved-output\n");
  ASSERT_EQ(server->complete_output(element).result, kNoError);
  const Read whole = read_output(client, moved);
  EXPECT_EQ(whole.bytes, "moved-output\n");
  EXPECT_TRUE(whole.complete);
}

// Only a started element has output.
TYPED_TEST(QueueStore, OutputIsRefusedForAnElementNotStarted) {
  auto server = this->open_server();
  post(*this->client_, "echo taken");
  Take taken = take(*server);
  ASSERT_EQ(taken.outcome, TakeOutcome::kTaken);
  EXPECT_EQ(server->append_output(taken.element, "x").result, kErrorInvalidParameter);
  EXPECT_EQ(server->complete_output(taken.element).result, kErrorInvalidParameter);
  EXPECT_EQ(server->append_output(RequestHandle{999999}, "x").result, kErrorInvalidParameter);
  EXPECT_EQ(server->finish(taken.element).result, kNoError);
}

// A reader's wait returns at once the first time, then once output grows
// (not before, when nothing else changed) and once it completes. A wake
// for a change already read is allowed: the reader only reads again.
TYPED_TEST(QueueStore, AWaitForOutputWakesAsItGrowsAndCompletes) {
  auto server = this->open_server();
  QueueClient& client = *this->client_;
  const std::string id = post(client, "echo followed");
  RequestHandle element = start_next(*server);
  ASSERT_TRUE(element);
  ASSERT_TRUE(client.wait_for_output(id).ok());
  for (const bool completing : {false, true}) {
    std::future<Status> woken = std::async(std::launch::async, [&] { return client.wait_for_output(id); });
    if (!completing) {
      EXPECT_EQ(woken.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    }
    ASSERT_EQ(completing ? server->complete_output(element).result : server->append_output(element, "more\n").result,
              kNoError);
    ASSERT_EQ(woken.wait_for(std::chrono::seconds(20)), std::future_status::ready) << completing;
    EXPECT_TRUE(woken.get().ok());
  }
  const Read whole = read_output(client, id);
  EXPECT_EQ(whole.bytes, "more\n");
  EXPECT_TRUE(whole.complete);
}

// A request that ends without output (cancelled before its job started)
// wakes a reader waiting for its output too: no wait is without an end.
TYPED_TEST(QueueStore, AWaitForOutputWakesAtTheRequestsEndWithoutOutput) {
  auto server = this->open_server();
  QueueClient& client = *this->client_;
  const std::string id = post(client, "echo never started");
  Take taken = take(*server);
  ASSERT_EQ(taken.outcome, TakeOutcome::kTaken);
  ASSERT_TRUE(client.wait_for_output(id).ok());
  auto woken = std::async(std::launch::async, [&] { return client.wait_for_output(id); });
  EXPECT_EQ(woken.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  HistoryRecord record;
  record.id = id;
  record.outcome = HistoryOutcome::kCancelled;
  ASSERT_EQ(server->record_history(record).result, kNoError);
  ASSERT_EQ(server->finish(taken.element).result, kNoError);
  const bool ended_the_wait = woken.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(ended_the_wait);
  if (!ended_the_wait) {
    // Another's output wakes it, so that the test itself ends.
    post(client, "echo other");
    RequestHandle other = start_next(*server);
    ASSERT_TRUE(other);
    ASSERT_EQ(server->append_output(other, "x").result, kNoError);
  }
  EXPECT_TRUE(woken.get().ok());
}

// Past the queue's bound the oldest complete outputs go, never the newest;
// an output a dead server left growing is complete for the next one.
TYPED_TEST(QueueStore, OutputsPastTheTotalGoOldestFirstAndADeadServersAreCompleted) {
  QueueClient& client = *this->client_;
  const std::string first = post(client, "echo first");
  const std::string second = post(client, "echo second");
  const std::string third = post(client, "echo third");
  {
    auto server = this->open_server();
    server->set_output_total(10);
    for (const char* bytes : {"12345678", "abcdefgh"}) {
      RequestHandle element = start_next(*server);
      ASSERT_TRUE(element);
      ASSERT_EQ(server->append_output(element, bytes).result, kNoError);
      ASSERT_EQ(server->complete_output(element).result, kNoError);
      EXPECT_EQ(server->finish(element).result, kNoError);
    }
    EXPECT_EQ(read_output(client, first).result, OutputResult::kNone);
    EXPECT_EQ(read_output(client, second).bytes, "abcdefgh");
  }
  ChildProcess holder([] {
    std::unique_ptr<QueueService> server = make_queue_service({});
    if (!opened(*server, kQueueName)) return 1;
    RequestHandle element = start_next(*server);
    if (!element || server->append_output(element, "partial").result != kNoError) return 2;
    _exit(0);  // as if killed while its job ran
  });
  ASSERT_EQ(holder.wait(), 0);
  ASSERT_TRUE(this->lets_go());
  EXPECT_FALSE(read_output(client, third).complete);
  auto successor = this->open_server();
  const Read left = read_output(client, third);
  EXPECT_EQ(left.bytes, "partial");
  EXPECT_TRUE(left.complete);
}

// An output counts as at least 4 KiB: those of silent jobs are bounded too.
TYPED_TEST(QueueStore, EmptyOutputsCountTowardsTheTotal) {
  QueueClient& client = *this->client_;
  std::vector<std::string> ids;
  for (int job = 0; job < 5; ++job) ids.push_back(post(client, "true"));
  auto server = this->open_server();
  server->set_output_total(3 * kLeastOutputCharge);
  for (std::size_t job = 0; job < ids.size(); ++job) {
    RequestHandle element = start_next(*server);
    ASSERT_TRUE(element);
    ASSERT_EQ(server->complete_output(element).result, kNoError);
    EXPECT_EQ(server->finish(element).result, kNoError);
  }
  for (std::size_t job = 0; job < ids.size(); ++job) {
    EXPECT_EQ(read_output(client, ids[job]).result, job < 2 ? OutputResult::kNone : OutputResult::kRead) << job;
  }
}

// ---- Finding one request ----

RequestWhereabouts find(QueueClient& client, const std::string& id) {
  RequestWhereabouts where;
  Status status = client.find_request(id, &where);
  EXPECT_TRUE(status.ok()) << id << ": " << status.message;
  return where;
}

RequestWhereabouts find_end(QueueClient& client, const std::string& id) {
  RequestWhereabouts where;
  Status status = client.find_request_end(id, &where);
  EXPECT_TRUE(status.ok()) << id << ": " << status.message;
  return where;
}

// A time the store gave, within a minute of the test's clock.
void expect_about_now(int64_t seconds, const std::string& what) {
  const int64_t now = time(nullptr);
  EXPECT_GE(seconds, now - 60) << what;
  EXPECT_LE(seconds, now + 60) << what;
}

TYPED_TEST(QueueStore, FindsARequestInLineInHandAndEnded) {
  QueueClient& client = *this->client_;
  const std::string first = post(client, "echo first", 3);
  const std::string second = post(client, "echo second", 3);
  const std::string urgent = post(client, "echo urgent", 9);
  RequestWhereabouts where = find(client, second);
  ASSERT_EQ(where.found, RequestWhereabouts::Found::kInQueue);
  EXPECT_EQ(where.listed.state, RequestState::kWaiting);
  EXPECT_EQ(where.listed.id, second);
  EXPECT_STREQ(where.listed.request.command, "echo second");
  EXPECT_EQ(where.place, 3u);
  EXPECT_EQ(where.waiting, 3u);
  EXPECT_EQ(find(client, urgent).place, 1u);
  EXPECT_EQ(find(client, "ff-no-such-request").found, RequestWhereabouts::Found::kNowhere);

  auto server = this->open_server();
  Take taken = take(*server);
  ASSERT_EQ(taken.outcome, TakeOutcome::kTaken);
  where = find(client, urgent);
  ASSERT_EQ(where.found, RequestWhereabouts::Found::kInQueue);
  EXPECT_EQ(where.listed.state, RequestState::kTaken);
  expect_about_now(where.since, "taken");
  EXPECT_EQ(where.server.pid, getpid());
  EXPECT_EQ(where.server.host, this_server().host);
  EXPECT_EQ(find(client, first).place, 1u);
  EXPECT_EQ(find(client, first).waiting, 2u);

  ASSERT_EQ(server->start(taken.element).result, kNoError);
  where = find(client, urgent);
  EXPECT_EQ(where.listed.state, RequestState::kRunning);
  expect_about_now(where.since, "running");
  EXPECT_EQ(where.server.pid, getpid());

  HistoryRecord record;
  record.id = urgent;
  record.outcome = HistoryOutcome::kExited;
  record.value = 3;
  record.command = "echo urgent";
  ASSERT_EQ(server->record_history(record).result, kNoError);
  ASSERT_EQ(server->finish(taken.element).result, kNoError);
  where = find(client, urgent);
  ASSERT_EQ(where.found, RequestWhereabouts::Found::kEnded);
  EXPECT_EQ(fields_of(where.record), fields_of(record));
}

TYPED_TEST(QueueStore, FindsWhatIsKeptAsideWithItsReason) {
  const std::string bad = this->backend_.plant_bad_element(kQueue);
  const std::string held = this->die_holding_the_first(true);
  auto successor = this->open_server();
  EXPECT_EQ(drain(*successor), std::vector<std::string>{"echo next"});

  RequestWhereabouts where = find(*this->client_, held);
  ASSERT_EQ(where.found, RequestWhereabouts::Found::kInQueue);
  EXPECT_EQ(where.listed.state, RequestState::kInterrupted);
  EXPECT_TRUE(where.listed.readable);
  EXPECT_STREQ(where.listed.request.command, "echo held");
  EXPECT_FALSE(where.listed.reason.empty());

  where = find(*this->client_, bad);
  ASSERT_EQ(where.found, RequestWhereabouts::Found::kInQueue);
  EXPECT_EQ(where.listed.state, RequestState::kSetAside);
  EXPECT_FALSE(where.listed.readable);
  EXPECT_FALSE(where.listed.reason.empty());
}

// ---- Waiting for the queue to change ----

TYPED_TEST(QueueStore, AWaitForAChangeWakesOnAPostATakeAStartAndAnEnd) {
  QueueClient& client = *this->client_;
  // The first call only starts watching.
  ASSERT_TRUE(client.wait_for_change(-1).ok());
  std::unique_ptr<QueueService> server;
  Take taken;
  const std::pair<const char*, std::function<void()>> steps[] = {
      // Posted here, not by a child: a child forked beside the waiting
      // thread could find an allocator's lock held for good.
      {"a post",
       [] {
         Status status;
         std::unique_ptr<QueueClient> poster = open_queue_client(kQueue, &status);
         ASSERT_NE(poster, nullptr) << status.message;
         EXPECT_TRUE(poster->post(request_for("echo watched"), 0).status.ok());
       }},
      {"a take",
       [&] {
         server = this->open_server();
         taken = take(*server);
         EXPECT_EQ(taken.outcome, TakeOutcome::kTaken);
       }},
      {"a start", [&] { EXPECT_EQ(server->start(taken.element).result, kNoError); }},
      // One step: a database removes the row with the record, leaving the
      // release nothing to change.
      {"an end", [&] {
         HistoryRecord record;
         record.id = server->request_id(taken.element);
         record.outcome = HistoryOutcome::kExited;
         EXPECT_EQ(server->record_history(record).result, kNoError);
         EXPECT_EQ(server->finish(taken.element).result, kNoError);
       }},
  };
  for (const auto& [what, step] : steps) {
    // What an earlier step left to be seen must not count for this one.
    ASSERT_TRUE(client.wait_for_change(0).ok());
    // Well past the patience below: a wake before it is the change's.
    auto woken = std::async(std::launch::async, [&client] { return client.wait_for_change(60 * 1000); });
    step();
    ASSERT_EQ(woken.wait_for(std::chrono::seconds(30)), std::future_status::ready) << what;
    const Status status = woken.get();
    EXPECT_TRUE(status.ok()) << what << ": " << status.message;
  }
}

// A wait's look tells the end as soon as it is recorded, before the
// element is released, and is woken by each step of its own request.
TYPED_TEST(QueueStore, AWaitForOneRequestSeesEachOfItsStepsAndItsEndOnceRecorded) {
  QueueClient& client = *this->client_;
  const std::string id = post(client, "echo waited for");
  ASSERT_TRUE(client.wait_for_request_change(id, -1).ok());  // starts watching
  RequestWhereabouts where = find_end(client, id);
  ASSERT_EQ(where.found, RequestWhereabouts::Found::kInQueue);
  EXPECT_EQ(where.listed.state, RequestState::kWaiting);
  EXPECT_EQ(find_end(client, "ff-0000000000000001-1").found, RequestWhereabouts::Found::kNowhere);

  std::unique_ptr<QueueService> server = this->open_server();
  Take taken;
  HistoryRecord record;
  record.id = id;
  record.outcome = HistoryOutcome::kExited;
  record.value = 7;
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"a take", [&] { taken = take(*server); }},
      {"a start", [&] { EXPECT_EQ(server->start(taken.element).result, kNoError); }},
      {"its record", [&] { EXPECT_EQ(server->record_history(record).result, kNoError); }},
  };
  for (const auto& [what, step] : steps) {
    ASSERT_TRUE(client.wait_for_request_change(id, 0).ok());
    auto woken = std::async(std::launch::async, [&] { return client.wait_for_request_change(id, 60 * 1000); });
    step();
    ASSERT_EQ(woken.wait_for(std::chrono::seconds(30)), std::future_status::ready) << what;
    EXPECT_TRUE(woken.get().ok()) << what;
  }
  where = find_end(client, id);
  ASSERT_EQ(where.found, RequestWhereabouts::Found::kEnded);
  EXPECT_EQ(where.record.value, 7);
  EXPECT_EQ(server->finish(taken.element).result, kNoError);
  EXPECT_EQ(find_end(client, id).found, RequestWhereabouts::Found::kEnded);
}

// One kept aside counts as in the queue for a wait too, though the
// history records it as interrupted.
TYPED_TEST(QueueStore, AWaitSeesARequestKeptAsideAsInTheQueue) {
  const std::string held = this->die_holding_the_first(true);
  auto successor = this->open_server();
  EXPECT_EQ(drain(*successor), std::vector<std::string>{"echo next"});
  const RequestWhereabouts where = find_end(*this->client_, held);
  ASSERT_EQ(where.found, RequestWhereabouts::Found::kInQueue);
  EXPECT_EQ(where.listed.state, RequestState::kInterrupted);
}

// ---- What posters record, repost and discard ----

TYPED_TEST(QueueStore, ACancelledRequestIsRecordedAndOneKeptAsideIsRepostedOrDiscarded) {
  QueueClient& client = *this->client_;
  const std::string cancelled = post(client, "echo cancelled", 5);
  Status status;
  ASSERT_EQ(client.cancel(cancelled, &status), CancelResult::kCancelled);
  EXPECT_TRUE(status.ok()) << status.message;
  RequestWhereabouts where = find(client, cancelled);
  ASSERT_EQ(where.found, RequestWhereabouts::Found::kEnded);
  EXPECT_EQ(where.record.outcome, HistoryOutcome::kCancelled);
  EXPECT_EQ(where.record.value, 0);
  EXPECT_EQ(where.record.command, "echo cancelled");
  EXPECT_EQ(where.record.priority, 5);
  EXPECT_EQ(where.record.started, -1);

  const std::string bad = this->backend_.plant_bad_element(kQueue);
  const std::string held = this->die_holding_the_first(true);
  auto successor = this->open_server();
  EXPECT_EQ(drain(*successor), std::vector<std::string>{"echo next"});

  RepostOutcome reposted = client.repost(held);
  ASSERT_EQ(reposted.result, RepostResult::kReposted) << reposted.post.status.message;
  EXPECT_EQ(reposted.post.result, PostResult::kPosted);
  EXPECT_EQ(reposted.reason, "");
  const std::string again = reposted.post.id;
  EXPECT_NE(again, held);
  where = find(client, again);
  EXPECT_EQ(where.listed.state, RequestState::kWaiting);
  EXPECT_STREQ(where.listed.request.command, "echo held");
  EXPECT_EQ(where.listed.priority, 3);
  EXPECT_EQ(find(client, held).found, RequestWhereabouts::Found::kEnded);  // no longer aside
  EXPECT_TRUE(this->listing().interrupted.empty());
  EXPECT_EQ(client.repost(again).result, RepostResult::kNotEnded);
  EXPECT_EQ(client.repost("ff-no-such-request").result, RepostResult::kNotFound);

  EXPECT_EQ(client.repost(bad).result, RepostResult::kUnreadable);
  EXPECT_EQ(client.discard(again, &status), DiscardResult::kNotAside);
  ASSERT_EQ(client.discard(bad, &status), DiscardResult::kDiscarded);
  EXPECT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(client.discard(bad, &status), DiscardResult::kNotAside);
  EXPECT_TRUE(this->listing().set_aside.empty());
  where = find(client, bad);
  ASSERT_EQ(where.found, RequestWhereabouts::Found::kEnded);
  EXPECT_EQ(where.record.outcome, HistoryOutcome::kDiscarded);
  // Neither a discarded request nor an interrupted one already posted again
  // is posted from its record.
  EXPECT_EQ(client.repost(bad).result, RepostResult::kSpent);
  EXPECT_EQ(client.repost(held).result, RepostResult::kSpent);

  std::size_t records_of_held = 0;
  for (const HistoryRecord& record : this->history()) records_of_held += record.id == held ? 1 : 0;
  EXPECT_EQ(records_of_held, 1u);
}

// Two clients in processes of their own, started at the same moment by the
// closing of a gate; each exit code 0 when its action won, 1 when it lost,
// 2 when its store could not be opened.
std::pair<int, int> race(const std::function<bool(QueueClient&)>& first,
                         const std::function<bool(QueueClient&)>& second) {
  int gate[2] = {-1, -1};
  EXPECT_EQ(pipe2(gate, O_CLOEXEC), 0);
  auto contender = [&gate](const std::function<bool(QueueClient&)>& action) {
    return [&gate, action] {
      close(gate[1]);
      Status status;
      std::unique_ptr<QueueClient> client = open_queue_client(kQueue, &status);
      if (client == nullptr) return 2;
      client->is_served();  // connected before the gate opens
      char byte = 0;
      while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      return action(*client) ? 0 : 1;
    };
  };
  ChildProcess one(contender(first));
  ChildProcess other(contender(second));
  close(gate[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  close(gate[1]);
  return {one.wait(), other.wait()};
}

bool reposts(QueueClient& client, const std::string& id) {
  return client.repost(id).result == RepostResult::kReposted;
}

bool discards(QueueClient& client, const std::string& id) {
  Status status;
  return client.discard(id, &status) == DiscardResult::kDiscarded;
}

// A repost claims the request kept aside before it posts: of two reposts,
// or of a repost and a discard, exactly one wins, and the loser neither
// posts nor records.
TYPED_TEST(QueueStore, OfTwoRepostsOrARepostAndADiscardOfOneKeptAsideRequestExactlyOneWins) {
  constexpr int kRounds = 12;
  QueueClient& client = *this->client_;
  std::map<std::string, int> wins;
  for (int round = 0; round < kRounds; ++round) {
    const bool against_discard = round % 2 == 1;
    const std::string id = this->die_holding_the_first(true);
    auto successor = this->open_server();
    ASSERT_EQ(drain(*successor), std::vector<std::string>{"echo next"});
    ASSERT_EQ(ids_of(this->listing().interrupted), std::vector<std::string>{id});

    const auto [first, second] =
        race([&id](QueueClient& c) { return reposts(c, id); },
             [&id, against_discard](QueueClient& c) { return against_discard ? discards(c, id) : reposts(c, id); });
    ASSERT_EQ(first + second, 1) << "round " << round << ": exit codes " << first << " and " << second;
    const bool reposted = first == 0 || !against_discard;
    ++wins[reposted ? "repost" : "discard"];

    const QueueListing listing = this->listing();
    EXPECT_TRUE(listing.interrupted.empty()) << "round " << round;
    ASSERT_EQ(listing.waiting.size(), reposted ? 1u : 0u) << "round " << round;
    const RequestWhereabouts where = find(client, id);
    ASSERT_EQ(where.found, RequestWhereabouts::Found::kEnded) << "round " << round;
    EXPECT_EQ(where.record.outcome, reposted ? HistoryOutcome::kInterrupted : HistoryOutcome::kDiscarded)
        << "round " << round;
    EXPECT_EQ(drain(*successor), reposted ? std::vector<std::string>{"echo held"} : std::vector<std::string>{});
    ASSERT_EQ(successor->close().result, kNoError);
  }
  std::cout << "reposts won " << wins["repost"] << ", discards " << wins["discard"] << "\n";
}

// A request whose poster cancelled it while it ran, and whose server died
// before ending it, is not kept aside as interrupted (a repost would run
// what its poster cancelled): it ends recorded as cancelled.
TYPED_TEST(QueueStore, ARequestCancelledWhileItRanEndsCancelledWhenItsServerDies) {
  QueueClient& client = *this->client_;
  const std::string id = post(client, "echo cancelled");
  Cue started;
  Cue cancelled;
  ChildProcess holder([&started, &cancelled] {
    std::unique_ptr<QueueService> server = make_queue_service({});
    if (!opened(*server, kQueueName)) return 1;
    Take taken = take(*server);
    if (taken.outcome != TakeOutcome::kTaken || server->start(taken.element).result != kNoError) return 2;
    if (!started.give() || !cancelled.await()) return 3;
    _exit(0);  // dies before it acts on the cancel
  });
  ASSERT_TRUE(started.await());
  Status status;
  ASSERT_EQ(client.cancel(id, &status), CancelResult::kInHand) << status.message;
  ASSERT_TRUE(cancelled.give());
  EXPECT_EQ(holder.wait(), 0);
  ASSERT_TRUE(this->lets_go());

  auto successor = this->open_server();
  EXPECT_TRUE(drain(*successor).empty());
  std::string told;
  for (const QueueNotice& notice : successor->take_notices()) told += notice.text + "\n";
  EXPECT_NE(told.find("cancelled"), std::string::npos) << told;
  EXPECT_TRUE(this->listing().interrupted.empty());
  const RequestWhereabouts where = find(client, id);
  ASSERT_EQ(where.found, RequestWhereabouts::Found::kEnded);
  EXPECT_EQ(where.record.outcome, HistoryOutcome::kCancelled);
  EXPECT_EQ(where.record.command, "echo cancelled");
  EXPECT_EQ(client.cancel(id, &status), CancelResult::kFinished) << status.message;
}

}  // namespace

}  // namespace vorn::queue
