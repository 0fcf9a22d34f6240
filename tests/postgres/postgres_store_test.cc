// The database backend through the store seam, on a real database.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "queue/postgres/history_rows.h"
#include "queue/postgres/job_fence.h"
#include "queue/postgres/postgres_client.h"
#include "queue/postgres/postgres_queue.h"
#include "queue/postgres/schema.h"
#include "queue/queue_name.h"
#include "queue/spool/spool_recovery.h"
#include "scratch_cluster.h"
#include "server/platform/stop_signals.h"
#include "support/processes.h"
#include "support/service_calls.h"
#include "support/test_users.h"

namespace vorn::queue {

using server::StopSignals;

namespace {

const std::string kQueueName = queue_name_for_number(1);
// A process group no process has (beyond the largest pid the kernel gives).
constexpr int kNoSuchGroup = INT32_MAX;
const StopWatch kStop{&StopSignals::wait_mask(), &StopSignals::requested};

JobRequest job(const std::string& command) {
  JobRequest request{};
  request.version = kJobRequestVersion;
  std::strncpy(request.command, command.c_str(), sizeof request.command - 1);
  std::strncpy(request.directory, "/tmp", sizeof request.directory - 1);
  std::strncpy(request.log_file, "NUL", sizeof request.log_file - 1);
  return request;
}

std::vector<std::string> texts_of(const std::vector<QueueNotice>& notices) {
  std::vector<std::string> texts;
  for (const QueueNotice& notice : notices) texts.push_back(notice.text);
  return texts;
}

std::vector<std::string> ids_of(const std::vector<ListedRequest>& listed) {
  std::vector<std::string> ids;
  for (const ListedRequest& request : listed) ids.push_back(request.id);
  return ids;
}

class PostgresStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SCRATCH_CLUSTER();
    database_ = cluster().make_database();
    uri_ = cluster().uri(database_);
  }

  static ScratchCluster& cluster() { return ScratchCluster::shared(); }

  // A server holding queue `number`; its schema is made by the first.
  std::unique_ptr<PostgresQueueService> serve(unsigned number = 1) {
    auto service = std::make_unique<PostgresQueueService>(uri_, kStop);
    EXPECT_TRUE(opened(*service, queue_name_for_number(number)))
        << testing::PrintToString(texts_of(service->take_notices()));
    return service;
  }

  // The same opened by a server not run as root (its effective uid the
  // unprivileged server user's while it opens), which runs only its own
  // role's requests.
  std::unique_ptr<PostgresQueueService> serve_unprivileged() {
    std::string problem;
    const std::optional<TestUser> user = find_test_user(kUnprivilegedServerUser, &problem);
    EXPECT_TRUE(user) << problem;
    if (!user || seteuid(user->uid) != 0) return nullptr;
    auto service = serve();
    EXPECT_EQ(seteuid(0), 0);
    return service;
  }

  // What a first server leaves: the schema, for the clients.
  void make_schema() { EXPECT_EQ(serve()->close().result, kNoError); }

  std::unique_ptr<QueueClient> client(unsigned number = 1, const std::string& user = kClusterUser) {
    Status status;
    std::unique_ptr<QueueClient> opened = open_postgres_client(cluster().uri(database_, user), number, &status);
    EXPECT_NE(opened, nullptr) << status.message;
    return opened;
  }

  static std::string post(QueueClient& queue, const std::string& command, uint8_t priority = 0) {
    PostOutcome outcome = queue.post(job(command), priority);
    EXPECT_TRUE(outcome.status.ok()) << outcome.status.message;
    return outcome.id;
  }

  // The next element's command, or "" when none waits.
  static std::string take(QueueService& queue, RequestHandle* element = nullptr) {
    RequestHandle taken;
    uint8_t priority = 0;
    if (took(queue, &taken, &priority, false) != TakeOutcome::kTaken) return "";
    if (element != nullptr) *element = taken;
    return queue.request(taken)->command;
  }

  // Posts a row as a hostile or broken poster would, past the client.
  void insert_raw(const std::string& element) {
    PgConnection connection;
    ASSERT_TRUE(connection.connect(uri_, "vorn-tests").ok());
    Status status = connection.run(
        "INSERT INTO vornd.requests (queue, id, priority, arrival, element) "
        "SELECT 1, 'ff-' || lpad(to_hex(a), 16, '0'), 0, a, $1::bytea "
        "FROM (SELECT nextval('vornd.arrival') AS a) AS n",
        {bytes_param(element.data(), element.size())});
    ASSERT_TRUE(status.ok()) << status.message;
  }

  // Ends the sessions of the servers, as a crash or an operator would.
  void terminate_servers() {
    PgResult rows;
    ASSERT_TRUE(cluster().sql(database_,
                              "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity "
                              "WHERE application_name = 'vornd'",
                              &rows));
  }

  std::string database_, uri_;
};

TEST_F(PostgresStoreTest, DeliversByPriorityThenArrivalAcrossPostersAndIdsSortSo) {
  auto server = serve();
  auto first = client();
  auto second = client();
  std::vector<std::string> ids = {post(*first, "a", 3), post(*second, "b", 7), post(*first, "c", 7),
                                  post(*second, "d", 0)};
  QueueListing listing;
  ASSERT_TRUE(first->list(&listing).ok());
  EXPECT_EQ(ids_of(listing.waiting), (std::vector<std::string>{ids[1], ids[2], ids[0], ids[3]}));
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, ids_of(listing.waiting));
  std::size_t count = 0;
  ASSERT_TRUE(second->count_waiting(&count).ok());
  EXPECT_EQ(count, 4u);

  std::string order;
  for (int i = 0; i < 4; ++i) {
    RequestHandle element;
    uint8_t priority = 0;
    ASSERT_EQ(took(*server, &element, &priority, false), TakeOutcome::kTaken);
    order += server->request(element)->command;
    order += std::to_string(priority);
    ASSERT_EQ(server->start(element).result, kNoError);
    ASSERT_EQ(server->finish(element).result, kNoError);
  }
  EXPECT_EQ(order, "b7c7a3d0");
  RequestHandle none;
  uint8_t priority = 0;
  EXPECT_EQ(took(*server, &none, &priority, false), TakeOutcome::kEmpty);
}

