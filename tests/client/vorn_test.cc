// The real build/vorn against a spool in a temporary directory.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/exit_codes.h"
#include "queue/spool/spool_layout.h"
#include "queue/spool/spool_queue.h"
#include "queue/spool/spool_recovery.h"
#include "support/posted_line.h"
#include "support/pty_session.h"
#include "support/scratch_directory.h"

namespace vorn::client {

using queue::ApiResult;
using queue::HistoryOutcome;
using queue::HistoryRecord;
using queue::JobRequest;
using queue::QueueNotice;
using queue::SpoolArea;
using queue::SpoolQueueService;
using queue::StopWatch;
using queue::kErrorQueueEmpty;
using queue::kJobRequestVersion;
using queue::kNoError;
using queue::keep_started_aside;
using queue::move_element;
using queue::queue_name_for_number;

namespace {

namespace fs = std::filesystem;

// Gives each test its own scratch directory with a work directory and a spool path in it, and runs
// the vorn program against them. GoogleTest builds a new fixture for each test, so short ids start
// again at 1 and no test sees another's requests. Tests look at the outcome from three sides: the
// program's exit code and output, the files in the waiting area, and a SpoolQueueService opened on
// the same spool, with which the test plays the server.
class VornTest : public ::testing::Test {
 protected:
  // Only the work directory is made. The spool is left for vorn to create, and
  // HelpAndVersionExitZero relies on its absence.
  VornTest() {
    spool_ = scratch_ + "/spool";
    work_ = scratch_ + "/work";
    fs::create_directory(work_);
  }

  // Runs vorn in the work directory with the scratch spool.
  ProgramResult vorn(const std::vector<std::string>& arguments, const std::string& spool = "") {
    // An empty spool argument stands for the fixture's own spool, so a test names one only to try
    // a different path.
    return run_program(vorn_launch(spool.empty() ? spool_ : spool, arguments, work_));
  }

