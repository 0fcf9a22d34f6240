// The real vornd on a pseudo-terminal, fed by the real vorn.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/date_format.h"
#include "queue/queue_name.h"
#include "queue/spool/spool_queue.h"
#include "support/followed_job.h"
#include "support/posted_line.h"
#include "support/pty_session.h"
#include "support/scratch_directory.h"
#include "support/test_users.h"
#include "support/service_calls.h"

namespace vorn {

using lib::CalendarTime;
using lib::format_log_time;
using queue::JobRequest;
using queue::SpoolQueueService;
using queue::RequestHandle;
using queue::StopWatch;
using queue::TakeOutcome;
using queue::opened;
using queue::took;
using queue::kNoError;
using queue::queue_name_for_number;

namespace {

namespace fs = std::filesystem;

// PC attributes as the console draws them in ANSI colours.
const std::string kBannerColour = "\x1b[0;96;44m";
const std::string kRequestColour = "\x1b[0;97;42m";
const std::string kErrorColour = "\x1b[0;93;41m";
const std::string kNormalColour = "\x1b[0;37;40m";
const std::string kClearScreen = "\x1b[H\x1b[2J";

std::string bar(const std::string& text) {
  std::string line = text.substr(0, 79);
  line.resize(79, ' ');
  return line;
}

std::string banner(const std::string& title) {
  const std::string notice = "(C) 1993 Harrowvane Software";
  std::string line = title + " ";
  line.resize(79 - notice.size(), ' ');
  return line + notice;
}

// A shown line as it reaches the terminal, whose output processing turns
// each "\n" into "\r\n".
std::string shown(const std::string& colour, const std::string& text) {
  return colour + bar(text) + kNormalColour + "\r\n\r";
}

// The status banner of a server on queue 1 at its default class, whole.
const std::string kStatusBanner = shown(kBannerColour, banner("Harrowvane #1 R  Ver. 1.10"));

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// A log's line texts, each line's time prefix checked against today's clock.
std::vector<std::string> log_texts(const fs::path& file) {
  const CalendarTime now = static_cast<CalendarTime>(std::time(nullptr));
  const std::string stamp_now = format_log_time(now);
  const std::string stamp_before = format_log_time(now - 60);
  std::istringstream in(read_file(file));
  std::vector<std::string> texts;
  for (std::string line; std::getline(in, line);) {
    const std::string stamp = line.substr(0, stamp_now.size());
    EXPECT_TRUE(stamp == stamp_now || stamp == stamp_before) << line << " (now " << stamp_now << ")";
    texts.push_back(line.size() > stamp_now.size() ? line.substr(stamp_now.size() + 1) : "");
  }
  return texts;
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class ServerEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    spool_ = dir_ / "spool";
    home_ = dir_ / "home";
    work_ = dir_ / "work";
    server_log_ = dir_ / "server.log";
    job_log_ = dir_ / "job.log";
    fs::create_directories(home_);
    fs::create_directories(work_);
  }
  void TearDown() override { servers_.clear(); }

  ChildLaunch server_launch(std::vector<std::string> arguments) const {
    ChildLaunch launch;
    launch.arguments = {VORND_PATH};
    launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
    launch.environment = {{"TERM", "xterm"},
                        {"NO_COLOR", std::nullopt},
                        {"LC_ALL", "C.UTF-8"},
                        {"VORND_SPOOL", spool_.string()}};
    launch.environment.insert(server_environment_.begin(), server_environment_.end());
    launch.directory = home_.string();
    launch.user = user_;
    launch.group = group_;
    return launch;
  }

  // Starts a server with LOG= naming the server log and waits until it is
  // serving (a NOP posted beforehand has been handled).
  // banner: the status banner the server shows for its arguments.
  PtySession& start_server(std::vector<std::string> arguments = {},
                           const std::string& banner = kStatusBanner) {
    arguments.insert(arguments.begin(), "LOG=" + server_log_.string());
    post({"::NOP"});
    servers_.push_back(std::make_unique<PtySession>(server_launch(arguments)));
    PtySession& server = *servers_.back();
    EXPECT_TRUE(server.wait_for("Special cmd: \"::NOP\"")) << server.output();
    EXPECT_TRUE(server.wait_for(banner)) << server.output();  // the banner after it
    return server;
  }

  ProgramResult vorn(std::vector<std::string> arguments, std::chrono::seconds patience = kPatience) const {
    ChildLaunch launch = vorn_launch(spool_.string(), arguments, work_.string());
    launch.user = user_;
    launch.group = group_;
    return run_program(launch, patience);
  }

  void post(std::vector<std::string> arguments) const {
    const ProgramResult result = vorn(arguments);
    EXPECT_EQ(result.exit_code, 0) << arguments.back() << "\n" << result.out << result.err;
  }

  fs::path waiting_area() const { return spool_ / "queues" / "job001.que" / "waiting"; }

  std::size_t waiting_count() const {
    std::error_code error;
    fs::directory_iterator entries(waiting_area(), error);
    if (error) return 0;
    return static_cast<std::size_t>(std::distance(entries, fs::directory_iterator()));
  }

  // A command line that waits for a file the test creates; its output names
  // it without repeating the command's own text as the CMD line shows it.
  std::string job_waiting_for(const std::string& name) const {
    const std::string go = (dir_ / name).string();
    return "echo \"" + name + "\"-started; while [ ! -e '" + go + "' ]; do sleep 0.02; done; echo \"" +
           name + "\"-ended";
  }
  void release(const std::string& name) const { std::ofstream(dir_ / name) << "go\n"; }