TEST_F(PostgresStoreTest, OneServerPerQueueAndTheClientSeesWhichAreServed) {
  auto holder = serve(1);
  auto on_one = client(1);
  EXPECT_TRUE(on_one->is_served());
  // The same database over its Unix socket: the same queues.
  Status status;
  auto over_socket = open_postgres_client(cluster().socket_uri(database_), 1, &status);
  ASSERT_NE(over_socket, nullptr) << status.message;
  EXPECT_TRUE(over_socket->is_served());
  EXPECT_FALSE(client(2)->is_served());

  PostgresQueueService second(uri_, kStop);
  EXPECT_EQ(open_outcome(second, kQueueName), OpenOutcome::kServedElsewhere);
  EXPECT_TRUE(second.take_notices().empty());
  auto other_queue = serve(2);
  EXPECT_TRUE(client(2)->is_served());

  // The first goes on serving; a post learns that on its way.
  EXPECT_EQ(on_one->post(job("still served"), 0).served, std::optional<bool>(true));
  EXPECT_EQ(take(*holder), "still served");

  EXPECT_EQ(holder->close().result, kNoError);
  EXPECT_FALSE(on_one->is_served());
  EXPECT_EQ(on_one->post(job("unserved"), 0).served, std::optional<bool>(false));
  EXPECT_TRUE(opened(second, kQueueName));

  PostgresQueueService misnamed(uri_, kStop);
  EXPECT_EQ(open_failure(misnamed, "\\queues\\job256.que"), kErrorInvalidParameter);
  EXPECT_EQ(texts_of(misnamed.take_notices()),
            std::vector<std::string>{"not a queue name: \\queues\\job256.que"});
}

TEST_F(PostgresStoreTest, TheClientNeverMakesOrAltersTheSchema) {
  Status status;
  EXPECT_EQ(open_postgres_client(uri_, 1, &status), nullptr);
  EXPECT_EQ(status.result, kErrorPathNotFound);
  EXPECT_NE(status.message.find("holds no queues yet: start vornd on it once"), std::string::npos)
      << status.message;
  PgResult rows;
  ASSERT_TRUE(cluster().sql(database_, "SELECT to_regnamespace('vornd') IS NULL", &rows));
  EXPECT_TRUE(rows.flag(0, 0));

  serve();
  ASSERT_TRUE(cluster().sql(database_, "UPDATE vornd.schema_version SET version = 99"));
  EXPECT_EQ(open_postgres_client(uri_, 1, &status), nullptr);
  EXPECT_NE(status.message.find("layout version 99, newer than this release's (" + std::to_string(kSchemaVersion) + ")"),
            std::string::npos)
      << status.message;
  PostgresQueueService newer(uri_, kStop);
  EXPECT_FALSE(opened(newer, kQueueName));
  EXPECT_NE(texts_of(newer.take_notices()).at(0).find("layout version 99"), std::string::npos);
}

TEST_F(PostgresStoreTest, ASessionThatDiesPutsBackWhatItTookAndKeepsAsideWhatItStarted) {
  make_schema();
  auto poster = client();
  std::string taken_id;
  std::string started_id;
  {
    auto dying = serve();
    taken_id = post(*poster, "taken only");
    started_id = post(*poster, "started");
    post(*poster, "never taken");
    RequestHandle taken;
    RequestHandle started;
    ASSERT_EQ(take(*dying, &taken), "taken only");
    ASSERT_EQ(take(*dying, &started), "started");
    ASSERT_EQ(dying->start(started).result, kNoError);
    terminate_servers();
    EXPECT_TRUE(poster->is_served() == false);
  }

  auto successor = serve();
  EXPECT_EQ(texts_of(successor->take_notices()),
            (std::vector<std::string>{"Requeued " + taken_id + ": its server stopped before starting it",
                                      "Kept " + started_id + " aside: it was running when its server stopped"}));
  // Back in its old place, ahead of what was posted after it.
  EXPECT_EQ(take(*successor), "taken only");
  EXPECT_EQ(take(*successor), "never taken");
  EXPECT_EQ(take(*successor), "");

  QueueListing listing;
  ASSERT_TRUE(poster->list(&listing).ok());
  ASSERT_EQ(ids_of(listing.interrupted), std::vector<std::string>{started_id});
  EXPECT_NE(listing.interrupted[0].reason.find("its server stopped while it ran (found "), std::string::npos);
  HistoryReading history;
  ASSERT_TRUE(poster->read_history(10, &history).ok());
  ASSERT_EQ(history.records.size(), 1u);
  EXPECT_EQ(history.records[0].id, started_id);
  EXPECT_EQ(history.records[0].outcome, HistoryOutcome::kInterrupted);
  EXPECT_EQ(history.records[0].command, "started");
  Status status;
  EXPECT_EQ(poster->cancel(started_id, &status), CancelResult::kAside);
}

TEST_F(PostgresStoreTest, BadRowsAndOtherRolesRowsAreSetAsideAndToldNeverRun) {
  // Posted while a root server held the queue; taken by one that is not.
  make_schema();
  cluster().make_poster_role(database_, "other_poster");
  std::string foreign = post(*client(1, "other_poster"), "not ours");
  auto server = serve_unprivileged();
  ASSERT_NE(server, nullptr);
  insert_raw(std::string(10, 'x'));
  JobRequest unterminated = job("");
  std::memset(unterminated.command, 'y', sizeof unterminated.command);
  insert_raw(std::string(reinterpret_cast<const char*>(&unterminated), sizeof unterminated));
  auto poster = client();
  post(*poster, "good");

  EXPECT_EQ(take(*server), "good");
  std::vector<std::string> texts = texts_of(server->take_notices());
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Set " + foreign + " aside: it was posted by role other_poster, not by this server's role vornd");
  EXPECT_NE(texts[1].find(" aside: element shorter than 783 bytes"), std::string::npos) << texts[1];
  EXPECT_NE(texts[2].find(" aside: its command does not end within its field"), std::string::npos) << texts[2];

  QueueListing listing;
  ASSERT_TRUE(poster->list(&listing).ok());
  ASSERT_EQ(listing.set_aside.size(), 3u);
  EXPECT_EQ(listing.set_aside[0].reason, "it was posted by role other_poster, not by this server's role vornd");
  EXPECT_TRUE(listing.waiting.empty());
}