  // The two zeros are fixed, so this fits one-digit queue numbers only: 3 gives job003.que, but 10
  // would give job0010.que.
  std::string queue_directory(unsigned number = 1) const {
    return spool_ + "/queues/job00" + std::to_string(number) + ".que";
  }
  // Returns the file names in the waiting area, which are the request ids. A queue that was never
  // created counts as empty instead of failing, so a test can ask after a refused first post. The
  // names are sorted because directory_iterator promises no order.
  std::vector<std::string> waiting(unsigned number = 1) const {
    std::vector<std::string> names;
    std::string directory = queue_directory(number) + "/waiting";
    if (!fs::exists(directory)) return names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay declared before scratch_, whose initializer reads its path: members are initialized
  // in the order of their declaration.
  ScratchDirectory scratch_directory_{"vorn-client"};
  std::string scratch_ = scratch_directory_.path().string();
  std::string spool_;
  std::string work_;
};

// Posts through the program, then reads the request back through the queue service and compares
// field by field what arrived.
TEST_F(VornTest, PostsWhatTheServerReads) {
  ProgramResult run = vorn({"QUEUE=3", "PRTY=7", "PRTYC=1", "LOG=job.log", "make", "-j4", "all"});
  ASSERT_EQ(run.exit_code, kExitDone) << run.err;
  std::vector<std::string> ids = waiting(3);
  ASSERT_EQ(ids.size(), 1u);
  // The queue's first request: its short id is 1.
  EXPECT_EQ(run.out, "posted 1 (" + ids[0] + ") to queue 3\n");
  EXPECT_NE(run.err.find("no server is serving queue 3: the request waits for one (start one with vornd QUEUE=3 "
                         "on a terminal, or systemctl --user start vornd@3)"),
            std::string::npos)
      << run.err;

  // From here the test is the server of queue 3: it opens the same spool and takes the request the
  // program left there.
  SpoolQueueService queue(spool_, StopWatch{});
  ASSERT_EQ(queue.DosCreateQueue(queue_name_for_number(3).c_str()), kNoError);
  JobRequest* element = nullptr;
  uint8_t priority = 0;
  ASSERT_EQ(queue.DosReadQueue(&element, &priority, false), kNoError);
  EXPECT_EQ(element->version, kJobRequestVersion);
  EXPECT_STREQ(element->command, "make -j4 all");
  EXPECT_EQ(std::string(element->directory), work_);
  // LOG=job.log was relative; it arrives joined to the directory vorn ran in, so the server need
  // not know where the client stood.
  EXPECT_EQ(std::string(element->log_file), work_ + "/job.log");
  int32_t priority_class = element->priority_class;  // packed: copied, never referenced
  EXPECT_EQ(priority_class, 1);
  EXPECT_EQ(priority, 7);
  EXPECT_EQ(queue.element_id(element), ids[0]);
  // Gives back the element but not the queue: `queue` has to live on to the end of the test, or
  // the next post would again warn that no server is there.
  EXPECT_EQ(queue.DosFreeMem(element), kNoError);

  // With the server there, no word about waiting for one.
  run = vorn({"QUEUE=3", "::NOP"});
  EXPECT_EQ(run.exit_code, kExitDone);
  EXPECT_EQ(run.err, "");
}

TEST_F(VornTest, RefusesWithAMessageAndPostsNothing) {
  // The empty list is vorn with no arguments at all. The 300-character command and directory must
  // be refused, not cut to fit.
  const std::vector<std::string> refused[] = {
      {},
      {"QUEUE=0", "make"},
      {"PRTY=abc", "make"},
      {"PRTYC=7", "make"},
      {"LIST", "now"},
      {"echo", std::string(300, 'x')},
      {"DIR=" + std::string(300, 'd'), "make"},
  };
  for (const auto& arguments : refused) {
    ProgramResult run = vorn(arguments);
    EXPECT_EQ(run.exit_code, kExitRefused) << arguments.size();
    EXPECT_EQ(run.out, "") << run.out;
    // rfind with start 0 can match at the very beginning only, so this is a test for the prefix
    // "vorn: ".
    EXPECT_EQ(run.err.rfind("vorn: ", 0), 0u) << run.err;
  }
  EXPECT_TRUE(waiting().empty());
}

// Each of these once posted a job named after the keyword, which then failed.
TEST_F(VornTest, AKeywordWithoutItsEqualsIsRefusedNotPosted) {
  const std::vector<std::string> refused[] = {
      {"CANCEL", "ff-0000000000000001-7295"}, {"status"}, {"OUTPUT", "ff-1-2"}, {"Follow", "ff-1-2"},
      {"REPOST", "ff-1-2"}, {"DISCARD", "ff-1-2"}, {"MOVE", "ff-1-2"}, {"PRTY", "3", "make"},
      {"QUEUE", "2", "LIST"}, {"JSON", "LIST"},
  };
  for (const auto& arguments : refused) {
    ProgramResult run = vorn(arguments);
    EXPECT_EQ(run.exit_code, kExitRefused) << arguments[0];
    EXPECT_EQ(run.out, "") << run.out;
    EXPECT_NE(run.err.find(": vorn "), std::string::npos) << run.err;  // the form to use
  }
  // The message hands back the user's own words in the right form, with the id joined to the
  // keyword.
  EXPECT_EQ(vorn({"CANCEL", "ff-0000000000000001-7295"}).err,
            "vorn: CANCEL takes its id after '=': vorn CANCEL=ff-0000000000000001-7295\n");
  EXPECT_TRUE(waiting().empty());
  // After "--" the same keyword is plain command text and gets posted. The count of 1 also shows
  // that the empty waiting area just above was not a matter of looking in the wrong place.
  EXPECT_EQ(vorn({"--", "CANCEL", "x"}).exit_code, kExitDone);
  EXPECT_EQ(waiting().size(), 1u);
}

TEST_F(VornTest, AnUnusableSpoolGivesItsOwnExitCode) {
  // This post creates the spool, so that there is a directory whose mode can be changed next.
  ASSERT_EQ(vorn({"make"}).exit_code, kExitDone);
  ASSERT_EQ(chmod(spool_.c_str(), 0777), 0);
  ProgramResult run = vorn({"make"});
  EXPECT_EQ(run.exit_code, kExitSpoolUnusable);
  EXPECT_NE(run.err.find("can be written by other users"), std::string::npos) << run.err;
  EXPECT_EQ(vorn({"LIST"}).exit_code, kExitSpoolUnusable);
  chmod(spool_.c_str(), 0700);

  // A spool path that is an ordinary file has to give the same exit code, with the path named in
  // the message.
  std::string not_a_directory = scratch_ + "/plain-file";
  std::ofstream(not_a_directory) << "x";
  run = vorn({"make"}, not_a_directory);
  EXPECT_EQ(run.exit_code, kExitSpoolUnusable);
  EXPECT_NE(run.err.find(not_a_directory), std::string::npos) << run.err;
  // Only the very first post counts: neither failed attempt left a request behind.
  EXPECT_EQ(waiting().size(), 1u);
}

TEST_F(VornTest, ListShowsDeliveryOrderAndWhatIsKeptAside) {
  vorn({"PRTY=1", "echo", "low"});
  vorn({"PRTY=9", "DIR=/srv", "echo", "high"});
  vorn({"echo", "last"});
  // The id is taken from the posted line, because four requests are waiting by now and the file
  // names do not tell which is which.
  std::string aside = parse_posted_line(vorn({"echo", "interrupted"}).out).id;
  std::string queue = queue_directory();
  // Walks the request by hand through the areas a server would move it through, waiting to taken
  // to started, and leaves it there as if the server had stopped in the middle of the job.
  // keep_started_aside then does what recovery does with such a request.
  ASSERT_TRUE(move_element(queue, aside, SpoolArea::kWaiting, SpoolArea::kTaken).ok());
  ASSERT_TRUE(move_element(queue, aside, SpoolArea::kTaken, SpoolArea::kStarted).ok());
  std::vector<QueueNotice> notices;
  ASSERT_TRUE(keep_started_aside(queue, &notices).ok());

  ProgramResult run = vorn({"list"});
  ASSERT_EQ(run.exit_code, kExitDone) << run.err;
  // Offsets into the output stand for the order of the lines. PRTY=9 must come before PRTY=1
  // though it was posted later, and the request without a PRTY after both.
  std::size_t high = run.out.find("echo high");
  std::size_t low = run.out.find("echo low");
  std::size_t last = run.out.find("echo last");
  std::size_t kept = run.out.find("Interrupted, kept aside");
  EXPECT_NE(run.out.find("Queue 1: no server is serving it"), std::string::npos) << run.out;
  // A text that is not found gives npos, the largest offset, and could pass as "later". The chain
  // still catches that: a missing `low` fails against `last`, and a missing `kept` makes the
  // searches that start from it fail.
  ASSERT_NE(high, std::string::npos) << run.out;
  EXPECT_LT(high, low) << run.out;
  EXPECT_LT(low, last) << run.out;
  EXPECT_LT(last, kept) << run.out;
  EXPECT_NE(run.out.find("echo interrupted", kept), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("its server stopped while it ran", kept), std::string::npos) << run.out;
  // The commands line up after a directory column as wide as its widest entry.
  const std::size_t line_start = run.out.rfind('\n', high) + 1;
  // One past the preceding newline is the start of the line. On the first line rfind gives npos,
  // and adding 1 wraps to 0, which is right too.
  const std::size_t low_start = run.out.rfind('\n', low) + 1;
  const std::size_t header = run.out.rfind('\n', run.out.find("# ID ")) + 1;
  EXPECT_EQ(run.out.find("/srv ", line_start) - line_start,
            run.out.find("DIRECTORY", header) - header)
      << run.out;
  // One row has the short /srv and the other the long work directory, so equal offsets show that
  // the column was padded to the longer entry.
  EXPECT_EQ(high - line_start, low - low_start) << run.out;
}

// Any name can turn up in the waiting area; a long one must not push the
// columns after it off its line.
TEST_F(VornTest, ListShowsEveryColumnOfAnEntryWithALongName) {
  vorn({"COUNT"});  // makes the queue's directories
  const std::string name(120, 'x');
  // The temporary stream closes at the end of the statement, so the text is on disk before vorn
  // lists the queue.
  std::ofstream(queue_directory() + "/waiting/" + name) << "not a request";

  ProgramResult run = vorn({"list"});
  ASSERT_EQ(run.exit_code, kExitDone) << run.err;
  // The file holds no readable request that could name a poster, so the expected user is the owner
  // of the file, the one running the test.
  std::string user = getpwuid(geteuid())->pw_name;
  // The user column is at least 8 wide and grows with a longer name: "ann" gets five spaces, a
  // ten-letter name none.
  user.resize(std::max<std::size_t>(user.size(), 8), ' ');
  // The name appears in full, all 120 characters, with the other columns behind it on the same
  // line. What cannot be read shows as -1, or as "-" padded to 19 characters.
  const std::string line =
      name + "    -1    -1  " + std::string("-") + std::string(18, ' ') + "  " + user + "  (unreadable)\n";
  EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
}

TEST_F(VornTest, ADirectoryThatIsNotThereIsPostedWithAWarning) {
  ProgramResult missing = vorn({"DIR=" + scratch_ + "/made-later", "make"});
  EXPECT_EQ(missing.exit_code, kExitDone);
  EXPECT_NE(missing.err.find("vorn: warning: " + scratch_ + "/made-later is not a directory now"),
            std::string::npos)
      << missing.err;
  ProgramResult log_missing = vorn({"LOG=" + scratch_ + "/logs-later/job.log", "make"});
  EXPECT_EQ(log_missing.exit_code, kExitDone);
  EXPECT_NE(log_missing.err.find("vorn: warning: the job log's directory " + scratch_ + "/logs-later is not there now"),
            std::string::npos)
      << log_missing.err;
  // The log file itself does not exist here either. Its directory does, and that is enough for no
  // warning.
  ProgramResult present = vorn({"LOG=" + scratch_ + "/job.log", "make"});
  EXPECT_EQ(present.err.find("warning"), std::string::npos) << present.err;
  // All three posts are in the queue: a warning does not hold a request back.
  EXPECT_EQ(waiting().size(), 3u);
}

TEST_F(VornTest, ACommandUnknownHereIsPostedWithAWarningAndATypoIsRefused) {
  ProgramResult unknown = vorn({"mkae", "all"});
  EXPECT_EQ(unknown.exit_code, kExitDone);
  EXPECT_NE(unknown.err.find("vorn: warning: mkae is neither a shell builtin nor a command on this PATH"),
            std::string::npos)
      << unknown.err;
  // A near miss of a keyword is refused, unlike the unknown mkae, which might still exist where
  // the job runs.
  ProgramResult typo = vorn({"HISTROY"});
  EXPECT_EQ(typo.exit_code, kExitRefused);
  EXPECT_NE(typo.err.find("did you mean HISTORY?"), std::string::npos) << typo.err;
  ProgramResult literal = vorn({"--", "HISTROY"});
  EXPECT_EQ(literal.exit_code, kExitDone) << literal.err;
  // The two are mkae and the HISTROY given after "--", which skips the check for typos.
  EXPECT_EQ(waiting().size(), 2u);
}

TEST_F(VornTest, WhereNamesTheStoreBothProgramsUse) {
  ProgramResult where = vorn({"QUEUE=7", "WHERE"});
  // No request has been posted in this test, so WHERE has to answer without the queue having been
  // used.
  EXPECT_EQ(where.exit_code, kExitDone) << where.err;
  EXPECT_EQ(where.out, "queue 7: the spool " + spool_ + "\n");
}

TEST_F(VornTest, CancelRemovesAWaitingRequestOnce) {
  vorn({"echo", "cancel", "me"});
  // at() throws when the post has failed, which ends the test here instead of reading past an
  // empty vector.
  std::string id = waiting().at(0);
  ProgramResult run = vorn({"CANCEL=" + id});
  EXPECT_EQ(run.exit_code, kExitDone) << run.err;
  EXPECT_EQ(run.out, "cancelled " + id + " in queue 1\n");
  EXPECT_TRUE(waiting().empty());

  // Cancelling again must say that the request has finished, not that the id is unknown. The
  // keyword works in lower case as well.
  run = vorn({"cancel=" + id});
  EXPECT_EQ(run.exit_code, kExitRefused);
  EXPECT_NE(run.err.find(id + " has finished already"), std::string::npos) << run.err;

  vorn({"echo", "taken"});
  id = waiting().at(0);
  SpoolQueueService queue(spool_, StopWatch{});
  ASSERT_EQ(queue.DosCreateQueue(queue_name_for_number(1).c_str()), kNoError);
  JobRequest* element = nullptr;
  uint8_t priority = 0;
  // Reading takes the request out of the waiting area, so from here on vorn can no longer just
  // remove it.
  ASSERT_EQ(queue.DosReadQueue(&element, &priority, false), kNoError);
  // Taken: its end is asked of the server, which frees it as it would.
  run = vorn({"CANCEL=" + id});
  EXPECT_EQ(run.exit_code, kExitDone) << run.err;
  EXPECT_EQ(run.out.rfind("ending " + id + " in queue 1: ", 0), 0u) << run.out;
  // The program's wish has reached the server's side: the service that holds the element sees that
  // its end was asked for.
  EXPECT_TRUE(queue.end_requested(element));
  HistoryRecord record;
  // No real server is running, so the test does that part itself: it records the cancelled
  // outcome, then frees the element.
  record.id = id;
  record.outcome = HistoryOutcome::kCancelled;
  ASSERT_EQ(queue.record_history(record), kNoError);
  ASSERT_EQ(queue.DosFreeMem(element), kNoError);
  // Once the element is freed, its end request must be gone from the cancel directory as well.
  EXPECT_TRUE(fs::is_empty(queue_directory() + "/cancel"));
  run = vorn({"CANCEL=" + id});
  EXPECT_EQ(run.exit_code, kExitRefused);
  EXPECT_NE(run.err.find(id + " has finished already"), std::string::npos) << run.err;
}

// A short id or `last` that names no request is refused before any action
// looks at it, and so is a dependency that names none: nothing is posted.
TEST_F(VornTest, AnIdThatNamesNoRequestIsRefusedSayingSo) {
  // `last` is accepted in capitals too, and STATUS=7 tries a short id. With AFTER there is a
  // command to post, so the message has to add that nothing was posted.
  struct {
    std::vector<std::string> arguments;
    std::string says;
  } cases[] = {
      {{"CANCEL=last"}, "vorn: queue 1: you have posted no request to this queue that it still knows of\n"},
      {{"DISCARD=LAST"}, "vorn: queue 1: you have posted no request to this queue that it still knows of\n"},
      {{"STATUS=7"}, "vorn: queue 1: no request 7 is in this queue or its history\n"},
      {{"AFTER=last", "echo", "never"},
       "vorn: queue 1: nothing posted: you have posted no request to this queue that it still knows of\n"},
      {{"AFTER=ff-0000000000000001-1", "echo", "never"},
       "vorn: queue 1: nothing posted: no request ff-0000000000000001-1 waits, runs or is kept aside, and the "
       "history holds no record of it\n"},
  };
  for (const auto& c : cases) {
    const ProgramResult run = vorn(c.arguments);
    EXPECT_EQ(run.exit_code, kExitRefused) << c.says;
    // Compares the whole of stderr, so a second message or a warning would fail the test.
    EXPECT_EQ(run.err, c.says);
  }
  EXPECT_TRUE(waiting().empty());
}

TEST_F(VornTest, MoveGivesAWaitingRequestAnotherPriorityInPlace) {
  // Holds the ids in the order of posting, with priorities 0, 0 and 5. The second one is moved to
  // 5 below, which should give the order ids[1], ids[2], ids[0].
  std::vector<std::string> ids;
  for (const char* priority : {"PRTY=0", "PRTY=0", "PRTY=5"}) {
    const ProgramResult posted = vorn({priority, "echo", priority});
    ASSERT_EQ(posted.exit_code, kExitDone) << posted.err;
    ids.push_back(parse_posted_line(posted.out).id);
  }
  ProgramResult run = vorn({"prty=5", "move=" + ids[1]});
  EXPECT_EQ(run.exit_code, kExitDone) << run.err;
  EXPECT_EQ(run.out, "moved " + ids[1] + " in queue 1 to priority 5\n");
  const std::string listed = vorn({"LIST", "JSON"}).out;
  // The request keeps its id and its short number 2; only the priority differs after the move.
  const std::size_t moved = listed.find("{\"id\":\"" + ids[1] + "\",\"number\":2,\"state\":\"waiting\",\"priority\":5,");
  ASSERT_NE(moved, std::string::npos) << listed;
  // At equal priority the moved request goes ahead of ids[2], because it was posted earlier: a
  // move does not send it to the back of its new priority.
  EXPECT_LT(moved, listed.find(ids[2])) << listed;
  EXPECT_LT(listed.find(ids[2]), listed.find(ids[0])) << listed;

  struct {
    std::vector<std::string> arguments;
    const char* says;
  } refused[] = {
      {{"MOVE=" + ids[1]}, "MOVE= needs the new priority before it: vorn PRTY=n MOVE=id"},
      {{"PRTY=16", "MOVE=" + ids[1]}, "PRTY must be from 0 to 15"},
      {{"PRTY=3", "MOVE=ff-0000000000000001-1"}, "no request ff-0000000000000001-1 waits in queue 1"},
      {{"PRTY=3", "MOVE=" + ids[1], "now"}, "MOVE takes one id and nothing else after it"},
  };
  for (const auto& r : refused) {
    run = vorn(r.arguments);
    EXPECT_EQ(run.exit_code, kExitRefused) << r.says;
    EXPECT_NE(run.err.find(r.says), std::string::npos) << run.err;
  }

  SpoolQueueService queue(spool_, StopWatch{});
  ASSERT_EQ(queue.DosCreateQueue(queue_name_for_number(1).c_str()), kNoError);
  JobRequest* element = nullptr;
  uint8_t priority = 0;
  ASSERT_EQ(queue.DosReadQueue(&element, &priority, false), kNoError);
  // The server is handed the moved request first, so the service agrees with the order LIST gave.
  // Now that it is taken, another move has to be refused.
  EXPECT_EQ(queue.element_id(element), ids[1]);
  run = vorn({"PRTY=1", "MOVE=" + ids[1]});
  EXPECT_EQ(run.exit_code, kExitRefused);
  EXPECT_NE(run.err.find(ids[1] + " is already taken by the server: its priority can no longer change"),
            std::string::npos)
      << run.err;
  queue.DosFreeMem(element);
}

// Eight processes post twelve requests each, 96 in all, at priorities 0 to 3 with two clients on
// each. Every command carries its client and round number, so no two are alike and a lost or
// doubled request can be told.
TEST_F(VornTest, ClientsPostingAtOnceLoseAndDuplicateNothing) {
  constexpr int kClients = 8;
  constexpr int kEach = 12;
  std::vector<pid_t> clients;
  for (int c = 0; c < kClients; ++c) {
    pid_t child = fork();
    if (child == 0) {
      for (int i = 0; i < kEach; ++i) {
        if (vorn({"PRTY=" + std::to_string(c % 4), "echo", std::to_string(c), std::to_string(i)}).exit_code != 0) {
          // _exit, not exit or return: the child is a copy of the test process and must not run
          // its destructors or go on with the remaining tests.
          _exit(1);
        }
      }
      _exit(0);
    }
    clients.push_back(child);
  }
  // Waits for the clients to end before the queue is read, since a post arriving during the
  // reading could break the falling order of priorities checked below.
  for (pid_t child : clients) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  SpoolQueueService queue(spool_, StopWatch{});
  ASSERT_EQ(queue.DosCreateQueue(queue_name_for_number(1).c_str()), kNoError);
  std::set<std::string> commands;
  // Starts at 15, the highest priority, so the first element passes whatever it has.
  int last_priority = 15;
  for (;;) {
    JobRequest* element = nullptr;
    uint8_t priority = 0;
    // With false as the last argument an empty queue is reported as kErrorQueueEmpty, which is how
    // the loop ends.
    ApiResult result = queue.DosReadQueue(&element, &priority, false);
    if (result == kErrorQueueEmpty) break;
    ASSERT_EQ(result, kNoError);
    EXPECT_LE(priority, last_priority);
    last_priority = priority;
    // insert reports false for a command already in the set, which would be a duplicate. The set
    // keeps its own copy of the text, so the element can be freed right after.
    EXPECT_TRUE(commands.insert(element->command).second) << element->command;
    queue.DosFreeMem(element);
  }
  // Duplicates are ruled out above, so a count below 96 means that a request was lost.
  EXPECT_EQ(commands.size(), static_cast<std::size_t>(kClients * kEach));
}

TEST_F(VornTest, HelpAndVersionExitZero) {
  ProgramResult help = vorn({"/?"});
  EXPECT_EQ(help.exit_code, kExitDone);
  EXPECT_NE(help.out.find("vorn [QUEUE=queue#] LIST"), std::string::npos) << help.out;
  ProgramResult version = vorn({"-v"});
  EXPECT_EQ(version.exit_code, kExitDone);
  EXPECT_EQ(version.out, "vorn Version 1.10\n");
  EXPECT_FALSE(fs::exists(spool_)) << "help and version touch no spool";
}

}  // namespace

namespace {

// Counts matches that overlap too, since the search goes on one character after each hit: "aa" is
// found twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A wait for what is in line on a held queue would look hung: each says so
// once, and ends as it would have once the request has gone.
TEST_F(VornTest, WaitsOnAHeldQueueSayOnceThatItIsHeld) {
  const std::string held = "the queue is held: no job starts until vorn RELEASE";
  // The first two forms wait for one request and get its id appended; the bare WAIT waits for the
  // queue and takes none.
  for (const std::string keyword : {"WAIT=", "FOLLOW=", "WAIT"}) {
    const std::string id = posted_id(vorn({"true"}));
    ASSERT_EQ(vorn({"HOLD"}).exit_code, kExitDone);
    PtySession waiter(vorn_launch(spool_, {keyword == "WAIT" ? keyword : keyword + id}, work_));
    // The cancel must not come before this text: with the request gone too early, the waiter could
    // end without having said that the queue is held.
    ASSERT_TRUE(waiter.wait_for(held)) << keyword << ": " << waiter.output();
    ASSERT_EQ(vorn({"CANCEL=" + id}).exit_code, kExitDone);
    // A cancelled job has no exit status to pass on, so waiting for it by id gives kExitNoStatus,
    // while the bare WAIT got what it waited for.
    EXPECT_EQ(waiter.wait_exit(), keyword == "WAIT" ? kExitDone : kExitNoStatus) << keyword;
    // Counted after the waiter's exit, when a repeated message would already be in the output.
    EXPECT_EQ(occurrences(waiter.output(), held), 1u) << keyword << ": " << waiter.output();
    // Undoes the hold for the next round, and for the check after the loop, which needs a queue
    // that is not held.
    ASSERT_EQ(vorn({"RELEASE"}).exit_code, kExitDone);
  }
  // Released, nothing is said.
  const std::string id = posted_id(vorn({"true"}));
  PtySession waiter(vorn_launch(spool_, {"WAIT=" + id}, work_));
  // This message shows that the waiter has looked at the queue. Without waiting for it, the count
  // of 0 below could come from a waiter that had not got that far.
  ASSERT_TRUE(waiter.wait_for("no server serves this queue now")) << waiter.output();
  ASSERT_EQ(vorn({"CANCEL=" + id}).exit_code, kExitDone);
  EXPECT_EQ(waiter.wait_exit(), kExitNoStatus);
  EXPECT_EQ(occurrences(waiter.output(), held), 0u) << waiter.output();
}

}  // namespace

namespace {

// A job may exit 1 too: vorn's own refusal says whose status it is.
TEST_F(VornTest, WaitsOwnExitStatusSaysItIsNotTheJobs) {
  ASSERT_EQ(vorn({"true"}).exit_code, kExitDone);  // the queue exists
  for (const char* keyword : {"WAIT=", "FOLLOW="}) {
    // The id was never posted, so the refusal is vorn's own and no job's status can be involved.
    const ProgramResult run = vorn({std::string(keyword) + "ff-0000000000000001-1"});
    EXPECT_EQ(run.exit_code, kExitRefused) << keyword;
    // The text spells out the number, so this literal and the value of kExitRefused have to change
    // together.
    EXPECT_NE(run.err.find("(exit status 1 is vorn's own, not the job's)"), std::string::npos) << run.err;
  }
}

}  // namespace

}  // namespace vorn::client