  ScratchDirectory scratch_{"vornd_e2e"};
  fs::path dir_, spool_, home_, work_, server_log_, job_log_;
  std::map<std::string, std::optional<std::string>> server_environment_;
  std::optional<uid_t> user_;
  std::optional<gid_t> group_;
  std::vector<std::unique_ptr<PtySession>> servers_;
};

TEST_F(ServerEndToEnd, HelpShowsTheBannerAndTheSyntaxTextByteForByte) {
  const std::string help =
      "Syntax: \r\n\r\r\n\rVORND [CLS] [CKB] [QUEUE=queue#] [PRTYC=prty class] [LOG=logfile] \r\n\r\r\n\r"
      "CLS   clears the screen after each job\r\n\r\r\n\r"
      "CKB   clears the keyboard buffer before each job\r\n\r\r\n\r"
      "QUEUE sets the number of the queue. Value: 1-255. Default: 1\r\n\r"
      "      Allows several queues to run at the same time\r\n\r\r\n\r"
      "PRTYC sets the default priority class [1-4]. Default=2 (Normal priority)\r\n\r"
      "      Don't use this parameter if you don't know what priority class is!\r\n\r\r\n\r"
      "LOG   I guess you understand what this does? \u263A\r\n\r\r\n\r"
      "Note: All parameters are optional.\r\n\r\r\n\r";
  const std::string title = banner("Harrowvane  Ver. 1.10");
  struct {
    bool colour;
    std::string expected;
  } cases[] = {
      {true, kBannerColour + title + kNormalColour + "\r\n\r" + help + "\x1b[0m"},
      {false, title + "\r\n\r" + help},
  };
  for (const auto& c : cases) {
    ChildLaunch launch = server_launch({"/?"});
    if (!c.colour) launch.environment["NO_COLOR"] = "1";
    PtySession server(launch);
    EXPECT_EQ(server.wait_exit(), 0);
    EXPECT_EQ(server.output(), c.expected) << "colour " << c.colour;
  }
}

TEST_F(ServerEndToEnd, VersionTextAndExitCode) {
  PtySession server(server_launch({"/v"}));
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_NE(server.output().find("\r\n\rVersion 1.10 Compiled Oct 14 1993 00:04:51\r\n\r"),
            std::string::npos)
      << server.output();
}

TEST_F(ServerEndToEnd, JobRunsInItsDirectoryAndClassAndBothLogsRecordIt) {
  PtySession& server = start_server({"QUEUE=1"});
  EXPECT_NE(server.output().find(kClearScreen + kStatusBanner),
            std::string::npos);

  const std::string command = "echo \"IN[$(pwd)]\"; chrt -p $$";
  post({"PRTY=7", "PRTYC=1", "DIR=" + work_.string(), "LOG=" + job_log_.string(), command});
  ASSERT_TRUE(server.wait_for("CPU PRIORITY: IDLE")) << server.output();
  EXPECT_TRUE(server.wait_for(shown(kRequestColour, "CMD:  \"" + command + "\"")));
  EXPECT_TRUE(server.wait_for(shown(kRequestColour, "DIR:  \"" + work_.string() + "\"")));
  EXPECT_TRUE(server.wait_for("IN[" + work_.string() + "]"));
  EXPECT_TRUE(server.wait_for("current scheduling policy: SCHED_IDLE"));
  ASSERT_TRUE(server.wait_for(kStatusBanner)) << server.rest();

  // A class-0 job after it runs at the server's default again.
  post({command});
  ASSERT_TRUE(server.wait_for("IN[" + work_.string() + "]")) << server.rest();
  EXPECT_TRUE(server.wait_for("current scheduling policy: SCHED_OTHER"));
  ASSERT_TRUE(server.wait_for(kStatusBanner));

  const std::string start_line = "QP:07 PC:I C:\"" + command + "\" D:\"" + work_.string() + "\" ";
  const std::vector<std::string> job_log = log_texts(job_log_);
  ASSERT_EQ(job_log.size(), 2u);
  EXPECT_EQ(job_log[0], start_line);
  EXPECT_TRUE(job_log[1] == "DONE in 0 seconds" || job_log[1] == "DONE in 1 seconds") << job_log[1];
  const std::vector<std::string> server_log = log_texts(server_log_);
  EXPECT_TRUE(contains(server_log, start_line));
  EXPECT_TRUE(contains(server_log, "QP:00 PC:D C:\"" + command + "\" D:\"" + work_.string() + "\" "));
  EXPECT_TRUE(contains(server_log, "P:00 Special cmd: \"NOP\" "));
}

// A job that did not exit with 0 says how it ended, in both logs and in red
// on the console; one that did keeps the system's line as it was.
TEST_F(ServerEndToEnd, AFailedJobReadsAsFailed) {
  PtySession& server = start_server();
  post({"LOG=" + job_log_.string(), "exit 3"});
  post({"LOG=" + job_log_.string(), "kill -TERM $$"});
  post({"LOG=" + job_log_.string(), "true"});
  ASSERT_TRUE(server.wait_for(shown(kRequestColour, "CMD:  \"true\""))) << server.output();
  ASSERT_TRUE(server.wait_for(kStatusBanner)) << server.rest();
  std::vector<std::string> ends;
  for (const std::string& line : log_texts(job_log_)) {
    if (line.rfind("DONE in ", 0) == 0) ends.push_back(line.substr(line.find(" seconds")));
  }
  EXPECT_EQ(ends, (std::vector<std::string>{" seconds, exit 3", " seconds, signal 15", " seconds"}));
  std::size_t done_lines = 0;
  for (const std::string& line : log_texts(server_log_)) done_lines += line.rfind("DONE in ", 0) == 0;
  EXPECT_EQ(done_lines, 3u);
  EXPECT_TRUE(contains(log_texts(server_log_), "DONE in 0 seconds, exit 3") ||
              contains(log_texts(server_log_), "DONE in 1 seconds, exit 3"));
  const std::string& shown_text = server.output();
  for (const std::string end : {", exit 3", ", signal 15"}) {
    const bool red = shown_text.find(shown(kErrorColour, "DONE in 0 seconds" + end)) != std::string::npos ||
                     shown_text.find(shown(kErrorColour, "DONE in 1 seconds" + end)) != std::string::npos;
    EXPECT_TRUE(red) << end << "\n" << shown_text;
  }
  EXPECT_EQ(count_of(shown_text, kErrorColour + "DONE in "), 2u) << shown_text;
}

// The end hook runs after each job as the server's user, told the job's id,
// end and status; one that fails is shown and logged, and the queue goes on.
TEST_F(ServerEndToEnd, TheEndHookIsToldHowEachJobEnded) {
  const fs::path told = dir_ / "told";
  PtySession& server = start_server(
      {"ONEND=echo \"$VORN_JOB_ID $VORN_JOB_OUTCOME $VORN_JOB_STATUS $(id -u)\" >> " + told.string() +
       "; [ \"$VORN_JOB_STATUS\" = 0 ]"});
  const std::string failed = posted_id(vorn({"exit 3"}));
  const std::string passed = posted_id(vorn({"echo \"second\"-ran"}));
  ASSERT_TRUE(server.wait_for("second-ran")) << server.output();
  ASSERT_TRUE(server.wait_for(kStatusBanner)) << server.rest();
  const std::string uid = std::to_string(getuid());
  EXPECT_EQ(read_file(told), failed + " exited 3 " + uid + "\n" + passed + " exited 0 " + uid + "\n");
  const std::string text = "ONEND command for " + failed + " failed: exit 1";
  EXPECT_NE(server.output().find(kErrorColour + text.substr(0, 79)), std::string::npos) << server.output();
  EXPECT_TRUE(contains(log_texts(server_log_), text));
  EXPECT_EQ(count_of(server.output(), "ONEND command for"), 1u) << server.output();
}

TEST_F(ServerEndToEnd, JobWhoseDirectoryCannotBeEnteredIsNotRun) {
  const fs::path gone = dir_ / "gone";
  fs::create_directories(gone);
  post({"DIR=" + gone.string(), "echo \"IN[$(pwd)]\""});
  fs::remove(gone);
  PtySession& server = start_server();
  EXPECT_NE(server.output().find(shown(kErrorColour, "ChDir error")), std::string::npos)
      << server.output();
  EXPECT_EQ(server.output().find("IN[/"), std::string::npos) << server.output();
  EXPECT_TRUE(contains(log_texts(server_log_), "ChDir error"));
  EXPECT_TRUE(contains(log_texts(server_log_), "NOT RUN: its directory cannot be entered (code 3)"));
  const ProgramResult history = vorn({"HISTORY", "JSON"});
  EXPECT_NE(history.out.find("\"outcome\":\"no_directory\""), std::string::npos) << history.out;
}

TEST_F(ServerEndToEnd, DriveLettersMapThroughTheEnvironment) {
  const fs::path drive = dir_ / "drive-d";
  fs::create_directories(drive / "DATA");
  server_environment_["VORND_DRIVE_D"] = drive.string();
  post({"DIR=D:\\DATA", "echo \"IN[$(pwd)]\""});
  post({"DIR=d:", "echo \"IN[$(pwd)]\""});
  post({"DIR=Q:\\DATA", "echo \"IN[$(pwd)]\""});  // no such drive
  // The server handles all three before the NOP that start_server waits for.
  const std::string& output = start_server().output();
  std::size_t at = 0;
  for (const std::string& text : {"IN[" + (drive / "DATA").string() + "]", "IN[" + drive.string() + "]",
                                  shown(kErrorColour, "ChDir error")}) {
    at = output.find(text, at);
    ASSERT_NE(at, std::string::npos) << text << "\n" << output;
  }
  EXPECT_EQ(output.find("IN[" + home_.string() + "]"), std::string::npos) << output;
}

// A posted carriage return must not overwrite the bar it is announced in,
// nor a line feed forge a log line; the user's UTF-8 reads as written.
TEST_F(ServerEndToEnd, PostedTextCannotDrawOnTheConsoleOrForgeALogLine) {
  const fs::path dark = work_ / "M\xC3\xB8rk";
  fs::create_directories(dark);
  post({"DIR=" + dark.string(), "echo caf\xC3\xA9"});
  post({"echo x\rCMD:  \"echo harmless\"\necho y"});
  PtySession& server = start_server();
  const std::string& screen = server.output();
  EXPECT_NE(screen.find("CMD:  \"echo caf\xC3\xA9\""), std::string::npos) << screen;
  EXPECT_NE(screen.find("M\xC3\xB8rk\""), std::string::npos) << screen;
  EXPECT_NE(screen.find("CMD:  \"echo x\xE2\x99\xAA" "CMD:  \"echo harmless\"\xE2\x97\x99" "echo y\""),
            std::string::npos)
      << screen;
  const std::vector<std::string> log = log_texts(server_log_);
  EXPECT_TRUE(contains(log, "QP:00 PC:D C:\"echo x\\x0dCMD:  \"echo harmless\"\\x0aecho y\" D:\"" +
                                work_.string() + "\" "))
      << read_file(server_log_);
}

TEST_F(ServerEndToEnd, AJobKnowsItsQueueAndItsId) {
  const ProgramResult posted = vorn({"echo \"QUEUE[$VORN_QUEUE] ID[$VORN_JOB_ID]\""});
  const std::string id = parse_posted_line(posted.out).id;
  PtySession& server = start_server();
  EXPECT_NE(server.output().find("QUEUE[1] ID[" + id + "]"), std::string::npos) << server.output();
}

TEST_F(ServerEndToEnd, UnknownSpecialCommandDrawsTheRedLine) {
  PtySession& server = start_server();
  post({"::HALT"});
  EXPECT_TRUE(server.wait_for(shown(kRequestColour, "Special cmd: \"::HALT\"") +
                              shown(kErrorColour, "Unknown special command")))
      << server.rest();
  EXPECT_TRUE(server.wait_for(kStatusBanner));
  EXPECT_TRUE(contains(log_texts(server_log_), "P:00 Special cmd: \"HALT\" "));
}

TEST_F(ServerEndToEnd, StopLeavesTheRequestsBehindItForTheNextServer) {
  PtySession& first = start_server();
  // Posted while the first server is busy, so all three wait together.
  post({job_waiting_for("busy")});
  ASSERT_TRUE(first.wait_for("busy-started"));
  post({"PRTY=1", "touch '" + (dir_ / "ran1").string() + "'"});
  post({"PRTY=1", "touch '" + (dir_ / "ran2").string() + "'"});
  post({"PRTY=9", "::STOP"});
  release("busy");
  EXPECT_EQ(first.wait_exit(), 0) << first.rest();
  EXPECT_FALSE(fs::exists(dir_ / "ran1"));
  EXPECT_FALSE(fs::exists(dir_ / "ran2"));
  EXPECT_EQ(waiting_count(), 2u);
  const ProgramResult list = vorn({"LIST"});
  EXPECT_NE(list.out.find("ran1"), std::string::npos) << list.out << list.err;
  EXPECT_NE(list.out.find("ran2"), std::string::npos) << list.out;
  EXPECT_TRUE(contains(log_texts(server_log_), "STOP command received"));

  PtySession& second = start_server();
  EXPECT_NE(second.output().find("CMD:  \"touch '" + (dir_ / "ran1").string()), std::string::npos)
      << second.output();
  EXPECT_TRUE(fs::exists(dir_ / "ran1"));
  EXPECT_TRUE(fs::exists(dir_ / "ran2"));
}

// A STOP posted while no server ran ends the next one as it starts; the
// console says why before it goes.
TEST_F(ServerEndToEnd, AStopLeftInTheQueueSaysSoWhenTheNextServerMeetsIt) {
  post({"::STOP"});
  PtySession server(server_launch({}));
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_NE(server.output().find(kStatusBanner + shown(kBannerColour, "STOP command received")), std::string::npos)
      << server.output();
}

TEST_F(ServerEndToEnd, AltF4DuringAJobIsActedOnAfterIt) {
  PtySession& server = start_server();
  post({job_waiting_for("long")});
  post({"touch '" + (dir_ / "after").string() + "'"});
  ASSERT_TRUE(server.wait_for("long-started")) << server.rest();
  server.type("\x1b[1;3S");
  release("long");
  ASSERT_TRUE(server.wait_for("long-ended"));
  EXPECT_TRUE(server.wait_for("Queue closing stopping...\r\n\r")) << server.rest();
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "after"));
  EXPECT_EQ(waiting_count(), 1u);
  const std::vector<std::string> log = log_texts(server_log_);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().rfind("DONE in ", 0), 0u) << log.back();
}