// A server run as root hands another role's request over with its poster,
// for the server to run as that role's local user or set aside.
TEST_F(PostgresStoreTest, ARootServerTakesAnotherRolesRequestWithItsPoster) {
  auto server = serve();
  cluster().make_poster_role(database_, "other_poster");
  const std::string foreign = post(*client(1, "other_poster"), "theirs");
  RequestHandle element;
  ASSERT_EQ(take(*server, &element), "theirs") << testing::PrintToString(texts_of(server->take_notices()));
  EXPECT_EQ(server->request_id(element), foreign);
  EXPECT_EQ(server->request_poster(element).name, "other_poster");
  EXPECT_FALSE(server->request_poster(element).is_operator);
  EXPECT_FALSE(server->posted_by_server(element));
}

// A role granted the table itself, as an earlier release's manual said,
// may not insert a row of its own, under another's name least of all; its
// posts are stamped with its own.
TEST_F(PostgresStoreTest, APosterCannotClaimAnotherRole) {
  serve();
  cluster().make_poster_role(database_, "other_poster");
  PgConnection connection;
  ASSERT_TRUE(connection.connect(cluster().uri(database_, "other_poster"), "vorn-tests").ok());
  JobRequest request = job("claims vornd");
  EXPECT_FALSE(connection
                   .run("INSERT INTO vornd.requests (queue, id, priority, arrival, element, poster, number) "
                        "VALUES (1, 'ff-1', 0, 1, $1::bytea, 'vornd', 1)",
                        {bytes_param(&request, sizeof request)})
                   .ok());
  post(*client(1, "other_poster"), "its own");
  PgResult rows;
  ASSERT_TRUE(cluster().sql(database_, "SELECT string_agg(poster, ' ') FROM vornd.requests", &rows));
  EXPECT_EQ(rows.text(0, 0), "other_poster");
}

TEST_F(PostgresStoreTest, ClosingDiscardsTheStopAndPutsBackOrKeepsAsideTheRest) {
  auto server = serve();
  auto poster = client(1);
  std::string stop = post(*poster, "::STOP", 9);
  std::string requeued = post(*poster, "not started", 5);
  std::string interrupted = post(*poster, "started", 1);
  RequestHandle started;
  ASSERT_EQ(take(*server), "::STOP");
  ASSERT_EQ(take(*server), "not started");
  ASSERT_EQ(take(*server, &started), "started");
  ASSERT_EQ(server->start(started).result, kNoError);
  EXPECT_EQ(server->close().result, kNoError);
  EXPECT_EQ(texts_of(server->take_notices()),
            (std::vector<std::string>{"Requeued " + requeued + ": its server stopped before starting it",
                                      "Kept " + interrupted + " aside: it was running when its server stopped"}));
  QueueListing listing;
  ASSERT_TRUE(poster->list(&listing).ok());
  EXPECT_EQ(ids_of(listing.waiting), std::vector<std::string>{requeued});
  EXPECT_EQ(ids_of(listing.interrupted), std::vector<std::string>{interrupted});
  EXPECT_TRUE(listing.in_hand.empty());
}

TEST_F(PostgresStoreTest, CancelAndTakeRaceAndExactlyOneWins) {
  auto server = serve();
  auto poster = client();
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) ids.push_back(post(*poster, "job " + std::to_string(i)));
  std::vector<std::string> shuffled = ids;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(12));

  std::set<std::string> cancelled;
  std::thread canceller([&] {
    auto own = client();
    for (const std::string& id : shuffled) {
      Status status;
      const CancelResult result = own->cancel(id, &status);
      if (result == CancelResult::kCancelled) cancelled.insert(id);
      EXPECT_TRUE(result == CancelResult::kCancelled || result == CancelResult::kInHand ||
                  result == CancelResult::kNotFound)
          << status.message;
    }
  });
  std::set<std::string> taken;
  for (;;) {
    RequestHandle element;
    uint8_t priority = 0;
    const std::optional<TakeOutcome> result = took(*server, &element, &priority, false);
    if (result == TakeOutcome::kEmpty) {
      if (taken.size() + cancelled.size() >= ids.size()) break;
      continue;
    }
    ASSERT_EQ(result, TakeOutcome::kTaken);
    taken.insert(server->request_id(element));
    ASSERT_EQ(server->finish(element).result, kNoError);
  }
  canceller.join();
  EXPECT_EQ(taken.size() + cancelled.size(), ids.size());
  for (const std::string& id : ids) EXPECT_NE(taken.count(id), cancelled.count(id)) << id;
}

TEST_F(PostgresStoreTest, AWaitingTakeWakesForAPostAndAStopSignalEndsIt) {
  make_schema();
  auto poster = client();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t waiting = run_in_child([&] {
    StopSignals stop;
    PostgresQueueService queue(uri_, kStop);
    if (!opened(queue, kQueueName)) return 1;
    if (write(ready[1], "x", 1) != 1) return 1;
    RequestHandle element;
    uint8_t priority = 0;
    if (took(queue, &element, &priority, true) != TakeOutcome::kTaken) return 2;
    if (std::string(queue.request(element)->command) != "wake up") return 3;
    static_cast<void>(queue.finish(element));
    return took(queue, &element, &priority, true) == TakeOutcome::kInterrupted ? 0 : 4;
  });
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);
  ASSERT_TRUE(falls_asleep("/proc/" + std::to_string(waiting) + "/stat"));
  post(*poster, "wake up");
  // Taken once the waiting server is asleep again in its next wait.
  for (std::size_t left = 1; left != 0;) ASSERT_TRUE(poster->count_waiting(&left).ok());
  ASSERT_TRUE(falls_asleep("/proc/" + std::to_string(waiting) + "/stat"));
  kill(waiting, SIGTERM);
  EXPECT_EQ(exit_code_of(waiting), 0);

  // A signal there before the read: nothing is taken, although one waits.
  post(*poster, "keep me");
  pid_t pending = run_in_child([&] {
    StopSignals stop;
    PostgresQueueService queue(uri_, kStop);
    if (!opened(queue, kQueueName)) return 1;
    raise(SIGTERM);
    RequestHandle element;
    uint8_t priority = 0;
    return took(queue, &element, &priority, true) == TakeOutcome::kInterrupted ? 0 : 2;
  });
  EXPECT_EQ(exit_code_of(pending), 0);
  std::size_t count = 0;
  ASSERT_TRUE(poster->count_waiting(&count).ok());
  EXPECT_EQ(count, 1u);
}

