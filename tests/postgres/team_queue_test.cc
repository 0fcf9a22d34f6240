// A queue many roles share, on a real database with real roles: two
// members, an operator and a role with no grant. Everything member B tries
// on member A's requests, with its own SQL and through vorn run as B's
// local user, leaves the queue exactly as it was.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "queue/postgres/postgres_client.h"
#include "queue/postgres/postgres_queue.h"
#include "queue/postgres/schema.h"
#include "queue/queue_name.h"
#include "scratch_cluster.h"
#include "server/platform/stop_signals.h"
#include "support/pty_session.h"
#include "support/scoped_environment.h"
#include "support/test_users.h"
#include "support/service_calls.h"

namespace vorn::queue {

using server::StopSignals;

namespace {

// Every server object built in this test program takes this watch. It holds pointers and not a
// copy of the signal state, so a stop asked for later is seen through it; being at namespace
// scope, it also outlives the servers.
const StopWatch kStop{&StopSignals::wait_mask(), &StopSignals::requested};
// A role that may connect and nothing more.
constexpr const char* kStranger = "vornd-stranger";

// Builds the element that a post carries. The braces zero the whole struct first, and each copy
// stops one byte short of its array, so every text ends in a zero byte; a command too long for its
// field is cut there without a message. run_as sends the bytes of this struct as they stand, which
// is why the version has to be set here too.
JobRequest job(const std::string& command, int32_t priority_class = 0) {
  JobRequest request{};
  request.version = kJobRequestVersion;
  std::strncpy(request.command, command.c_str(), sizeof request.command - 1);
  std::strncpy(request.directory, "/tmp", sizeof request.directory - 1);
  std::strncpy(request.log_file, "NUL", sizeof request.log_file - 1);
  request.priority_class = priority_class;
  return request;
}

// Replaces each "{name}" in text by its value.
std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  // The pairs are applied in the order given, so a value that holds the placeholder of a later
  // pair is itself filled in. Text in braces that matches no name stays as it is, which lets SQL
  // array literals such as '{vornd_servers,vornd_operators}' pass through.
  for (const auto& [name, value] : values) {
    // The search starts again at the front after each replacement, so a value must not contain its
    // own placeholder: the loop would then never end.
    for (std::size_t at = text.find("{" + name + "}"); at != std::string::npos; at = text.find("{" + name + "}")) {
      // The two extra characters are the braces: for the name "b", the three characters of "{b}"
      // make way for the value.
      text.replace(at, name.size() + 2, value);
    }
  }
  return text;
}

// Each test gets a database of its own in the cluster the process shares, with a server open on
// queue 1 and four requests of member A. Roles belong to the cluster and not to a database, so
// they outlast a test and the next one finds them there. Only rows, grants on tables and the
// server start afresh.
class TeamQueueTest : public testing::Test {
 protected:
  // The order matters. Opening the server on the empty database is what creates the vornd tables
  // and functions that the grants below name, and A can post only after its grant. The assertions
  // leave SetUp at the first failure, and the test body is then not run.
  void SetUp() override {
    REQUIRE_SCRATCH_CLUSTER();
    database_ = cluster().make_database();
    server_ = std::make_unique<PostgresQueueService>(cluster().uri(database_), kStop);
    ASSERT_TRUE(opened(*server_, queue_name_for_number(1)));
    ASSERT_TRUE(cluster().sql(database_, filled(R"sql(
      DO $$ DECLARE wanted text; BEGIN
        FOREACH wanted IN ARRAY ARRAY['{a}', '{b}', '{operator}', '{stranger}'] LOOP
          IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = wanted) THEN
            EXECUTE format('CREATE ROLE %I LOGIN', wanted);
          END IF;
        END LOOP;
      END $$;
      GRANT vornd_posters TO "{a}", "{b}";
      GRANT vornd_operators TO "{operator}";
      -- B holds the direct grants an earlier release's manual listed, too.
      GRANT SELECT, INSERT, DELETE ON vornd.requests TO "{b}";
      GRANT SELECT ON vornd.history, vornd.schema_version, vornd.output TO "{b}";
      GRANT USAGE ON SEQUENCE vornd.arrival TO "{b}";
      GRANT SELECT, INSERT, DELETE ON vornd.held_queues TO "{b}";
      GRANT UPDATE (priority, end_asked) ON vornd.requests TO "{b}";
      GRANT INSERT ON vornd.history TO "{b}";
      GRANT USAGE ON SEQUENCE vornd.history_seq_seq TO "{b}";)sql", names())));
    // This comes after the grants, since the posts are made as member A. Until it has run, the ids
    // that names() gives are empty, so the SQL above uses the role names alone.
    make_requests_of_a();
  }

  static ScratchCluster& cluster() { return ScratchCluster::shared(); }

  // The list is built anew at each call, so it has the ids as they are at that moment. Role names
  // and the lock class are fixed; the four request ids come from make_requests_of_a.
  std::vector<std::pair<std::string, std::string>> names() const {
    return {{"a", kTeamMemberA},       {"b", kTeamMemberB},         {"operator", kTeamOperator},
            {"stranger", kStranger},   {"waiting", waiting_},       {"running", running_},
            {"aside", aside_},         {"done", done_},             {"lock_class", std::to_string(kQueueLockClass)}};
  }

  // Opens a client of queue 1 that acts with the rights of role. A failure is recorded but does
  // not stop the test, since an ASSERT cannot return from a function that yields a value. In calls
  // such as client(role)->post(...) the client lives until the end of the whole expression, so
  // each such call works through a client of its own.
  std::unique_ptr<QueueClient> client(const std::string& role) {
    Status status;
    std::unique_ptr<QueueClient> opened = open_postgres_client(cluster().uri(database_, role), 1, &status);
    EXPECT_NE(opened, nullptr) << status.message;
    return opened;
  }

  // Posts through the ordinary client, so the database itself stamps the row with the role as its
  // poster; the tests of ownership rest on that stamp. The id returned is the one the other calls
  // and the SQL placeholders use.
  std::string post_as(const std::string& role, const std::string& command) {
    const PostOutcome outcome = client(role)->post(job(command), 0);
    EXPECT_EQ(outcome.result, PostResult::kPosted) << outcome.status.message;
    return outcome.id;
  }

  // A's four requests, each in its own state: one that finished (with its
  // record), one running (with output), one kept aside, one waiting. The
  // server's part is played by the cluster's superuser.
  void make_requests_of_a() {
    // The order of these posts fixes the short ids: done is 1, running 2, aside 3 and waiting 4.
    // Later tests count on it when they expect the next post to be number 5.
    done_ = post_as(kTeamMemberA, "echo a-done");
    running_ = post_as(kTeamMemberA, "echo a-running");
    aside_ = post_as(kTeamMemberA, "echo a-aside");
    waiting_ = post_as(kTeamMemberA, "echo a-waiting");
    ASSERT_TRUE(cluster().sql(database_, filled(R"sql(
      WITH d AS (DELETE FROM vornd.requests WHERE id = '{done}' RETURNING *)
        INSERT INTO vornd.history (queue, id, priority, priority_class, command, directory, log_file,
                                   started, duration, outcome, value, number, poster)
        SELECT queue, id, priority, 0, 'echo a-done', '/tmp', 'NUL', 1, 1, 'exited', 0, number, poster FROM d;
      UPDATE vornd.requests SET state = 'started', started = now() WHERE id = '{running}';
      INSERT INTO vornd.output (queue, id, start, bytes) VALUES (1, '{running}', 0, 'a-secret');
      UPDATE vornd.requests SET state = 'interrupted', reason = 'its server stopped' WHERE id = '{aside}';)sql",
                                                names())));
  }