// Typed only once the server sits in its wait, not before its key check:
// the wait wakes for it, and the next request is left for the next server.
TEST_F(ServerEndToEnd, AltF4WhileIdleStopsAtOnce) {
  PtySession& server = start_server();
  ASSERT_TRUE(wait_until_polling(server.pid()));
  server.type("x");  // a plain key wakes it too, and is swallowed
  server.type("\x1b[1;3S");
  EXPECT_TRUE(server.wait_for("Queue closing stopping...\r\n\r")) << server.rest();
  EXPECT_EQ(server.wait_exit(), 0);
  post({"echo \"next\"-request"});
  EXPECT_EQ(waiting_count(), 1u);
}

TEST_F(ServerEndToEnd, ClearScreenSwitchClearsAfterEachRequest) {
  struct {
    std::vector<std::string> arguments;
    std::size_t clears;  // start-up, NOP, job
  } cases[] = {{{"CLS"}, 3}, {{}, 1}};
  for (const auto& c : cases) {
    PtySession& server = start_server(c.arguments);
    post({"echo \"job\"-output"});
    ASSERT_TRUE(server.wait_for("job-output"));
    ASSERT_TRUE(server.wait_for(kStatusBanner));
    EXPECT_EQ(count_of(server.output(), kClearScreen), c.clears) << c.arguments.size();
    if (!c.arguments.empty()) {
      EXPECT_NE(server.output().find(kClearScreen + kStatusBanner,
                                     server.output().find("job-output")),
                std::string::npos);
    }
    post({"::STOP"});
    EXPECT_EQ(server.wait_exit(), 0);
  }
}