TEST_F(PostgresStoreTest, HistoryKeepsEveryByteAndItsNewestRecords) {
  auto server = serve();
  for (int i = 0; i < 5; ++i) {
    HistoryRecord record;
    record.id = "id" + std::to_string(i);
    record.priority = i;
    record.priority_class = 2;
    record.command = "echo \xe6\xf8\xe5 '\\x00' " + std::to_string(i);
    record.directory = "/tmp";
    record.log_file = "NUL";
    record.started = 1700000000 + i;
    record.duration = i;
    record.outcome = i % 2 == 0 ? HistoryOutcome::kExited : HistoryOutcome::kSignal;
    record.value = 9;
    ASSERT_EQ(server->record_history(record).result, kNoError);
  }
  auto poster = client();
  HistoryReading reading;
  ASSERT_TRUE(poster->read_history(2, &reading).ok());
  ASSERT_EQ(reading.records.size(), 2u);
  EXPECT_EQ(reading.records[0].id, "id3");
  EXPECT_EQ(reading.records[1].command, "echo \xe6\xf8\xe5 '\\x00' 4");
  EXPECT_EQ(reading.records[1].outcome, HistoryOutcome::kExited);
  EXPECT_EQ(reading.records[1].started, 1700000004);
  EXPECT_EQ(reading.records[0].outcome, HistoryOutcome::kSignal);
  EXPECT_EQ(reading.records[0].value, 9);

  PgConnection connection;
  ASSERT_TRUE(connection.connect(uri_, "vorn-tests").ok());
  ASSERT_TRUE(trim_history(connection, 1, 3).ok());
  ASSERT_TRUE(poster->read_history(100, &reading).ok());
  ASSERT_EQ(reading.records.size(), 3u);
  EXPECT_EQ(reading.records[0].id, "id2");
  EXPECT_EQ(reading.records[2].id, "id4");
}

// The take looks at the hold in the same statement: a hold set between two
// takes stops the second, and each change is told once.
TEST_F(PostgresStoreTest, AHoldSetBetweenTwoTakesIsHonouredAndItsReleaseToldOnce) {
  auto server = serve();
  auto poster = client();
  post(*poster, "first");
  post(*poster, "second");
  EXPECT_EQ(take(*server), "first");
  bool changed = false;
  ASSERT_TRUE(poster->set_held(true, &changed).ok());
  EXPECT_EQ(take(*server), "");
  EXPECT_EQ(texts_of(server->take_notices()).size(), 1u);
  EXPECT_EQ(take(*server), "");
  EXPECT_TRUE(server->take_notices().empty());
  ASSERT_TRUE(poster->set_held(false, &changed).ok());
  EXPECT_EQ(take(*server), "second");
  EXPECT_EQ(texts_of(server->take_notices()).size(), 1u);
}

// A finished request's record and its row's removal are one commit: a
// poster finds it in one place or the other, and a close that follows the
// record (a server stopped before the release) neither puts it back in
// line nor keeps it aside. An interrupted one's row stays, kept aside.
TEST_F(PostgresStoreTest, ARecordEndsTheRequestAtOnceUnlessItWasInterrupted) {
  auto server = serve();
  auto poster = client();
  const std::string finished_id = post(*poster, "finished");
  const std::string cancelled_id = post(*poster, "cancelled before its start");
  const std::string interrupted_id = post(*poster, "interrupted");
  const struct {
    std::string id;
    bool start;
    HistoryOutcome outcome;
  } cases[] = {{finished_id, true, HistoryOutcome::kExited},
               {cancelled_id, false, HistoryOutcome::kCancelled},
               {interrupted_id, true, HistoryOutcome::kInterrupted}};
  for (const auto& c : cases) {
    RequestHandle element;
    ASSERT_NE(take(*server, &element), "") << c.id;
    ASSERT_EQ(server->request_id(element), c.id);
    if (c.start) {
      ASSERT_EQ(server->start(element).result, kNoError) << c.id;
    }
    HistoryRecord record;
    record.id = c.id;
    copy_request_fields(*server->request(element), &record);
    record.outcome = c.outcome;
    ASSERT_EQ(server->record_history(record).result, kNoError) << c.id;
    RequestWhereabouts where;
    ASSERT_TRUE(poster->find_request(c.id, &where).ok()) << c.id;
    const bool ends = c.outcome != HistoryOutcome::kInterrupted;
    EXPECT_EQ(where.found, ends ? RequestWhereabouts::Found::kEnded : RequestWhereabouts::Found::kInQueue)
        << c.id;
  }
  EXPECT_EQ(server->close().result, kNoError);
  EXPECT_EQ(texts_of(server->take_notices()),
            std::vector<std::string>{"Kept " + interrupted_id + " aside: it was running when its server stopped"});
  QueueListing listing;
  ASSERT_TRUE(poster->list(&listing).ok());
  EXPECT_TRUE(listing.waiting.empty());
  EXPECT_EQ(ids_of(listing.interrupted), std::vector<std::string>{interrupted_id});
  HistoryReading history;
  ASSERT_TRUE(poster->read_history(10, &history).ok());
  EXPECT_EQ(history.records.size(), 3u);
}

// A take does not wait for the disk: a crash of the database can lose it,
// leaving the request waiting. The server, connected again, takes it
// again and starts it; nothing else takes it meanwhile.
TEST_F(PostgresStoreTest, ATakeTheDatabaseLostIsTakenAgainOnceConnectedAgain) {
  auto server = serve();
  auto poster = client();
  const std::string id = post(*poster, "taken before the crash");
  post(*poster, "behind it");
  RequestHandle element;
  ASSERT_EQ(take(*server, &element), "taken before the crash");
  PgResult rows;
  ASSERT_TRUE(cluster().sql(database_, "UPDATE vornd.requests SET state = 'waiting' WHERE id = '" + id + "'", &rows));
  terminate_servers();
  EXPECT_EQ(server->start(element).result, kNoError) << testing::PrintToString(texts_of(server->take_notices()));
  for (const std::string& text : texts_of(server->take_notices())) {
    EXPECT_EQ(text.find("Another server took"), std::string::npos) << text;
  }
  EXPECT_EQ(take(*server), "");  // the first read once connected again only tells of it
  EXPECT_EQ(take(*server), "behind it");
}