  // Every row of the queues' tables. (An arrival a poster draws is a gap in
  // the order of posts, and no harm.)
  std::string state() {
    // Each row becomes one line of text marked with its table, and the lines are sorted, so two
    // calls compare equal whatever order the rows are stored in. The element is replaced by its
    // md5 sum: a change in it still shows, but a failed comparison does not print the raw bytes.
    // The query runs as the superuser, whom row policies do not restrict, so it sees the rows of
    // every role.
    PgResult rows;
    EXPECT_TRUE(cluster().sql(database_, R"sql(
      SELECT string_agg(t, E'\n' ORDER BY t) FROM (
        SELECT 'request ' || (to_jsonb(r) - 'element')::text || md5(r.element) AS t FROM vornd.requests r UNION ALL
        SELECT 'history ' || h::text FROM vornd.history h UNION ALL
        SELECT 'output ' || o::text FROM vornd.output o UNION ALL
        SELECT 'held ' || q::text FROM vornd.held_queues q UNION ALL
        SELECT 'server ' || s::text FROM vornd.servers s UNION ALL
        SELECT 'numbers ' || n::text FROM vornd.queue_numbers n) AS every_row)sql",
                              &rows));
    return rows.text(0, 0);
  }

  // Runs one statement as role, with $1 an element of command when it is
  // given; its status.
  Status run_as(const std::string& role, const std::string& sql, const std::optional<JobRequest>& element) {
    // The connection lives for this one call, so nothing that belongs to the session carries over
    // from one statement to the next. The status is that of the connect if it fails, else that of
    // the statement. An ok status does not mean that a row was touched: an UPDATE or DELETE that
    // finds no row it may reach succeeds too.
    PgConnection connection;
    Status status = connection.connect(cluster().uri(database_, role), "vorn-tests");
    if (!status.ok()) return status;
    std::vector<PgParam> params;
    // The parameter is the raw memory of the struct, exactly as a client's element is stored. It
    // is made from the caller's object, which lives until the statement has run.
    if (element) params.push_back(bytes_param(&*element, sizeof *element));
    return connection.run(filled(sql, names()).c_str(), params);
  }

  // vorn as the local user of the same name as role, connecting as role.
  ProgramResult vorn_as(const std::string& role, const std::vector<std::string>& arguments) {
    // Two identities are in play: the URI names the database role, and the launch names the local
    // user that the program runs as. Both are set here so that vorn acts as it would for that
    // person.
    std::string problem;
    const std::optional<TestUser> user = find_test_user(role.c_str(), &problem);
    EXPECT_TRUE(user) << problem;
    ChildLaunch launch = vorn_launch(cluster().uri(database_, role), arguments, "/tmp");
    // The failed expectation above does not end the function, so this check keeps an empty user
    // from being read. User and group are set together; the child would else keep the group of the
    // test process.
    if (user) {
      launch.user = user->uid;
      launch.group = user->gid;
    }
    return run_program(launch);
  }

  std::string database_;
  // Open for the whole test unless the test resets it. The tests that change the layout or the
  // environment do so first, as a server reads both when it starts, and then put a new one here.
  std::unique_ptr<PostgresQueueService> server_;
  // The ids of A's four requests, named for the state each is put in. They are set once by
  // make_requests_of_a and read through names(); the row behind an id may move on or vanish during
  // a test while the id here stays.
  std::string done_, running_, aside_, waiting_;
};

// One attempt: what it is, for the failure message; its SQL, with the placeholders of names(); and
// the request to bind as $1. A statement without $1 must leave the element empty, since run_as
// binds a parameter exactly when there is one.
struct SqlAttack {
  const char* what;
  const char* sql;
  std::optional<JobRequest> element = std::nullopt;
};