// A job has a terminal of its own: keys typed while it runs are its, read
// when it reads them, and never left over for the next job, with or without
// the clear-keyboard switch.
TEST_F(ServerEndToEnd, KeysTypedDuringAJobReachThatJobAndNoOther) {
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"CKB"}}) {
    fs::remove(dir_ / "typing");
    PtySession& server = start_server(arguments);
    post({job_waiting_for("typing") + "; read line; echo \"GOT[$line]\""});
    post({"stty -icanon min 0 time 0; echo \"NEXT[$(cat)]\""});
    ASSERT_TRUE(server.wait_for("typing-started"));
    server.type("abc\r");
    release("typing");
    EXPECT_TRUE(server.wait_for("GOT[abc]")) << server.rest();
    EXPECT_TRUE(server.wait_for("NEXT[]")) << server.rest();
    post({"::STOP"});
    EXPECT_EQ(server.wait_exit(), 0);
  }
}

TEST_F(ServerEndToEnd, SecondServerOnTheQueueIsRefusedAndTheFirstGoesOn) {
  PtySession& first = start_server();
  PtySession second(server_launch({}));
  EXPECT_EQ(second.wait_exit(), 2);
  EXPECT_NE(second.output().find(shown(
                kErrorColour, "Error: Queue already exists. Another server already running with same queue #?")),
            std::string::npos)
      << second.output();
  EXPECT_EQ(count_of(second.output(), "\a"), 3u);

  post({"echo \"still\"-served"});
  EXPECT_TRUE(first.wait_for("still-served")) << first.rest();
}