TEST_F(PostgresStoreTest, APasswordIsNeverShown) {
  const struct {
    std::string uri;
    std::string masked;
  } cases[] = {
      {"postgresql://u:secret@h/db", "postgresql://u:***@h/db"},
      {"postgresql://u:se@cr:et@h:5/db?sslmode=require", "postgresql://u:***@h:5/db?sslmode=require"},
      {"postgres://u@h/db?password=secret&sslmode=disable", "postgres://u@h/db?password=***&sslmode=disable"},
      {"postgresql://h/db?sslmode=disable&password=secret", "postgresql://h/db?sslmode=disable&password=***"},
      {"postgresql://u@h/db", "postgresql://u@h/db"},
      {"postgresql:///db?host=/run/x", "postgresql:///db?host=/run/x"},
      {"postgresql://u:p?w@h/db", "postgresql://u:***@h/db"},
      {"postgresql://u:p/w@h/db", "postgresql://u:***@h/db"},
      {"postgresql://h/db?%70assword=secret", "postgresql://h/db?%70assword=***"},
      {"postgresql://h:5/db?application_name=a@b", "postgresql://h:5/db?application_name=a@b"},
  };
  for (const auto& c : cases) EXPECT_EQ(masked_uri(c.uri), c.masked) << c.uri;

  // What a job is given: the setting without any password.
  const struct {
    std::string uri;
    std::string bare;
  } bare_cases[] = {
      {"postgresql://u:secret@h/db", "postgresql://u@h/db"},
      {"postgresql://u@h/db?password=secret&sslmode=disable", "postgresql://u@h/db?sslmode=disable"},
      {"postgresql://u@h/db?sslmode=disable&password=secret", "postgresql://u@h/db?sslmode=disable"},
      {"postgresql://u:a@h/db?password=b", "postgresql://u@h/db"},
      {"postgresql://u@h/db", "postgresql://u@h/db"},
  };
  for (const auto& c : bare_cases) EXPECT_EQ(uri_without_password(c.uri), c.bare) << c.uri;

  // The library quotes a password it cannot decode (a stray '%') back in
  // its message: masked there too.
  for (const char* stray : {"postgresql://vornd:se%zcret@127.0.0.1:1/db",
                                   "postgresql://vornd@127.0.0.1:1/db?password=100%zzsecret"}) {
    PgConnection connection;
    const Status refused = connection.connect(stray, "vorn-tests");
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.message.find("cret"), std::string::npos) << refused.message;
    EXPECT_NE(refused.message.find("percent-encoded"), std::string::npos) << refused.message;
  }

  // A refused connection names the database, never the password.
  const std::string wrong = "postgresql://vornd:secret@127.0.0.1:1/nowhere?password=secret";
  PostgresQueueService server(wrong, kStop);
  EXPECT_FALSE(opened(server, kQueueName));
  const std::string told = texts_of(server.take_notices()).at(0);
  EXPECT_EQ(told.find("secret"), std::string::npos) << told;
  EXPECT_NE(told.find("cannot connect to postgresql://vornd:***@127.0.0.1:1/nowhere"), std::string::npos) << told;
  Status status;
  EXPECT_EQ(open_postgres_client(wrong, 1, &status), nullptr);
  EXPECT_EQ(status.message.find("secret"), std::string::npos) << status.message;
}


// A database an earlier release made (layout 1, no output table) is
// refused by this release's client until a server of this release has
// brought it up to date; then a role with the grants the manual lists reads
// and waits for output.
TEST_F(PostgresStoreTest, AnOlderDatabaseIsBroughtUpToDateByTheNextServer) {
  make_schema();
  ASSERT_TRUE(cluster().sql(database_, "DROP TABLE vornd.output"));
  ASSERT_TRUE(cluster().sql(database_, "UPDATE vornd.schema_version SET version = 1"));
  Status refused;
  EXPECT_EQ(open_postgres_client(uri_, 1, &refused), nullptr);
  EXPECT_EQ(refused.result, kErrorPathNotFound);
  EXPECT_NE(refused.message.find("layout version 1 of an earlier release: start this release's vornd"),
            std::string::npos)
      << refused.message;
  auto server = serve();
  PgResult version;
  ASSERT_TRUE(cluster().sql(database_, "SELECT max(version) FROM vornd.schema_version", &version));
  EXPECT_EQ(version.number(0, 0, 0), kSchemaVersion);
  cluster().make_poster_role(database_, "output_reader");
  ASSERT_TRUE(cluster().sql(database_, "GRANT vornd_operators TO output_reader"));
  // A reader of another role, who may read every job's output: the server
  // runs only its own role's posts.
  auto poster = client(1, "output_reader");
  const std::string id = post(*client(), "echo out");
  RequestHandle element;
  ASSERT_EQ(take(*server, &element), "echo out");
  ASSERT_EQ(server->start(element).result, kNoError);
  ASSERT_TRUE(poster->wait_for_output(id).ok());
  ASSERT_EQ(server->append_output(element, "out\n").result, kNoError);
  ASSERT_TRUE(poster->wait_for_output(id).ok());
  OutputReading reading;
  Status status;
  ASSERT_EQ(poster->read_output(id, 0, &reading, &status), OutputResult::kRead) << status.message;
  EXPECT_EQ(reading.bytes, "out\n");
  EXPECT_FALSE(reading.complete);
}