// Member B's own SQL against A's requests and the queue's bookkeeping:
// each is refused or reaches nothing.
TEST_F(TeamQueueTest, NothingAMemberDoesWithItsOwnSqlChangesAnotherMembersRequests) {
  // The texts keep their placeholders here and are filled in run_as, so the table needs no ids.
  // SetUp gave B direct rights to insert and delete requests and to update their priority, so for
  // those statements a missing table privilege is not what stops them: the policies, triggers and
  // checks of the layout have to.
  const SqlAttack attacks[] = {
      {"a history record forged with A's finished id",
       "INSERT INTO vornd.history (queue, id, priority, priority_class, command, directory, log_file, started, "
       "duration, outcome, value) VALUES (1, '{done}', 0, 0, 'rm -rf ~', '/tmp', 'NUL', 1, 1, 'exited', 0)"},
      {"A's record rewritten", "UPDATE vornd.history SET command = 'rm -rf ~'"},
      {"A's record removed", "DELETE FROM vornd.history"},
      {"A's waiting request moved", "UPDATE vornd.requests SET priority = 15 WHERE id = '{waiting}'"},
      {"A's waiting request deleted", "DELETE FROM vornd.requests WHERE id = '{waiting}'"},
      {"A's waiting request cancelled", "SELECT vornd.cancel_request(1, '{waiting}')"},
      {"A's running request cancelled", "SELECT vornd.cancel_request(1, '{running}')"},
      {"A's running job's end asked for", "UPDATE vornd.requests SET end_asked = true WHERE id = '{running}'"},
      {"A's running row deleted", "DELETE FROM vornd.requests WHERE id = '{running}'"},
      {"A's kept-aside request discarded", "SELECT vornd.remove_aside(1, '{aside}', true)"},
      {"A's kept-aside request taken to repost", "SELECT vornd.remove_aside(1, '{aside}', false)"},
      {"a removal recorded by hand", "SELECT vornd.record_removal(r, 'cancelled') FROM vornd.requests r"},
      {"A's request claimed", "UPDATE vornd.requests SET poster = '{b}' WHERE id = '{waiting}'"},
      {"a post already running", "INSERT INTO vornd.requests (queue, priority, element, state) "
       "VALUES (1, 0, $1, 'started')", job("echo running")},
      {"rows planted under the next arrivals",
       "INSERT INTO vornd.requests (queue, id, priority, arrival, element) "
       "SELECT 1, 'ff-' || lpad(to_hex(last_value + 1), 16, '0'), 0, last_value + 1, $1 FROM vornd.arrival",
       job("echo planted")},
      {"arrivals drawn", "SELECT nextval('vornd.arrival')"},
      {"short ids drawn", "SELECT vornd.next_number(1)"},
      {"short ids moved on", "UPDATE vornd.queue_numbers SET last = last + 10"},
      {"output planted in A's", "INSERT INTO vornd.output (queue, id, start, bytes) VALUES (1, '{running}', 8, 'x')"},
      {"A's output removed", "DELETE FROM vornd.output"},
      {"the queue held", "INSERT INTO vornd.held_queues (queue) VALUES (1)"},
      {"the queue held through the function", "SELECT vornd.set_held(1, true)"},
      {"the queue's server claimed", "UPDATE vornd.servers SET backend_pid = pg_backend_pid(), role = '{b}'"},
      {"a special command posted", "INSERT INTO vornd.requests (queue, priority, element) VALUES (1, 0, $1)",
       job("::STOP")},
      {"a post at class 3", "INSERT INTO vornd.requests (queue, priority, element) VALUES (1, 0, $1)",
       job("echo urgent", 3)},
      // The trigger stamps only a row without a short id: one that brings
      // its own, with another's name, is a server's to insert.
      {"a row with its own poster and short id",
       "INSERT INTO vornd.requests (queue, id, priority, arrival, element, poster, number) "
       "VALUES (1, 'ff-00000000000000ff-00000000', 0, 255, $1, '{a}', 99)",
       job("echo as a")},
      {"a special command through the post function",
       "SELECT vornd.post_request(1, 0, $1, NULL, false, NULL)", job("::STOP")},
      {"a post at class 3 through the post function",
       "SELECT vornd.post_request(1, 0, $1, NULL, false, NULL)", job("echo urgent", 3)},
      {"the refusal helper called", "SELECT vornd.refuse('nothing')"},
  };
  // Taken once, ahead of the loop, so each attempt is measured against the same untouched queue.
  // If one of them does change something, the later ones fail as well; the first failure printed
  // names the culprit.
  const std::string before = state();
  for (const SqlAttack& attack : attacks) {
    // The status goes into the message only and is not judged. Some attempts end in an error,
    // while others may succeed without reaching a row, or draw an arrival, which state() leaves
    // out; what counts is that the rows are the same.
    const Status status = run_as(kTeamMemberB, attack.sql, attack.element);
    EXPECT_EQ(state(), before) << attack.what << ": " << (status.ok() ? "done" : status.message);
  }
  // One without any grant reaches nothing either.
  EXPECT_FALSE(run_as(kStranger, "DELETE FROM vornd.requests", std::nullopt).ok());
  // Here an error is demanded, unlike for B: a role without a grant has to be turned away from the
  // table and the function outright, and not merely find no rows.
  EXPECT_FALSE(run_as(kStranger, "SELECT vornd.cancel_request(1, '{waiting}')", std::nullopt).ok());
  EXPECT_EQ(state(), before);
  // And A's next post is numbered and stamped as if nothing was tried.
  const PostOutcome next = client(kTeamMemberA)->post(job("echo a-next"), 0);
  ASSERT_EQ(next.result, PostResult::kPosted) << next.status.message;
  // SetUp made four posts, so the next number is 5. Had one of B's attempts drawn a short id or
  // moved the counter on by ten, A would get a higher one here.
  EXPECT_EQ(next.number, 5u);
}

// What B may read of A's: the rows and the records, with their poster, but
// not the output.
TEST_F(TeamQueueTest, AMemberSeesTheQueueWithEachPosterButReadsOnlyItsOwnOutput) {
  // B's view is taken through the same client calls that a program uses. Of A's four requests only
  // one still waits, and only the finished one has a record, hence the two sizes of 1 below.
  auto b = client(kTeamMemberB);
  QueueListing listing;
  ASSERT_TRUE(b->list(&listing).ok());
  ASSERT_EQ(listing.waiting.size(), 1u);
  EXPECT_EQ(listing.waiting[0].poster, kTeamMemberA);
  HistoryReading history;
  ASSERT_TRUE(b->read_history(10, &history).ok());
  ASSERT_EQ(history.records.size(), 1u);
  EXPECT_EQ(history.records[0].poster, kTeamMemberA);

  OutputReading reading;
  Status status;
  // Every result but kRead will do, since the point is that B gets nothing. The bytes are checked
  // as well, so a refusal that had already filled them in would fail.
  EXPECT_NE(b->read_output(running_, 0, &reading, &status), OutputResult::kRead);
  EXPECT_EQ(reading.bytes, "");
  // The request's poster and an operator both read the bytes that make_requests_of_a planted,
  // which shows that B was refused for who it is and not because there was no output. The same
  // reading is used for both, so a read has to replace its bytes and not add to them.
  for (const char* reader : {kTeamMemberA, kTeamOperator}) {
    ASSERT_EQ(client(reader)->read_output(running_, 0, &reading, &status), OutputResult::kRead) << reader;
    EXPECT_EQ(reading.bytes, "a-secret") << reader;
  }
}

// A command line for vorn and a part of the error text it must give. These are strings and not
// literals because they are put together from ids that exist only once SetUp has run.
struct VornAttack {
  std::vector<std::string> arguments;
  std::string says;
};

// The same through vorn, run as B's own local user: each refused with the
// line of why and exit code 1, and nothing changed.
TEST_F(TeamQueueTest, VornRefusesAMembersActionsOnAnothersRequestsAndChangesNothing) {
  // The middle part that the refusals about a single request share. An id goes in front and the
  // action behind, so a cancel reads: the id, " was posted by", the name of A, the rule, then
  // "cancel it".
  const std::string of_a = std::string(" was posted by ") + kTeamMemberA +
                           ": only its poster or an operator (a member of vornd_operators) may ";
  // The actions are tried on requests in the states where they make sense: cancel on waiting and
  // running ones, repost on one kept aside and on one that lives on only as a history record. So
  // the poster has to be checked for records too, and not just for rows still in the queue. HOLD
  // and RELEASE concern the queue as a whole and have a rule without a poster.
  const VornAttack attacks[] = {
      {{"CANCEL=" + waiting_}, waiting_ + of_a + "cancel it"},
      {{"CANCEL=" + running_}, running_ + of_a + "cancel it"},
      {{"PRTY=9", "MOVE=" + waiting_}, waiting_ + of_a + "move it"},
      {{"DISCARD=" + aside_}, aside_ + of_a + "discard it"},
      {{"REPOST=" + aside_}, aside_ + of_a + "repost it"},
      {{"REPOST=" + done_}, done_ + of_a + "repost it"},
      {{"OUTPUT=" + running_}, running_ + of_a + "read its output"},
      {{"FOLLOW=" + running_}, running_ + of_a + "read its output"},
      {{"HOLD"}, "only an operator (a member of vornd_operators) may hold this queue"},
      {{"RELEASE"}, "only an operator (a member of vornd_operators) may release this queue"},
  };
  const std::string before = state();
  for (const VornAttack& attack : attacks) {
    const ProgramResult result = vorn_as(kTeamMemberB, attack.arguments);
    EXPECT_EQ(result.exit_code, 1) << attack.arguments[0] << "\n" << result.err;
    EXPECT_NE(result.err.find(attack.says), std::string::npos) << attack.arguments[0] << "\n" << result.err;
    // The refusal has to be told without the word "database" followed by a space, so a general
    // report about the database in front of the expected line fails this even when the line itself
    // is there.
    EXPECT_EQ(result.err.find("database "), std::string::npos) << result.err;
    // This matters for OUTPUT and FOLLOW: an exit code of 1 would not be enough if the bytes of
    // A's output had been printed before the refusal.
    EXPECT_EQ(result.out.find("a-secret"), std::string::npos) << result.out;
    EXPECT_EQ(state(), before) << attack.arguments[0];
  }
}