TEST_F(ServerEndToEnd, StopSignalWhileIdleEndsCleanlyAndRestoresTheTerminal) {
  PtySession& server = start_server();
  const termios before = server.terminal_mode();
  EXPECT_EQ(before.c_lflag & (ICANON | ECHO), 0u);  // key mode while serving
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_NE(server.rest().find("Queue closing stopping..."), std::string::npos);
  const termios after = server.terminal_mode();
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
  EXPECT_TRUE(contains(log_texts(server_log_), "Stop signal received"));

  // The lock went with it: a request posted now is served by the next server.
  post({"echo \"next\"-server"});
  PtySession& next = start_server();
  EXPECT_NE(next.output().find("next-server"), std::string::npos) << next.output();
}

TEST_F(ServerEndToEnd, StopSignalDuringAJobLetsItFinishAndLogItsEnd) {
  PtySession& server = start_server();
  post({job_waiting_for("running")});
  post({"touch '" + (dir_ / "after").string() + "'"});
  ASSERT_TRUE(server.wait_for("running-started"));
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  release("running");
  EXPECT_TRUE(server.wait_for("running-ended"));
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "after"));
  const std::vector<std::string> log = log_texts(server_log_);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].rfind("DONE in ", 0), 0u) << log[log.size() - 2];
  EXPECT_EQ(log.back(), "Stop signal received");
}

TEST_F(ServerEndToEnd, StopOfTheWholeServiceKeepsTheKilledJobAsideAsInterrupted) {
  PtySession& server = start_server();
  // As a service manager stops a service: the server and the job's group at once.
  post({"LOG=" + job_log_.string(), "echo \"JOB\"\"PID[$$]\"; " + job_waiting_for("forever")});
  ASSERT_TRUE(server.wait_for("JOBPID[")) << server.rest();
  ASSERT_TRUE(server.wait_for_output("]"));
  const pid_t job = static_cast<pid_t>(std::stol(server.rest()));
  ASSERT_GT(job, 1);
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  ASSERT_EQ(kill(-job, SIGTERM), 0);
  EXPECT_EQ(server.wait_exit(), 0) << server.rest();

  const std::vector<std::string> log = log_texts(server_log_);
  EXPECT_TRUE(contains(log, "INTERRUPTED by signal 15 as the server stopped")) << log.back();
  for (const std::string& line : log) EXPECT_EQ(line.rfind("DONE", 0), std::string::npos) << line;
  EXPECT_EQ(log_texts(job_log_).back(), "INTERRUPTED by signal 15 as the server stopped");
  EXPECT_NE(server.output().find("aside"), std::string::npos) << server.rest();
  // Not run again by the next server, and not lost: listed as interrupted.
  EXPECT_EQ(waiting_count(), 0u);
  const ProgramResult list = vorn({"LIST"});
  EXPECT_NE(list.out.find("forever"), std::string::npos) << list.out;
}

TEST_F(ServerEndToEnd, CtrlCReachesTheJobAndNotTheServer) {
  PtySession& server = start_server();
  post({job_waiting_for("interrupted")});
  ASSERT_TRUE(server.wait_for("interrupted-started"));
  server.type("\x03");
  ASSERT_TRUE(server.wait_for(kStatusBanner)) << server.rest();
  EXPECT_EQ(server.rest().find("interrupted-ended"), std::string::npos);
  post({"echo \"still\"-here"});
  EXPECT_TRUE(server.wait_for("still-here")) << server.rest();
}

class UnprivilegedServer : public ServerEndToEnd {
 protected:
  static constexpr const char* kUser = kUnprivilegedServerUser;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
    std::string problem;
    const std::optional<TestUser> user = find_test_user(kUser, &problem);
    ASSERT_TRUE(user) << problem;
    user_ = user->uid;
    group_ = user->gid;
    ServerEndToEnd::SetUp();
    for (const fs::path& path : {dir_, home_, work_}) {
      ASSERT_EQ(chown(path.c_str(), *user_, *group_), 0) << path;
    }
  }
};