// A database of layout 2 (before short ids), with a request waiting and a
// record in the history, is brought to layout 3 by the next server: both
// read on without a number, and the numbers of the queue start at 1.
TEST_F(PostgresStoreTest, ALayoutTwoDatabaseGainsShortIdsAndItsRowsReadOn) {
  make_schema();
  const std::string old_waiting = post(*client(), "echo old");
  ASSERT_TRUE(cluster().sql(database_, R"sql(
    DROP TRIGGER stamp_server_row ON vornd.requests;
    DROP FUNCTION vornd.post_request(integer, integer, bytea, text[], boolean, bigint);
    CREATE OR REPLACE FUNCTION vornd.stamp_request() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF TG_OP = 'INSERT' THEN
        NEW.poster := current_user;
        PERFORM pg_notify('vornd', NEW.queue::text);
      ELSE
        NEW.poster := OLD.poster;
      END IF;
      RETURN NEW;
    END
    $$;
    DROP FUNCTION vornd.next_number(integer);
    DROP TABLE vornd.queue_numbers;
    ALTER TABLE vornd.requests DROP COLUMN number;
    ALTER TABLE vornd.history DROP COLUMN number, DROP COLUMN poster;
    INSERT INTO vornd.history (queue, id, priority, priority_class, command, directory, log_file,
                               started, duration, outcome, value)
      VALUES (1, 'ff-00000000000000aa', 0, 0, 'echo done', '/tmp', 'NUL', 1, 1, 'exited', 0);
    UPDATE vornd.schema_version SET version = 2;
  )sql"));
  Status refused;
  EXPECT_EQ(open_postgres_client(uri_, 1, &refused), nullptr);
  auto server = serve();
  auto queue = client();
  QueueListing listing;
  ASSERT_TRUE(queue->list(&listing).ok());
  ASSERT_EQ(listing.waiting.size(), 1u);
  EXPECT_EQ(listing.waiting[0].id, old_waiting);
  EXPECT_EQ(listing.waiting[0].number, 0u);
  const PostOutcome posted = queue->post(job("echo new"), 0);
  ASSERT_EQ(posted.result, PostResult::kPosted) << posted.status.message;
  EXPECT_EQ(posted.number, 1u);
  HistoryReading reading;
  ASSERT_TRUE(queue->read_history(10, &reading).ok());
  ASSERT_EQ(reading.records.size(), 1u);
  EXPECT_EQ(reading.records[0].number, 0u);
  std::string id;
  ASSERT_TRUE(queue->find_last_posted(&id).ok());
  EXPECT_EQ(id, posted.id);
  // The old request runs, and its record has no number; the new one's has.
  EXPECT_EQ(take(*server), "echo old");
  EXPECT_EQ(take(*server), "echo new");
  ASSERT_TRUE(queue->find_short_id(1, &id).ok());
  EXPECT_EQ(id, posted.id);
}

// A role or a database whose default is not to wait for the disk changes
// no promise: the post, the start's record of the job, every history
// record, a hold and its release, a move and a cancel's mark are committed
// with synchronous_commit on; only the take and the mark before the job's
// record may be lost. A deferred trigger, run as each transaction commits,
// notes the setting in force.
TEST_F(PostgresStoreTest, EveryCommitAPromiseRestsOnWaitsForTheDiskWhateverTheDefaults) {
  make_schema();
  ASSERT_TRUE(cluster().sql(database_, R"sql(
    CREATE TABLE public.commits (seq serial, what text, setting text);
    CREATE FUNCTION public.note_commit() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$
    BEGIN
      INSERT INTO public.commits (what, setting) VALUES (TG_TABLE_NAME || ' ' || coalesce(TG_ARGV[0], CASE
        WHEN TG_TABLE_NAME = 'history' THEN to_jsonb(NEW)->>'outcome' ELSE to_jsonb(NEW)->>'state' END),
        current_setting('synchronous_commit'));
      RETURN NULL;
    END $$;
    CREATE CONSTRAINT TRIGGER note_request AFTER INSERT OR UPDATE OF state ON vornd.requests
      DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION public.note_commit();
    CREATE CONSTRAINT TRIGGER note_history AFTER INSERT ON vornd.history
      DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION public.note_commit();
    CREATE CONSTRAINT TRIGGER note_move AFTER UPDATE OF priority ON vornd.requests
      DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION public.note_commit('moved');
    CREATE CONSTRAINT TRIGGER note_end_asked AFTER UPDATE OF end_asked ON vornd.requests
      DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION public.note_commit('end asked');
    CREATE CONSTRAINT TRIGGER note_hold AFTER INSERT ON vornd.held_queues
      DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION public.note_commit('hold');
    CREATE CONSTRAINT TRIGGER note_release AFTER DELETE ON vornd.held_queues
      DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION public.note_commit('release');)sql"));
  const struct {
    const char* lazy;  // makes the sessions' default off
    const char* what;
  } cases[] = {{"ALTER DATABASE %s SET synchronous_commit = off", "database"},
               {"ALTER ROLE vornd IN DATABASE %s SET synchronous_commit = off", "role"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string lazy = c.lazy;
    lazy.replace(lazy.find("%s"), 2, database_);
    ASSERT_TRUE(cluster().sql(database_, "ALTER DATABASE " + database_ + " RESET ALL; ALTER ROLE vornd IN DATABASE " +
                                             database_ + " RESET ALL; TRUNCATE public.commits; " + lazy));
    PgConnection fresh;
    ASSERT_TRUE(fresh.connect(uri_, "vorn-tests").ok());
    PgResult shown;
    ASSERT_TRUE(fresh.run("SHOW synchronous_commit", {}, &shown).ok());
    ASSERT_EQ(shown.text(0, 0), "off");

    auto server = serve();
    auto poster = client();
    const std::string finishes = post(*poster, "finishes");
    const std::string cancelled = post(*poster, "cancelled while waiting");
    bool changed = false;
    ASSERT_TRUE(poster->set_held(true, &changed).ok());
    ASSERT_TRUE(poster->set_held(false, &changed).ok());
    Status status;
    ASSERT_EQ(poster->move(finishes, 3, &status), MoveResult::kMoved) << status.message;
    RequestHandle element;
    ASSERT_EQ(take(*server, &element), "finishes");
    ASSERT_EQ(server->start(element).result, kNoError);
    ASSERT_EQ(server->record_job_process(element, kNoSuchGroup).result, kNoError);
    ASSERT_EQ(poster->cancel(finishes, &status), CancelResult::kInHand) << status.message;
    HistoryRecord record;
    record.id = server->request_id(element);
    record.outcome = HistoryOutcome::kExited;
    ASSERT_EQ(server->record_history(record).result, kNoError);
    ASSERT_EQ(server->finish(element).result, kNoError);
    ASSERT_EQ(poster->cancel(cancelled, &status), CancelResult::kCancelled) << status.message;
    const std::string interrupted = post(*poster, "interrupted");
    ASSERT_EQ(take(*server, &element), "interrupted");
    ASSERT_EQ(server->start(element).result, kNoError);
    ASSERT_EQ(server->record_job_process(element, kNoSuchGroup).result, kNoError);
    terminate_servers();
    server.reset();
    auto next = serve();
    take(*next);  // keeps the interrupted one aside, with its record
    ASSERT_EQ(poster->discard(interrupted, &status), DiscardResult::kDiscarded) << status.message;

    PgResult commits;
    ASSERT_TRUE(cluster().sql(database_, "SELECT what, setting FROM public.commits ORDER BY seq", &commits));
    std::vector<std::string> noted;
    for (int row = 0; row < commits.rows(); ++row) noted.push_back(commits.text(row, 0) + ": " + commits.text(row, 1));
    EXPECT_EQ(noted, (std::vector<std::string>{
                         "requests waiting: on", "requests waiting: on", "held_queues hold: on",
                         "held_queues release: on", "requests moved: on", "requests taken: off",
                         "requests started: off", "requests started: on", "requests end asked: on",
                         "history exited: on", "history cancelled: on",
                         "requests waiting: on", "requests taken: off", "requests started: off",
                         "requests started: on",
                         "requests interrupted: on", "history interrupted: on", "history discarded: on"}));
  }
  ASSERT_TRUE(cluster().sql(database_, "ALTER ROLE vornd IN DATABASE " + database_ + " RESET ALL"));
}

// A server cut off mid-job whose queue another server took meanwhile, and
// kept the job aside as interrupted, records nothing of that job when it is
// back: one request, one record, and the kept-aside row stays.
TEST_F(PostgresStoreTest, AJobTakenBackWhileItsServerWasAwayIsRecordedOnceAsInterrupted) {
  auto first = serve();
  auto poster = client();
  const std::string id = post(*poster, "runs through the cut");
  RequestHandle element;
  ASSERT_EQ(take(*first, &element), "runs through the cut");
  ASSERT_EQ(first->start(element).result, kNoError);
  terminate_servers();
  {
    auto second = serve();
    take(*second);  // keeps the first one's job aside, with its record
    EXPECT_EQ(second->close().result, kNoError);
  }
  HistoryRecord record;
  record.id = id;
  record.outcome = HistoryOutcome::kExited;
  EXPECT_EQ(first->record_history(record).result, kNoError);
  EXPECT_EQ(first->finish(element).result, kNoError);
  const std::vector<std::string> told = texts_of(first->take_notices());
  EXPECT_NE(std::find(told.begin(), told.end(), "Another server took " + id + " back while the database was out of reach"),
            told.end())
      << testing::PrintToString(told);

  HistoryReading history;
  ASSERT_TRUE(poster->read_history(10, &history).ok());
  ASSERT_EQ(history.records.size(), 1u);
  EXPECT_EQ(history.records[0].outcome, HistoryOutcome::kInterrupted);
  RequestWhereabouts where;
  ASSERT_TRUE(poster->find_request(id, &where).ok());
  EXPECT_EQ(where.found, RequestWhereabouts::Found::kInQueue);
  EXPECT_EQ(where.listed.state, RequestState::kInterrupted);
}

// A started row that no live server holds (here: one whose end the
// database lost, as a crash before the commit reached the disk would) is
// found on reconnecting, told of and kept aside as on opening: it does not
// read "running" for ever.
TEST_F(PostgresStoreTest, AStartedRowNoServerHoldsIsRecoveredOnReconnect) {
  auto server = serve();
  auto poster = client();
  const std::string id = post(*poster, "its end is lost");
  RequestHandle element;
  ASSERT_EQ(take(*server, &element), "its end is lost");
  ASSERT_EQ(server->start(element).result, kNoError);
  ASSERT_TRUE(cluster().sql(database_, "CREATE TABLE public.saved AS SELECT * FROM vornd.requests"));
  HistoryRecord record;
  record.id = id;
  record.outcome = HistoryOutcome::kExited;
  ASSERT_EQ(server->record_history(record).result, kNoError);
  ASSERT_EQ(server->finish(element).result, kNoError);
  ASSERT_TRUE(cluster().sql(database_, "INSERT INTO vornd.requests SELECT * FROM public.saved; "
                                       "DELETE FROM vornd.history"));
  server->take_notices();
  terminate_servers();

  EXPECT_EQ(take(*server), "");  // finds the session lost
  EXPECT_EQ(take(*server), "");  // connects again and tells
  const std::vector<std::string> told = texts_of(server->take_notices());
  EXPECT_NE(std::find(told.begin(), told.end(), interrupted_notice_text(id)), told.end())
      << testing::PrintToString(told);
  EXPECT_EQ(take(*server), "");  // keeps it aside
  RequestWhereabouts where;
  ASSERT_TRUE(poster->find_request(id, &where).ok());
  EXPECT_EQ(where.listed.state, RequestState::kInterrupted);
  HistoryReading history;
  ASSERT_TRUE(poster->read_history(10, &history).ok());
  ASSERT_EQ(history.records.size(), 1u);
  EXPECT_EQ(history.records[0].outcome, HistoryOutcome::kInterrupted);
}

// A replica promoted before it had the last posts hands their arrivals out
// again (here: the sequence set back and the rows gone, as on such a
// replica): the new requests get ids of their own all the same, so that a
// WAIT or CANCEL of a lost id never acts on a stranger's request.
TEST_F(PostgresStoreTest, IdsStayUniqueWhenTheDatabaseHandsArrivalsOutAgain) {
  make_schema();
  auto poster = client();
  PgResult before;
  ASSERT_TRUE(cluster().sql(database_, "SELECT last_value FROM vornd.arrival", &before));
  std::set<std::string> lost;
  for (int i = 0; i < 20; ++i) lost.insert(post(*poster, "lost in the failover"));
  ASSERT_TRUE(cluster().sql(database_, "DELETE FROM vornd.requests; SELECT setval('vornd.arrival', " +
                                           before.text(0, 0) + ")"));
  auto after_failover = client();
  for (int i = 0; i < 20; ++i) {
    const std::string id = post(*after_failover, "posted after the failover");
    EXPECT_EQ(lost.count(id), 0u) << id;
  }
  EXPECT_EQ(lost.size(), 20u);
}

// A server's role needs no more than the grant the README names: with it
// alone it opens a queue the owner made, runs its own role's post with its
// output and record, trims nothing it may not, and closes.
TEST_F(PostgresStoreTest, AServerRunsWithTheGrantsTheManualLists) {
  make_schema();
  ASSERT_TRUE(cluster().sql(database_, "DO $$ BEGIN IF to_regrole('runner') IS NULL THEN CREATE ROLE runner LOGIN; "
                                       "END IF; END $$; GRANT vornd_servers TO runner;"));
  const std::string as_runner = cluster().uri(database_, "runner");
  PostgresQueueService server(as_runner, kStop);
  ASSERT_TRUE(opened(server, kQueueName)) << testing::PrintToString(texts_of(server.take_notices()));
  auto poster = client(1, "runner");
  const std::string id = post(*poster, "runs as runner");
  RequestHandle element;
  ASSERT_EQ(take(server, &element), "runs as runner") << testing::PrintToString(texts_of(server.take_notices()));
  ASSERT_EQ(server.start(element).result, kNoError);
  ASSERT_EQ(server.record_job_process(element, kNoSuchGroup).result, kNoError);
  ASSERT_EQ(server.end_requested(element), false);
  ASSERT_EQ(server.append_output(element, "out\n").result, kNoError);
  ASSERT_EQ(server.complete_output(element).result, kNoError);
  HistoryRecord record;
  record.id = id;
  record.outcome = HistoryOutcome::kExited;
  ASSERT_EQ(server.record_history(record).result, kNoError) << testing::PrintToString(texts_of(server.take_notices()));
  ASSERT_EQ(server.finish(element).result, kNoError);
  EXPECT_EQ(server.close().result, kNoError);
  EXPECT_EQ(texts_of(server.take_notices()), std::vector<std::string>{});
}

}  // namespace

namespace {

// What is left of queue 1's fence, in seconds.
double fence_left(ScratchCluster& cluster, const std::string& database) {
  PgResult left;
  EXPECT_TRUE(cluster.sql(database, "SELECT extract(epoch FROM ends_by - now()) FROM vornd.fences WHERE queue = 1",
                          &left));
  return left.rows() == 1 ? std::stod(left.text(0, 0)) : -1;
}

}  // namespace

// A job left running by a server that died is ended by the next server on
// the same boot before it takes anything, as on a spool; its request is
// kept aside.
TEST_F(PostgresStoreTest, AServerOnTheSameBootEndsTheJobItsDeadPredecessorLeftRunning) {
  make_schema();
  auto poster = client();
  const std::string id = post(*poster, "left running");
  post(*poster, "next");
  const pid_t job = run_in_child([] {
    setpgid(0, 0);
    pause();
    return 0;
  });
  {
    auto dying = serve();
    RequestHandle element;
    ASSERT_EQ(take(*dying, &element), "left running");
    ASSERT_EQ(dying->start(element).result, kNoError);
    ASSERT_EQ(dying->record_job_process(element, job).result, kNoError);
    terminate_servers();
  }
  auto successor = serve();
  const std::vector<std::string> told = texts_of(successor->take_notices());
  kill(job, SIGKILL);  // a zombie by now, unless the successor left it running
  EXPECT_EQ(exit_code_of(job), 128 + SIGTERM);
  EXPECT_NE(std::find(told.begin(), told.end(),
                      "Ended the job of " + id + " (process group " + std::to_string(job) +
                          "), left running when its server stopped: SIGTERM"),
            told.end())
      << testing::PrintToString(told);
  EXPECT_EQ(take(*successor), "next");
}

// A job left on another host may run on until its server's fence has
// passed (its server ends it by then once away from the database): a server
// that takes the queue over starts nothing before, and says why. The fence
// is renewed while a job runs, and a server that closes the queue lowers
// it, so that the next one waits for nothing.
TEST_F(PostgresStoreTest, ATakeOverWaitsOutTheFenceOfAJobLeftOnAnotherHost) {
  make_schema();
  auto poster = client();
  const std::string far = post(*poster, "runs on another host");
  post(*poster, "waits for the fence");
  const double horizon = static_cast<double>(fence_horizon(PostgresQueueService::kDefaultFenceBound).count());
  {
    auto dying = serve();
    RequestHandle element;
    ASSERT_EQ(take(*dying, &element), "runs on another host");
    ASSERT_EQ(dying->start(element).result, kNoError);
    ASSERT_EQ(dying->record_job_process(element, kNoSuchGroup).result, kNoError);
    EXPECT_GT(fence_left(cluster(), database_), horizon - 5);
    EXPECT_LE(fence_left(cluster(), database_), horizon);
    // As a server of another host leaves it, 2 s before its fence passes.
    ASSERT_TRUE(cluster().sql(database_, "UPDATE vornd.requests SET job_boot = 'another boot', server_host = 'far' "
                                         "WHERE id = '" + far + "'; "
                                         "UPDATE vornd.fences SET ends_by = now() + interval '2 s'"));
    terminate_servers();
  }
  auto successor = serve();
  const std::vector<std::string> told = texts_of(successor->take_notices());
  EXPECT_NE(std::find(told.begin(), told.end(),
                      "Starting nothing for 2 s: the job of " + far +
                          " may still run on far, whose server ends it by then once away from the database "
                          "(VORND_FENCE_SECONDS)"),
            told.end())
      << testing::PrintToString(told);
  ASSERT_EQ(take(*successor), "");
  const auto begun = std::chrono::steady_clock::now();
  RequestHandle element;
  uint8_t priority = 0;
  ASSERT_EQ(took(*successor, &element, &priority, true), TakeOutcome::kTaken);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1500));
  EXPECT_STREQ(successor->request(element)->command, "waits for the fence");

  ASSERT_EQ(successor->start(element).result, kNoError);
  ASSERT_EQ(successor->record_job_process(element, kNoSuchGroup).result, kNoError);
  ASSERT_TRUE(cluster().sql(database_, "UPDATE vornd.requests SET job_boot = 'another boot'; "
                                       "UPDATE vornd.fences SET ends_by = now()"));
  std::this_thread::sleep_for(kFenceRenewal);
  EXPECT_FALSE(successor->end_requested(element));
  EXPECT_GT(fence_left(cluster(), database_), horizon - 5);
  ASSERT_EQ(successor->close().result, kNoError);
  EXPECT_LE(fence_left(cluster(), database_), 0);
  post(*poster, "at once");
  auto third = serve();
  EXPECT_EQ(take(*third), "at once") << testing::PrintToString(texts_of(third->take_notices()));
}

}  // namespace vorn::queue