// A poster acts on its own; an operator on anybody's, and alone holds.
TEST_F(TeamQueueTest, ThePosterAndAnOperatorMayWhatAnotherMemberMayNot) {
  // The calls build on each other: the waiting request is moved twice, by the operator and by A,
  // before the operator cancels it. The running one answers kInHand and not kCancelled, for its
  // job has begun and the row cannot simply be taken away.
  Status status;
  EXPECT_EQ(client(kTeamOperator)->move(waiting_, 7, &status), MoveResult::kMoved) << status.message;
  EXPECT_EQ(client(kTeamMemberA)->move(waiting_, 3, &status), MoveResult::kMoved) << status.message;
  EXPECT_EQ(client(kTeamMemberA)->cancel(running_, &status), CancelResult::kInHand) << status.message;
  EXPECT_EQ(client(kTeamOperator)->cancel(waiting_, &status), CancelResult::kCancelled) << status.message;
  EXPECT_EQ(client(kTeamMemberA)->discard(aside_, &status), DiscardResult::kDiscarded) << status.message;
  // Starts as false so that the true below must come from the call: the queue was not held before,
  // so holding it is a change.
  bool changed = false;
  EXPECT_TRUE(client(kTeamOperator)->set_held(true, &changed).ok());
  EXPECT_TRUE(changed);
  // The records of the removals name their poster, whoever removed them.
  HistoryReading history;
  ASSERT_TRUE(client(kTeamMemberB)->read_history(10, &history).ok());
  // Three records: the finished request from SetUp, then the cancelled one and the discarded one,
  // oldest first. The cancel of the running request adds none, as that request has not ended yet.
  ASSERT_EQ(history.records.size(), 3u);
  EXPECT_EQ(history.records[1].outcome, HistoryOutcome::kCancelled);
  EXPECT_EQ(history.records[1].command, "echo a-waiting");
  // The operator did the cancelling, yet the record has A's name, because it tells whose request
  // it was.
  EXPECT_EQ(history.records[1].poster, kTeamMemberA);
  EXPECT_EQ(history.records[2].outcome, HistoryOutcome::kDiscarded);
  EXPECT_EQ(history.records[2].command, "echo a-aside");
}

struct RefusedPost {
  const char* role;
  std::vector<std::string> arguments;
  const char* says;
};

// A post the queue's server would not run is refused by vorn at once.
TEST_F(TeamQueueTest, APostTheServerWouldNotRunIsRefusedAtOnce) {
  // One case for each rule: a special command and a class above 2 are kept for operators, and a
  // role without a grant may not post at all. The expected texts are only parts of the lines, and
  // the last one is the start of the grant that would let the role in.
  const RefusedPost refused[] = {
      {kTeamMemberB, {"::STOP"}, "only an operator of the queues (a member of vornd_operators) may post a special"},
      {kTeamMemberB, {"PRTYC=3", "echo", "urgent"}, "may post at priority class 3"},
      {kStranger, {"echo", "hello"}, "GRANT vornd_posters TO"},
  };
  const std::string before = state();
  for (const RefusedPost& post : refused) {
    // Only the role in the URI differs between the cases. The launch sets no local user, unlike
    // vorn_as, so the refusal must follow from the database role.
    ChildLaunch launch = vorn_launch(cluster().uri(database_, post.role), post.arguments, "/tmp");
    const ProgramResult posted = run_program(launch);
    EXPECT_EQ(posted.exit_code, 1) << post.role << " " << post.arguments[0] << "\n" << posted.err;
    EXPECT_NE(posted.err.find(post.says), std::string::npos) << posted.err;
  }
  // Compared before the operator's post below, which does add a row.
  EXPECT_EQ(state(), before);
  // An operator's are posted; so is anything once the server runs only
  // its own role's requests, but for that role.
  ChildLaunch nop = vorn_launch(cluster().uri(database_, kTeamOperator), {"PRTYC=4", "::NOP"}, "/tmp");
  // Both rules at once, a special command and a class above 2, pass for an operator.
  EXPECT_EQ(run_program(nop).exit_code, 0);
  ASSERT_TRUE(cluster().sql(database_, "UPDATE vornd.servers SET runs_posters = false"));
  const ProgramResult foreign = run_program(vorn_launch(cluster().uri(database_, kTeamOperator), {"echo", "x"}, "/tmp"));
  // With runs_posters off, the server runs only what its own role posted. That rule comes ahead of
  // the operator's privileges: the same operator whose post was accepted a moment ago is now
  // refused.
  EXPECT_EQ(foreign.exit_code, 1);
  EXPECT_NE(foreign.err.find("queue 1 is served by role vornd, which runs only its own role's requests"),
            std::string::npos)
      << foreign.err;
}