TEST_F(UnprivilegedServer, ServesJobsAndComesBackToItsDefaultClass) {
  PtySession& server = start_server();
  const std::string command = "echo \"UID[$(id -u)] IN[$(pwd)]\"; chrt -p $$";
  post({"PRTYC=1", command});
  ASSERT_TRUE(server.wait_for("UID[" + std::to_string(*user_) + "] IN[" + work_.string() + "]"))
      << server.rest();
  EXPECT_TRUE(server.wait_for("SCHED_IDLE"));
  // Raising the class is refused here, on a line of its own; the job runs
  // at the server's class, which the history records.
  post({"PRTYC=4", command});
  EXPECT_TRUE(server.wait_for("DosSetPriority error: return code = 5\r\n")) << server.rest();
  EXPECT_TRUE(server.wait_for("SCHED_OTHER")) << server.rest();
  post({"PRTYC=0", command});
  EXPECT_TRUE(server.wait_for("SCHED_OTHER")) << server.rest();

  const fs::path spool_queue = spool_ / "queues" / "job001.que";
  struct stat info {};
  ASSERT_EQ(stat(spool_queue.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, *user_);
  EXPECT_EQ(info.st_mode & 0077, 0u);
  post({"::STOP"});
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_TRUE(contains(log_texts(server_log_), "STOP command received"));
  const ProgramResult history = vorn({"HISTORY", "JSON"});
  EXPECT_EQ(count_of(history.out, "\"class\":4"), 0u) << history.out;
  EXPECT_EQ(count_of(history.out, "\"class\":2"), 1u) << history.out;
}

// A default class it may not take leaves the server at its own; an IDLE job
// between must not make every later job idle too.
TEST_F(UnprivilegedServer, AJobsClassDoesNotOutliveItWhenTheDefaultIsRefused) {
  PtySession& server =
      start_server({"PRTYC=3"}, shown(kBannerColour, banner("Harrowvane #1 T  Ver. 1.10")));
  post({"PRTYC=1", "echo FIRST; chrt -p $$"});
  ASSERT_TRUE(server.wait_for("FIRST")) << server.rest();
  EXPECT_TRUE(server.wait_for("SCHED_IDLE")) << server.rest();
  post({"echo SECOND; chrt -p $$"});
  ASSERT_TRUE(server.wait_for("SECOND")) << server.rest();
  EXPECT_TRUE(server.wait_for("SCHED_OTHER")) << server.rest();
  post({"::STOP"});
  EXPECT_EQ(server.wait_exit(), 0);
}


// ---- A job's terminal and its kept output ----

// A job has a terminal of its own under a server on a terminal, at the
// console's size, and what it wrote is kept byte for byte.
TEST_F(ServerEndToEnd, AJobSeesATerminalAtTheConsolesSizeAndItsOutputIsKept) {
  PtySession& server = start_server();
  const std::string id = posted_id(vorn({"tty; stty size; printf 'no newline'"}));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(server.wait_for("no newline")) << server.rest();
  post({"::NOP"});
  ASSERT_TRUE(server.wait_for("Special cmd: \"::NOP\""));
  const ProgramResult output = vorn({"output=" + id});
  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_EQ(output.out.rfind("/dev/pts/", 0), 0u) << output.out;
  EXPECT_NE(output.out.find("\n25 80\nno newline"), std::string::npos) << output.out;
  EXPECT_EQ(output.out.find('\r'), std::string::npos) << output.out;

  const ProgramResult unknown = vorn({"OUTPUT=ff-0000000000000001-1"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("keeps no output of ff-0000000000000001-1"), std::string::npos) << unknown.err;
  EXPECT_EQ(unknown.out, "");
}

// A job that left the terminal on its alternate screen, shifted out and its
// cursor hidden, its last line open, has all that put back before the next
// bar, which starts on a line of its own.
TEST_F(ServerEndToEnd, WhatAJobLeftChangedOnTheTerminalIsPutBack) {
  PtySession& server = start_server();
  post({"printf '\\033[?1049h\\016\\033[?25lpartial'; exit 1"});
  ASSERT_TRUE(server.wait_for("partial")) << server.output();
  EXPECT_TRUE(server.wait_for("partial\x1b[?1049l\x0f\x1b(B\x1b[?25h\x1b[?7h" + kNormalColour +
                              std::string(80, ' ') + "\r" + kErrorColour + "DONE in "))
      << server.rest();
}

// The line a kept output has between its head and its tail.
static std::string cut_line(std::size_t cut) {
  const std::string digits = std::to_string(cut);
  std::string grouped;
  for (std::size_t at = 0; at < digits.size(); ++at) {
    if (at > 0 && (digits.size() - at) % 3 == 0) grouped += ',';
    grouped += digits[at];
  }
  return "\n[vornd: ... " + grouped + " bytes cut here (OUTMAX keeps the first quarter and the last three quarters) ...]\n";
}

// What the queue keeps of whole under an OUTMAX of bound bytes.
static std::string head_and_tail(const std::string& whole, std::size_t bound) {
  if (whole.size() <= bound) return whole;
  return whole.substr(0, bound / 4) + cut_line(whole.size() - bound) + whole.substr(whole.size() - (bound - bound / 4));
}

// Past OUTMAX KiB, the head and the tail are kept with a line between; the
// kept output outlives its server.
TEST_F(ServerEndToEnd, OutputIsBoundedAndKeptAcrossARestart) {
  PtySession& first = start_server({"OUTMAX=1"});
  const std::string id = posted_id(vorn({"head -c 3000 /dev/zero | tr '\\0' y; echo; echo done-writing"}));
  ASSERT_TRUE(first.wait_for("done-writing")) << first.rest();
  post({"::STOP"});
  EXPECT_EQ(first.wait_exit(), 0);
  const std::string expected = head_and_tail(std::string(3000, 'y') + "\ndone-writing\n", 1024);
  EXPECT_EQ(vorn({"OUTPUT=" + id}).out, expected);
  start_server();
  const ProgramResult again = vorn({"OUTPUT=" + id});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, expected);
}

// A 5 MB output under the default OUTMAX (1 MiB): its first 256 KiB, a line
// with how much was cut, and its last 768 KiB, the same for a FOLLOW that
// began while the job ran as for OUTPUT after it.
TEST_F(ServerEndToEnd, AFiveMegabyteOutputKeepsItsHeadAndItsTail) {
  PtySession& server = start_server();
  std::string whole = "flood-started\nflood-ended\n";
  for (int line = 1; line <= 700000; ++line) whole += std::to_string(line) + "\n";
  const std::string id = posted_id(vorn({job_waiting_for("flood") + "; seq 1 700000"}));
  ASSERT_TRUE(server.wait_for("flood-started")) << server.rest();
  // The console's relay of 5 MB can take a while on a busy machine.
  auto follow = std::async(std::launch::async, [&] { return vorn({"FOLLOW=" + id}, std::chrono::seconds(120)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release("flood");
  // The console shows it all: read, so that the server can go on writing.
  EXPECT_TRUE(server.wait_for("\n700000\r\n", std::chrono::seconds(120))) << server.rest().size();
  const ProgramResult followed = follow.get();
  const std::string kept = head_and_tail(whole, 1024 * 1024);
  EXPECT_EQ(followed.exit_code, 0) << followed.err;
  EXPECT_TRUE(followed.out == kept) << followed.out.size() << " bytes, not " << kept.size();
  const ProgramResult output = vorn({"OUTPUT=" + id});
  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_TRUE(output.out == kept) << output.out.size() << " bytes, not " << kept.size();
  EXPECT_NE(kept.find(cut_line(whole.size() - 1024 * 1024)), std::string::npos);
}

// A request moved to another priority keeps its id, and its output is kept
// under it: OUTPUT and FOLLOW find it, and a FOLLOW of a silent one ends
// with its job.
TEST_F(ServerEndToEnd, AMovedRequestsOutputIsFoundByOutputAndFollow) {
  PtySession& server = start_server();
  post({job_waiting_for("blocker")});
  const std::string talking = posted_id(vorn({"echo moved-output; exit 3"}));
  const std::string silent = posted_id(vorn({"exit 4"}));
  ASSERT_TRUE(server.wait_for("blocker-started")) << server.rest();
  for (const std::string& id : {talking, silent}) {
    const ProgramResult moved = vorn({"PRTY=9", "MOVE=" + id});
    ASSERT_EQ(moved.exit_code, 0) << moved.err;
  }
  auto follow_talking = std::async(std::launch::async, [&] { return vorn({"FOLLOW=" + talking}); });
  auto follow_silent = std::async(std::launch::async, [&] { return vorn({"FOLLOW=" + silent}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release("blocker");
  ASSERT_EQ(follow_talking.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(follow_silent.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const ProgramResult followed = follow_talking.get();
  EXPECT_EQ(followed.exit_code, 3) << followed.err;
  EXPECT_EQ(followed.out, "moved-output\n");
  const ProgramResult quiet = follow_silent.get();
  EXPECT_EQ(quiet.exit_code, 4) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  const ProgramResult output = vorn({"OUTPUT=" + talking});
  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_EQ(output.out, "moved-output\n");
}

// FOLLOW waits while its request waits, prints each line as the job writes
// it (the first before the job may go on to the second), and exits as the
// job did.
TEST_F(ServerEndToEnd, FollowPrintsTheOutputAsItComesAndExitsAsTheJob) {
  PtySession& server = start_server();
  post({job_waiting_for("blocker")});
  const std::string id = posted_id(vorn({followed_job((dir_ / "second").string())}));
  ASSERT_FALSE(id.empty());
  PtySession follower(vorn_launch(spool_.string(), {"FOLLOW=" + id}, work_.string()));
  ASSERT_TRUE(server.wait_for("blocker-started"));
  release("blocker");
  expect_follow_of_followed_job(follower, [this] { release("second"); });

  const std::string signalled = posted_id(vorn({"kill -TERM $$"}));
  PtySession second(vorn_launch(spool_.string(), {"follow=" + signalled}, work_.string()));
  EXPECT_EQ(second.wait_exit(), 128 + SIGTERM) << second.output();
}

TEST_F(ServerEndToEnd, AHeldQueueRunsNothingThroughARestartUntilReleased) {
  const std::string held_line = shown(kBannerColour, "The queue is held: no new job starts until it is released (vorn RELEASE)");
  const std::string released_line = shown(kBannerColour, "The queue is released: jobs start again");
  ProgramResult hold = vorn({"hold"});
  EXPECT_EQ(hold.exit_code, 0) << hold.err;
  EXPECT_NE(hold.out.find("queue 1 held"), std::string::npos) << hold.out;
  hold = vorn({"HOLD"});
  EXPECT_EQ(hold.exit_code, 0) << hold.err;
  EXPECT_NE(hold.out.find("queue 1 was held already"), std::string::npos) << hold.out;
  post({"echo \"first\"-ran"});
  post({"echo \"second\"-ran"});
  const ProgramResult list = vorn({"LIST"});
  EXPECT_NE(list.out.find("Held: no new job starts until vorn RELEASE"), std::string::npos) << list.out;
  EXPECT_NE(vorn({"LIST", "JSON"}).out.find("\"queue_held\":true"), std::string::npos);

  for (int start = 0; start < 2; ++start) {
    servers_.push_back(std::make_unique<PtySession>(server_launch({"LOG=" + server_log_.string()})));
    PtySession& server = *servers_.back();
    ASSERT_TRUE(server.wait_for(held_line)) << server.output();
    // The banner says so at start, not only after a job.
    EXPECT_TRUE(server.wait_for(shown(kBannerColour, banner("Harrowvane #1 R  Ver. 1.10  HELD")))) << server.rest();
    ASSERT_TRUE(wait_until_polling(server.pid()));
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.wait_exit(), 0) << server.output();
    EXPECT_EQ(server.output().find("-ran"), std::string::npos) << server.output();
  }
  EXPECT_EQ(waiting_count(), 2u);
  EXPECT_TRUE(contains(log_texts(server_log_), "The queue is held: no new job starts until it is released (vorn RELEASE)"));

  // Released while it waits, it runs them in order; held during a job, it
  // finishes that job and starts no other.
  servers_.push_back(std::make_unique<PtySession>(server_launch({"LOG=" + server_log_.string()})));
  PtySession& server = *servers_.back();
  ASSERT_TRUE(server.wait_for(held_line)) << server.output();
  post({job_waiting_for("busy")});
  const ProgramResult released = vorn({"Release"});
  EXPECT_NE(released.out.find("queue 1 released"), std::string::npos) << released.out << released.err;
  ASSERT_TRUE(server.wait_for(released_line)) << server.rest();
  ASSERT_TRUE(server.wait_for("first-ran")) << server.rest();
  ASSERT_TRUE(server.wait_for("second-ran")) << server.rest();
  ASSERT_TRUE(server.wait_for("busy-started")) << server.rest();
  post({"echo \"third\"-ran"});
  EXPECT_EQ(vorn({"HOLD"}).exit_code, 0);
  release("busy");
  ASSERT_TRUE(server.wait_for("busy-ended")) << server.rest();
  ASSERT_TRUE(server.wait_for(shown(kBannerColour, banner("Harrowvane #1 R  Ver. 1.10  HELD")))) << server.rest();
  ASSERT_TRUE(wait_until_polling(server.pid()));
  EXPECT_EQ(server.rest().find("third-ran"), std::string::npos) << server.rest();
  EXPECT_EQ(waiting_count(), 1u);
  EXPECT_NE(vorn({"RELEASE"}).out.find("queue 1 released"), std::string::npos);
  EXPECT_TRUE(server.wait_for("third-ran")) << server.rest();
  EXPECT_NE(vorn({"RELEASE"}).out.find("queue 1 was not held"), std::string::npos);
}

TEST_F(ServerEndToEnd, CancelEndsARunningJobAndTheServerGoesOnToTheNext) {
  PtySession& server = start_server();
  const std::string id = posted_id(vorn({"sleep 300"}));
  post({"echo \"next\"-ran"});
  ASSERT_TRUE(server.wait_for("CMD:  \"sleep 300\"")) << server.output();
  const ProgramResult cancel = vorn({"cancel=" + id});
  EXPECT_EQ(cancel.exit_code, 0) << cancel.err;
  EXPECT_EQ(cancel.out.rfind("ending " + id + " in queue 1: ", 0), 0u) << cancel.out;
  ASSERT_TRUE(server.wait_for(shown(kErrorColour, "CANCELLED: ended on request by signal 15"))) << server.rest();
  ASSERT_TRUE(server.wait_for("next-ran")) << server.rest();

  EXPECT_TRUE(contains(log_texts(server_log_), "CANCELLED: ended on request by signal 15"));
  const std::string history = vorn({"HISTORY", "JSON"}).out;
  EXPECT_NE(history.find("{\"id\":\"" + id + "\","), std::string::npos) << history;
  EXPECT_NE(history.find("\"command\":\"sleep 300\""), std::string::npos) << history;
  EXPECT_NE(history.find("\"outcome\":\"cancelled\",\"exit_status\":null,\"signal\":15}"), std::string::npos)
      << history;
  // One wording in the table and in STATUS.
  EXPECT_NE(vorn({"HISTORY"}).out.find("cancelled, signal 15"), std::string::npos);
  EXPECT_NE(vorn({"STATUS=" + id}).out.find("ended: cancelled, signal 15"), std::string::npos);
  const ProgramResult again = vorn({"CANCEL=" + id});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find(id + " has finished already"), std::string::npos) << again.err;
}

TEST_F(ServerEndToEnd, CancelKillsAJobThatIgnoresTheTerminationSignalAfterTheGrace) {
  PtySession& server = start_server();
  const std::string id =
      posted_id(vorn({"trap '' TERM; echo \"stubborn\"-started; sleep 300; echo \"stubborn\"-survived"}));
  ASSERT_TRUE(server.wait_for("stubborn-started")) << server.output();
  EXPECT_EQ(vorn({"CANCEL=" + id}).exit_code, 0);
  ASSERT_TRUE(server.wait_for(shown(kErrorColour, "CANCELLED: ended on request by signal 9"),
                              std::chrono::seconds(60)))
      << server.rest();
  EXPECT_EQ(server.output().find("stubborn-survived"), std::string::npos);
  EXPECT_NE(vorn({"HISTORY", "JSON"}).out.find("\"outcome\":\"cancelled\",\"exit_status\":null,\"signal\":9}"),
            std::string::npos);
}

TEST_F(ServerEndToEnd, ARequestCancelledWhileTakenIsNotRunByTheNextServer) {
  const std::string id = posted_id(vorn({"echo \"never\"-ran"}));
  {
    // A server that takes it and stops before it starts the job.
    SpoolQueueService taker(spool_.string(), StopWatch{});
    ASSERT_TRUE(opened(taker, queue_name_for_number(1)));
    RequestHandle element;
    uint8_t priority = 0;
    ASSERT_EQ(took(taker, &element, &priority, false), TakeOutcome::kTaken);
    const ProgramResult cancel = vorn({"CANCEL=" + id});
    EXPECT_EQ(cancel.out.rfind("ending " + id, 0), 0u) << cancel.out << cancel.err;
    ASSERT_EQ(taker.close().result, kNoError);
  }
  post({"echo \"next\"-ran"});
  PtySession& server = start_server();
  EXPECT_NE(server.output().find(shown(kErrorColour, "CANCELLED before it started: \"echo \"never\"-ran\"")),
            std::string::npos)
      << server.output();
  EXPECT_EQ(server.output().find("never-ran"), std::string::npos) << server.output();
  EXPECT_NE(server.output().find("next-ran"), std::string::npos) << server.output();
  EXPECT_TRUE(contains(log_texts(server_log_),
                       "CANCELLED before it started: C:\"echo \"never\"-ran\" D:\"" + work_.string() + "\""));
  const std::string history = vorn({"HISTORY", "JSON"}).out;
  EXPECT_NE(history.find("\"outcome\":\"cancelled\",\"exit_status\":null,\"signal\":null}"), std::string::npos)
      << history;
  EXPECT_NE(vorn({"HISTORY"}).out.find("cancelled "), std::string::npos);
}

}  // namespace

}  // namespace vorn