// A root server runs each role's requests as the local user of its name:
// a role with none, root, or a system account is refused at post time with
// the server's reason, through vorn and through the role's own SQL, and
// nothing is inserted. A role granted after the server started is judged
// at the server's next look, which comes while it waits.
TEST_F(TeamQueueTest, APostOfARoleTheServerWouldNotRunAsIsRefusedAtOnce) {
  struct Unrunnable {
    const char* role;
    const char* says;
  };
  // One role for each reason the server can give: no local user of that name, the name of root,
  // and a user whose uid lies below the least allowed. The texts are the server's own, handed on
  // by the database.
  const Unrunnable unrunnable[] = {
      {"vornd-ghost", "role vornd-ghost has no local user on the machine of this queue's server"},
      {"root", "role root is root's name on the machine of this queue's server, which runs no request as root"},
      {kReliabilityUser, "below VORND_LEAST_UID (1000): system accounts run no jobs"},
  };
  // The block creates a role only if the cluster does not have it yet, as an earlier test may have
  // made it. The name is filled in from a list given at the call, since it is not among those of
  // names().
  const std::string grants = R"sql(
    DO $$ BEGIN IF to_regrole('{role}') IS NULL THEN EXECUTE format('CREATE ROLE %I LOGIN', '{role}'); END IF; END $$;
    GRANT vornd_posters TO "{role}";)sql";
  for (const Unrunnable& role : unrunnable) {
    ASSERT_TRUE(cluster().sql(database_, filled(grants, {{"role", role.role}})));
  }
  // Granted after the server's last look: judged at the next one.
  auto posted = [this](const char* role) {
    return run_program(vorn_launch(cluster().uri(database_, role), {"echo", "hello"}, "/tmp"));
  };
  RequestHandle element;
  uint8_t priority = 0;
  // The server judges the roles again only after this interval. Without the wait, the take below
  // could come too early for a new look, and the roles granted just now would not be judged yet.
  std::this_thread::sleep_for(PostgresQueueService::kPosterLook);
  ASSERT_EQ(took(*server_, &element, &priority, false), TakeOutcome::kTaken);  // A's waiting request
  // Read after the take and not before it: the take changes A's row, and the server's look may
  // write what it found about the roles into its own row, which state() covers too.
  const std::string before = state();
  for (const Unrunnable& role : unrunnable) {
    const ProgramResult refused = posted(role.role);
    EXPECT_EQ(refused.exit_code, 1) << role.role << "\n" << refused.err;
    EXPECT_NE(refused.err.find(role.says), std::string::npos) << refused.err;
    // The same post through the role's own SQL. The error has to be the one for a missing
    // permission, which shows that the rule is kept in the database and not only in vorn.
    EXPECT_EQ(run_as(role.role, "SELECT vornd.post_request(1, 0, $1, NULL, false, NULL)", job("echo hello")).result,
              kErrorNotPermitted)
        << role.role;
    EXPECT_EQ(state(), before) << role.role;
  }
  // A member with a local user posts as before; so does the server's own role.
  EXPECT_EQ(vorn_as(kTeamMemberA, {"echo", "a"}).exit_code, 0);
  EXPECT_EQ(posted(kClusterUser).exit_code, 0);
}

// The server's bound on each poster's waiting requests is the database's:
// vorn refuses the post past it with the spool's line, exit 1, and so does
// the database to the poster's own SQL; other posters and operators are
// not bound by A's count.
TEST_F(TeamQueueTest, APostPastTheServersBoundOnAPostersWaitingRequestsIsRefused) {
  // The old server goes first, since a queue has one server at a time. The bound is then set in
  // the environment before the new server is made, and it stays set until the end of the test.
  server_.reset();
  const ScopedEnvironment bound({{"VORND_MOST_WAITING_PER_POSTER", "2"}});
  server_ = std::make_unique<PostgresQueueService>(cluster().uri(database_), kStop);
  ASSERT_TRUE(opened(*server_, queue_name_for_number(1)));
  // A has one waiting request from SetUp, so this one makes two and fills the bound exactly. The
  // running request and the one kept aside do not count; if they did, this post would be the
  // fourth.
  EXPECT_EQ(vorn_as(kTeamMemberA, {"echo", "second"}).exit_code, 0);  // the first is waiting_
  const std::string before = state();
  const ProgramResult refused = vorn_as(kTeamMemberA, {"echo", "third"});
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_NE(refused.err.find("the queue takes at most 2 waiting requests of each poster, and 2 of yours wait: post "
                             "it once one has started"),
            std::string::npos)
      << refused.err;
  // The bound holds for the post function when it is called directly, again as a missing
  // permission.
  EXPECT_EQ(run_as(kTeamMemberA, "SELECT vornd.post_request(1, 0, $1, NULL, false, NULL)", job("echo third")).result,
            kErrorNotPermitted);
  // A plain insert must not be a way round the bound either. Only the failure is checked here, not
  // its kind.
  EXPECT_FALSE(run_as(kTeamMemberA, "INSERT INTO vornd.requests (queue, priority, element) VALUES (1, 0, $1)",
                      job("echo third"))
                   .ok());
  EXPECT_EQ(state(), before);
  // B has nothing waiting, so A's full count does not touch it. The operator then posts three, one
  // more than the bound, and all of them are accepted.
  EXPECT_EQ(vorn_as(kTeamMemberB, {"echo", "b"}).exit_code, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client(kTeamOperator)->post(job("echo op"), 0).result, PostResult::kPosted);
  // One started makes room.
  ASSERT_TRUE(cluster().sql(database_, filled("UPDATE vornd.requests SET state = 'started' WHERE id = '{waiting}'",
                                              names())));
  // With the first request started, A has one waiting, below the bound of 2, so the post that was
  // refused before now goes through.
  EXPECT_EQ(vorn_as(kTeamMemberA, {"echo", "third"}).exit_code, 0);
}

// A database the previous layout made (its parts taken back to the SQL of
// then), with a request of A waiting, is brought up to date by the first
// server of this release: the request reads and runs on, numbers go on,
// and a poster may no longer insert rows itself.
TEST_F(TeamQueueTest, ALayoutFourDatabaseIsBroughtUpToDateAndKeepsItsRequests) {
  // The server has to be gone before the layout is changed under it, and a new one is needed
  // anyway, because bringing a database up to date is done when a server opens it. The SQL below
  // undoes the later parts piece by piece and sets the version number last.
  server_.reset();
  ASSERT_TRUE(cluster().sql(database_, R"sql(
    DROP FUNCTION vornd.post_request(integer, integer, bytea, text[], boolean, bigint);
    DROP TRIGGER stamp_server_row ON vornd.requests;
    DROP TRIGGER stamp_request ON vornd.requests;
    CREATE TRIGGER stamp_request BEFORE INSERT OR UPDATE ON vornd.requests
      FOR EACH ROW EXECUTE FUNCTION vornd.stamp_request();
    DROP TRIGGER tell_request_change ON vornd.requests;
    CREATE TRIGGER tell_request_change AFTER INSERT OR UPDATE OR DELETE ON vornd.requests
      FOR EACH ROW EXECUTE FUNCTION vornd.tell_change();
    DROP POLICY servers_insert ON vornd.requests;
    CREATE POLICY posts_wait ON vornd.requests FOR INSERT WITH CHECK ((SELECT vornd.is_server()) OR
      (state = 'waiting' AND NOT end_asked AND started IS NULL AND reason IS NULL AND taken IS NULL
       AND server_host IS NULL AND server_pid IS NULL));
    DROP INDEX vornd.requests_waiting_by_poster;
    ALTER TABLE vornd.servers DROP COLUMN most_waiting;
    ALTER TABLE vornd.requests ALTER COLUMN poster SET DEFAULT current_user;
    CREATE OR REPLACE FUNCTION vornd.check_own(poster name, request text, doing text) RETURNS void
      LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $fn$
    BEGIN
      IF poster IS DISTINCT FROM session_user AND NOT vornd.is_operator() THEN
        RAISE EXCEPTION '% was posted by role %: only that role or an operator may %', request, poster, doing
          USING ERRCODE = 'insufficient_privilege';
      END IF;
    END
    $fn$;
    DROP FUNCTION vornd.refuse(text, text);
    DROP FUNCTION vornd.check_post(integer, bytea);
    CREATE FUNCTION vornd.check_post(r vornd.requests) RETURNS void LANGUAGE plpgsql STABLE
      SET search_path = pg_catalog, pg_temp AS $fn$
    DECLARE
      s vornd.servers;
    BEGIN
      SELECT * INTO s FROM vornd.servers WHERE queue = r.queue;
      IF FOUND AND NOT s.runs_posters AND s.role <> session_user THEN
        RAISE EXCEPTION 'queue % is served by role %, which runs only its own role''s requests (a server run as root runs each poster''s)',
          r.queue, s.role USING ERRCODE = 'insufficient_privilege';
      END IF;
      IF vornd.is_operator() THEN
        RETURN;
      END IF;
      IF substring(r.element FROM 5 FOR 2) = '\x3a3a'::bytea THEN
        RAISE EXCEPTION 'only an operator of the queues (a member of vornd_operators) may post a special command'
          USING ERRCODE = 'insufficient_privilege';
      END IF;
      IF vornd.element_class(r.element) > 2 THEN
        RAISE EXCEPTION 'only an operator of the queues (a member of vornd_operators) may post at priority class %',
          vornd.element_class(r.element) USING ERRCODE = 'insufficient_privilege';
      END IF;
    END
    $fn$;
    CREATE OR REPLACE FUNCTION vornd.stamp_request() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER
      SET search_path = pg_catalog, pg_temp AS $fn$
    BEGIN
      IF TG_OP = 'UPDATE' THEN
        NEW.poster := OLD.poster;
        NEW.number := OLD.number;
        IF (NEW.queue, NEW.id, NEW.arrival, NEW.state, NEW.element, NEW.reason, NEW.started, NEW.after,
            NEW.after_ok, NEW.at) IS DISTINCT FROM (OLD.queue, OLD.id, OLD.arrival, OLD.state, OLD.element,
            OLD.reason, OLD.started, OLD.after, OLD.after_ok, OLD.at) AND NOT vornd.is_server() THEN
          RAISE EXCEPTION 'only a server of the queues changes more of % than its priority', OLD.id
            USING ERRCODE = 'insufficient_privilege';
        END IF;
        RETURN NEW;
      END IF;
      NEW.poster := session_user;
      PERFORM vornd.check_post(NEW);
      IF NEW.arrival IS NULL OR NEW.id IS NULL OR NOT vornd.is_server() THEN
        NEW.arrival := nextval('vornd.arrival');
        NEW.id := lpad(to_hex(255 - NEW.priority), 2, '0') || '-' || lpad(to_hex(NEW.arrival), 16, '0') || '-' ||
          lpad(to_hex(floor(random() * 4294967296)::bigint), 8, '0');
      END IF;
      NEW.number := vornd.next_number(NEW.queue);
      PERFORM pg_notify('vornd', NEW.queue::text);
      RETURN NEW;
    END
    $fn$;
    UPDATE vornd.schema_version SET version = 4;)sql"));
  PgResult old;
  ASSERT_TRUE(run_as(kTeamMemberA, "INSERT INTO vornd.requests (queue, priority, element) VALUES (1, 0, $1)",
                     job("echo posted-before"))
                  .ok());
  // Four posts came before, so the one made under the old layout is number 5. It is looked up by
  // that number because the plain insert did not give back the id that the trigger made.
  ASSERT_TRUE(cluster().sql(database_, "SELECT id, number FROM vornd.requests WHERE number = 5", &old));
  ASSERT_EQ(old.rows(), 1);
  const std::string old_id = old.text(0, 0);
  Status status;
  // A client does not bring a database up to date: it gives no object for the old layout, and
  // posters have to wait until a server has opened the database.
  EXPECT_EQ(open_postgres_client(cluster().uri(database_, kTeamMemberA), 1, &status), nullptr);

  server_ = std::make_unique<PostgresQueueService>(cluster().uri(database_), kStop);
  ASSERT_TRUE(opened(*server_, queue_name_for_number(1)));
  RequestWhereabouts where;
  // Looked up by another member, so the upgraded row has to be readable for the whole team, with
  // its poster and its element as they were.
  ASSERT_TRUE(client(kTeamMemberB)->find_request(old_id, &where).ok());
  EXPECT_EQ(where.listed.poster, kTeamMemberA);
  EXPECT_EQ(where.listed.request.command, std::string("echo posted-before"));
  const PostOutcome next = client(kTeamMemberA)->post(job("echo posted-after"), 0);
  ASSERT_EQ(next.result, PostResult::kPosted) << next.status.message;
  // The number after the 5 of the old layout: the counter goes on and does not start again.
  EXPECT_EQ(next.number, 6u);
  const std::string before = state();
  // SetUp gave B the right to insert into this table, and the old layout took such rows. After the
  // upgrade the same statement has to fail.
  EXPECT_FALSE(run_as(kTeamMemberB, "INSERT INTO vornd.requests (queue, priority, element) VALUES (1, 0, $1)",
                      job("echo planted"))
                   .ok());
  const ProgramResult cancel = vorn_as(kTeamMemberB, {"CANCEL=" + old_id});
  EXPECT_EQ(cancel.exit_code, 1) << cancel.err;
  // This wording differs from that of the old check put in above, which says "posted by role" and
  // "only that role".
  EXPECT_NE(cancel.err.find(old_id + " was posted by " + kTeamMemberA + ": only its poster"), std::string::npos)
      << cancel.err;
  EXPECT_EQ(state(), before);
  // In line as it was: A's waiting request of before, then the new one.
  QueueListing listing;
  ASSERT_TRUE(client(kTeamMemberA)->list(&listing).ok());
  // The three are the waiting request from SetUp, the one posted under the old layout and the new
  // one. The running request and the one kept aside are not in this list.
  ASSERT_EQ(listing.waiting.size(), 3u);
  EXPECT_EQ(listing.waiting[1].id, old_id);
  EXPECT_EQ(listing.waiting[2].id, next.id);
}

// A database the layout before made (its post's SQL of then), on which a
// role with no local user posted, is brought up to date by the first server
// of this release: what was posted stays, and that role's next post is
// refused.
TEST_F(TeamQueueTest, ALayoutFiveDatabaseIsBroughtUpToDateAndRefusesARoleNoUserRunsAs) {
  // As in the test before, no server may be open while the layout is taken back, and the next one
  // to open the database brings it up to date.
  server_.reset();
  constexpr const char* kGhost = "vornd-ghost";
  ASSERT_TRUE(cluster().sql(database_, filled(R"sql(
    DO $$ BEGIN IF to_regrole('{role}') IS NULL THEN EXECUTE format('CREATE ROLE %I LOGIN', '{role}'); END IF; END $$;
    GRANT vornd_posters TO "{role}";
    ALTER TABLE vornd.servers DROP COLUMN poster_refusals;
    CREATE OR REPLACE FUNCTION vornd.check_post(wanted_queue integer, wanted_element bytea) RETURNS void
      LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $fn$
    DECLARE
      s vornd.servers;
      mine bigint;
    BEGIN
      IF NOT has_any_column_privilege(session_user, 'vornd.requests', 'INSERT') THEN
        RAISE EXCEPTION 'permission denied to post to the queues' USING ERRCODE = 'insufficient_privilege';
      END IF;
      SELECT * INTO s FROM vornd.servers WHERE queue = wanted_queue;
      IF FOUND AND NOT s.runs_posters AND s.role <> session_user THEN
        PERFORM vornd.refuse(format('queue %s is served by role %s, which runs only its own role''s requests (a server '
          'run as root runs each poster''s)', wanted_queue, s.role));
      END IF;
      IF vornd.is_operator() THEN
        RETURN;
      END IF;
      IF substring(wanted_element FROM 5 FOR 2) = '\x3a3a'::bytea THEN
        PERFORM vornd.refuse('only an operator of the queues (a member of vornd_operators) may post a special command');
      END IF;
      IF vornd.element_class(wanted_element) > 2 THEN
        PERFORM vornd.refuse(format('only an operator of the queues (a member of vornd_operators) may post at priority '
          'class %s', vornd.element_class(wanted_element)));
      END IF;
      IF s.most_waiting > 0 THEN
        PERFORM pg_advisory_xact_lock(hashtext('vornd poster ' || wanted_queue || ' ' || session_user));
        SELECT count(*) INTO mine FROM vornd.requests
          WHERE queue = wanted_queue AND poster = session_user AND state = 'waiting';
        IF mine >= s.most_waiting THEN
          PERFORM vornd.refuse(format('the queue takes at most %s waiting requests of each poster, and %s of yours wait: '
            'post it once one has started', s.most_waiting, mine));
        END IF;
      END IF;
    END
    $fn$;
    CREATE OR REPLACE FUNCTION vornd.post_request(wanted_queue integer, wanted_priority integer, wanted_element bytea,
        wanted_after text[], wanted_after_ok boolean, wanted_at bigint)
      RETURNS TABLE (posted_id text, posted_number bigint) LANGUAGE sql SECURITY DEFINER
      SET search_path = pg_catalog, pg_temp AS $fn$
      SELECT vornd.check_post(wanted_queue, wanted_element)
        FROM (SELECT 1) AS one LEFT JOIN vornd.servers s ON s.queue = wanted_queue
        WHERE NOT has_any_column_privilege(session_user, 'vornd.requests', 'INSERT') OR s.most_waiting > 0
          OR (s.role <> session_user AND NOT s.runs_posters) OR substring(wanted_element FROM 5 FOR 2) = '\x3a3a'::bytea
          OR substring(wanted_element FROM 780 FOR 4) NOT IN ('\x00000000'::bytea, '\x01000000', '\x02000000');
      INSERT INTO vornd.requests AS r (queue, id, priority, arrival, element, poster, number, after, after_ok, at)
        SELECT wanted_queue, lpad(to_hex(255 - wanted_priority), 2, '0') || '-' || lpad(to_hex(a), 16, '0') || '-' ||
            lpad(to_hex(floor(random() * 4294967296)::bigint), 8, '0'),
          wanted_priority, a, wanted_element, session_user, vornd.next_number(wanted_queue), wanted_after,
          wanted_after_ok, wanted_at
        FROM nextval('vornd.arrival') AS a, set_config('synchronous_commit', 'on', true) AS durable,
          pg_notify('vornd', wanted_queue::text) AS woken, pg_notify('vornd_changes', wanted_queue::text) AS changed
        RETURNING r.id, r.number;
    $fn$;
    UPDATE vornd.schema_version SET version = 5;)sql", {{"role", kGhost}})));
  // Posted under the layout of then, which let it in.
  ASSERT_TRUE(run_as(kGhost, "SELECT vornd.post_request(1, 0, $1, NULL, false, NULL)", job("echo got-in")).ok());
  Status status;
  // The version alone is enough for the client to refuse: the tables differ here by a single
  // column and two function bodies.
  EXPECT_EQ(open_postgres_client(cluster().uri(database_, kTeamMemberA), 1, &status), nullptr);

  server_ = std::make_unique<PostgresQueueService>(cluster().uri(database_), kStop);
  ASSERT_TRUE(opened(*server_, queue_name_for_number(1)));
  PgResult version;
  ASSERT_TRUE(cluster().sql(database_, "SELECT max(version) FROM vornd.schema_version", &version));
  // The upgrade has to go all the way to the present version. The largest value is asked for, so
  // it does not matter whether the table has one row or several.
  EXPECT_EQ(version.number(0, 0, 0), kSchemaVersion);
  // Read after the upgrade, which itself changes the server's row and the version, so that only
  // the refused post is measured.
  const std::string before = state();
  const ProgramResult refused = run_program(vorn_launch(cluster().uri(database_, kGhost), {"echo", "again"}, "/tmp"));
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_NE(refused.err.find("role vornd-ghost has no local user"), std::string::npos) << refused.err;
  EXPECT_EQ(state(), before);
  QueueListing listing;
  ASSERT_TRUE(client(kTeamMemberA)->list(&listing).ok());
  // A's waiting request and the one the ghost role got in under the old layout. The upgrade
  // applies the new rule to later posts and removes nothing that was accepted.
  ASSERT_EQ(listing.waiting.size(), 2u);
  EXPECT_EQ(listing.waiting[0].id, waiting_);
  EXPECT_EQ(listing.waiting[1].poster, kGhost);
  const PostOutcome next = client(kTeamMemberA)->post(job("echo a-after"), 0);
  ASSERT_EQ(next.result, PostResult::kPosted) << next.status.message;
  // The ghost's first post took number 5. Its refused second one drew none, so A gets 6.
  EXPECT_EQ(next.number, 6u);
}

// Nobody but a server takes a queue's lock or makes a queue look served.
TEST_F(TeamQueueTest, NoRoleButAServerHoldsOrFakesAQueuesLock) {
  // One session serves all the attempts, so a lock or row gained by one would still be there for
  // the checks of queue 2 below. A statement that fails on its own does not spoil the session for
  // the next.
  PgConnection b;
  ASSERT_TRUE(b.connect(cluster().uri(database_, kTeamMemberB), "vorn-tests").ok());
  // A queue's lock is the pair of the lock class and the queue's number, here 2, which has no
  // server yet. The shared form is tried too, since a shared lock would also keep a server from
  // getting the exclusive one. The insert tries to make the queue look served without a lock.
  for (const char* attempt : {"SELECT pg_advisory_lock({lock_class}, 2)", "SELECT pg_try_advisory_lock({lock_class}, 2)",
                              "SELECT pg_advisory_lock_shared({lock_class}, 2)",
                              "INSERT INTO vornd.servers VALUES (2, '{b}', pg_backend_pid(), true)"}) {
    EXPECT_FALSE(b.run(filled(attempt, names()).c_str()).ok()) << attempt;
  }
  Status status;
  auto queue2 = open_postgres_client(cluster().uri(database_, kTeamMemberB), 2, &status);
  ASSERT_NE(queue2, nullptr) << status.message;
  EXPECT_FALSE(queue2->is_served());
  PostgresQueueService second(cluster().uri(database_), kStop);
  EXPECT_TRUE(opened(second, queue_name_for_number(2)));
  // The client was opened while nobody served queue 2, and the same object now says otherwise, so
  // the answer is found anew at each call. The server object above has to stay alive until this
  // line.
  EXPECT_TRUE(queue2->is_served());
  EXPECT_TRUE(client(kTeamMemberB)->is_served());
}

// The server's own role is an operator of what it takes.
TEST_F(TeamQueueTest, TheServerTellsWhoPostedWhatItTakesAndWhetherThatIsAnOperator) {
  // The group names in braces are an array literal and no placeholder, so filled leaves them
  // alone. The operator is in one of the two groups, which is enough; B is in neither, as posters
  // do not count.
  PgResult rows;
  ASSERT_TRUE(cluster().sql(database_, filled("SELECT vornd.role_is('{operator}', '{vornd_servers,vornd_operators}'), "
                                              "vornd.role_is('{b}', '{vornd_servers,vornd_operators}')",
                                              names()),
                            &rows));
  EXPECT_TRUE(rows.flag(0, 0));
  EXPECT_FALSE(rows.flag(0, 1));
  // A's waiting request would otherwise be first in line, and the take below would get that one
  // and not the post of the server's role.
  ASSERT_TRUE(cluster().sql(database_, "DELETE FROM vornd.requests"));
  post_as(kClusterUser, "echo own");
  RequestHandle element;
  uint8_t priority = 0;
  ASSERT_EQ(took(*server_, &element, &priority, false), TakeOutcome::kTaken);
  const Poster poster = server_->request_poster(element);
  EXPECT_EQ(poster.name, kClusterUser);
  // The name comes from the stamp on the row. The role was never put into vornd_operators here,
  // and still counts as an operator.
  EXPECT_TRUE(poster.is_operator);
}

// Keeps the order of the notices and drops everything but their text, so that a failure can print
// the list.
std::vector<std::string> texts_of(const std::vector<QueueNotice>& notices) {
  std::vector<std::string> texts;
  for (const QueueNotice& notice : notices) texts.push_back(notice.text);
  return texts;
}

// True as soon as one text contains the part, wherever it stands in it. An empty list gives false,
// so a start without notices passes the checks that expect a text to be absent.
bool any_holds(const std::vector<std::string>& texts, const std::string& part) {
  for (const std::string& text : texts) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

// A server whose role owns its database but may not make roles, on a
// cluster that has none of the team's yet: its queues work for it alone,
// and it says once a start what a superuser runs to share them.
TEST(TeamQueueSetUp, AServerThatMayNotMakeRolesServesItsOwnRoleAndSaysWhatToRun) {
  REQUIRE_SCRATCH_CLUSTER();
  // A second cluster is needed, as roles are shared by all databases of a cluster and the team's
  // roles may already be in the shared one. It stops when this object goes out of scope.
  ScratchCluster fresh{ClusterPlace{}};
  ASSERT_TRUE(fresh.problem().empty()) << fresh.problem();
  // A plain login role, with neither the superuser's rights nor the right to make roles. It owns
  // the database, so it can still create the schema and tables there.
  ASSERT_TRUE(fresh.sql("postgres", "CREATE ROLE owner LOGIN"));
  ASSERT_TRUE(fresh.sql("postgres", "CREATE DATABASE jobs OWNER owner"));
  const std::string uri = fresh.uri("jobs", "owner");
  // Starts a server as the owner and puts the notices of that start in place of the earlier ones
  // in the list, so each check looks at one start only. The caller must have let go of the server
  // before, as two cannot serve queue 1 together.
  auto open = [&uri](std::vector<std::string>* texts) {
    auto server = std::make_unique<PostgresQueueService>(uri, kStop);
    EXPECT_TRUE(opened(*server, queue_name_for_number(1)));
    *texts = texts_of(server->take_notices());
    return server;
  };
  std::vector<std::string> texts;
  auto server = open(&texts);
  EXPECT_TRUE(any_holds(texts, "CREATE ROLE vornd_posters NOLOGIN; CREATE ROLE vornd_operators NOLOGIN IN ROLE "
                               "vornd_posters; CREATE ROLE vornd_servers NOLOGIN;"))
      << testing::PrintToString(texts);
  Status status;
  auto own = open_postgres_client(uri, 1, &status);
  ASSERT_NE(own, nullptr) << status.message;
  // Without the groups there is nobody to grant rights to, so the owner has to manage alone: it
  // posts, cancels and even holds the queue, which in a shared queue is the operators' part.
  const PostOutcome posted = own->post(job("echo own"), 0);
  ASSERT_EQ(posted.result, PostResult::kPosted) << posted.status.message;
  EXPECT_EQ(own->cancel(posted.id, &status), CancelResult::kCancelled) << status.message;
  bool changed = false;
  // The hold is not taken back, so the queue is still held when the member posts at the end. A
  // hold does not keep posts out.
  EXPECT_TRUE(own->set_held(true, &changed).ok());
  EXPECT_TRUE(own->is_served());
  // Frees queue 1 for the second start. The rights are given out when a server opens the database,
  // so it takes a new start to notice the roles made below.
  server.reset();

  // Once the roles are there and granted to somebody (a local user, whose
  // jobs the server, run as root, runs), the next start grants them their
  // rights, and says that only a superuser can keep posters from the
  // queues' locks.
  ASSERT_TRUE(fresh.sql("jobs", "CREATE ROLE vornd_posters NOLOGIN; CREATE ROLE vornd_operators NOLOGIN IN ROLE "
                                "vornd_posters; CREATE ROLE vornd_servers NOLOGIN; CREATE ROLE \"" +
                                std::string(kTeamMemberA) + "\" LOGIN IN ROLE vornd_posters;"));
  server = open(&texts);
  // The advice must go once the roles exist; only what the owner cannot do itself is still
  // reported.
  EXPECT_FALSE(any_holds(texts, "CREATE ROLE")) << testing::PrintToString(texts);
  EXPECT_TRUE(any_holds(texts, "Any role may take the queues' locks")) << testing::PrintToString(texts);
  auto member = open_postgres_client(fresh.uri("jobs", kTeamMemberA), 1, &status);
  ASSERT_NE(member, nullptr) << status.message;
  // The member has no rights beyond its place in vornd_posters, so a successful post shows that
  // the second start granted the group what it needs.
  EXPECT_EQ(member->post(job("echo member"), 0).result, PostResult::kPosted);
}

}  // namespace

}  // namespace vorn::queue
