// The real vornd as its service unit runs it: no terminal, standard input
// from /dev/null, its console text into a pipe (the journal). The real vorn
// posts to it and reads the queue's history back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/pty_session.h"
#include "support/scratch_directory.h"
#include "queue/spool/history_file.h"

// POSIX leaves it to the program to declare this variable. The server's launch below walks it to
// build the child's environment.
extern char** environ;

namespace vorn {

using queue::HistoryOutcome;
using queue::HistoryRecord;
using queue::format_history_line;
using queue::kHistoryLimit;


namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as empty text, the same as an empty file; wait_for_file
// relies on that while the job has yet to write. Binary mode keeps sizes and bytes comparable with
// what is on disk.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A final newline makes no extra empty entry: "a\nb\n" gives two lines and empty text gives none.
// The tests can therefore compare the size directly with a number of records.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Waits for a file a job writes. The kernel has no event for it that a test
// can wait on simply; look again shortly.
bool wait_for_file(const std::string& path) {
  // The first byte counts as written, so this suits a file filled by one short write, such as the
  // echo of a process id.
  const Clock::time_point deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    if (!file_text(path).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// vornd with no terminal anywhere: input /dev/null, output and errors into
// one pipe, as systemd hands them to the journal.
class UnattendedServer {
 public:
  // All strings and pointer arrays are built before the fork. Between fork and execve the child
  // makes only async-signal-safe calls, because a lock held by another thread at the fork would
  // stay locked in the copy.
  UnattendedServer(const std::vector<std::string>& arguments, const std::string& spool,
                   const std::string& directory) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      // These names are left out so that an inherited value can neither double the entries added
      // below nor, with NO_COLOR, turn colours off for a reason other than the missing terminal.
      if (name != "VORND_SPOOL" && name != "TERM" && name != "NO_COLOR") environment.push_back(text);
    }
    environment.push_back("VORND_SPOOL=" + spool);
    // A terminal type that has colours: only the missing terminal stops them.
    environment.push_back("TERM=xterm-256color");
    // The pointers lead into the strings of environment, so that vector must not grow or change
    // from here until execve. The null pointer at the end is how execve finds the end of the list;
    // argv below follows the same rules.
    std::vector<char*> env_pointers;
    for (std::string& text : environment) env_pointers.push_back(text.data());
    env_pointers.push_back(nullptr);
    std::vector<std::string> texts = {VORND_PATH};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    int output[2];
    // Close-on-exec removes both original descriptors when vornd starts. The copies dup2 makes do
    // not carry the flag, so vornd keeps just its standard streams.
    if (pipe2(output, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // A blocked-signal mask survives both fork and exec. Without this reset, a SIGTERM blocked
      // in the test runner would stay blocked in vornd, and the tests that stop it that way would
      // time out.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, STDIN_FILENO);
      dup2(output[1], STDOUT_FILENO);
      dup2(output[1], STDERR_FILENO);
      // As in a shell, 126 and 127 tell a failed start from an exit of vornd itself, and wait_exit
      // passes them on. _exit is used because exit would run the test runner's own exit handlers
      // and flush its buffers a second time from the copy.
      if (chdir(directory.c_str()) != 0) _exit(126);
      execve(argv[0], argv.data(), env_pointers.data());
      _exit(127);
    }
    // As long as the parent held a write end itself, read could never report the end of the
    // output.
    close(output[1]);
    output_fd_ = output[0];
  }
  ~UnattendedServer() {
    // Once wait_exit has reaped the process, its number may belong to another one, so ended_ keeps
    // the destructor from signalling it. SIGKILL cannot be caught, which lets the waitpid after it
    // block without a deadline.
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_fd_ >= 0) close(output_fd_);
  }
  UnattendedServer(const UnattendedServer&) = delete;
  UnattendedServer& operator=(const UnattendedServer&) = delete;

  // Reads until text appears in the output; false if it never does.
  bool wait_for(const std::string& text) {
    const Clock::time_point deadline = Clock::now() + kPatience;
    // The search covers everything read since the start, so text that has already come matches at
    // once, and waiting twice for the same text does not wait for a second occurrence. The short
    // reads bring the loop back to its deadline about every 100 ms.
    while (!contains(output_, text)) {
      if (Clock::now() >= deadline || !read_some(100)) return false;
    }
    return true;
  }

  // The exit code once it ended, reading its output meanwhile; -1 if it
  // did not end in time, 128 + the signal if one ended it.
  int wait_exit() {
    const Clock::time_point deadline = Clock::now() + kPatience;
    int status = 0;
    // Reading between the checks matters: a full pipe would block the server in a write, and it
    // would never reach its exit.
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (Clock::now() >= deadline) return -1;
      read_some(20);
    }
    ended_ = true;
    // What was written just before the exit may still be in the pipe. With a timeout of 0 the loop
    // stops as soon as nothing is ready, even if a surviving job still holds the write end open.
    while (read_some(0)) {
    }
    // A server ended by SIGKILL gives 128 + 9 = 137, so a signal is not mistaken for one of the
    // small exit codes.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  }

  void signal(int number) const { kill(pid_, number); }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

 private:
  // False once nothing more can come.
  bool read_some(int timeout_ms) {
    pollfd ready = {output_fd_, POLLIN, 0};
    // With a positive timeout, silence means more may still come, so the result is true. With 0 it
    // means the pipe is drained for now, so the result is false, which ends the loop in wait_exit.
    if (poll(&ready, 1, timeout_ms) <= 0) return timeout_ms > 0;
    char buffer[4096];
    const ssize_t got = read(output_fd_, buffer, sizeof buffer);
    if (got > 0) output_.append(buffer, static_cast<std::size_t>(got));
    // At the end of the output poll reports a hang-up and read returns 0, which gives false. A
    // read broken off by a signal has lost nothing and may be tried again.
    return got > 0 || (got < 0 && errno == EINTR);
  }

  pid_t pid_ = -1;
  int output_fd_ = -1;
  bool ended_ = false;
  std::string output_;
};

class Unattended : public ::testing::Test {
 protected:
  // Just the work directory and the FIFO are made here. The spool is left to the programs, so each
  // test also covers their first use of it.
  Unattended() {
    spool_ = scratch_ + "/spool";
    work_ = scratch_ + "/work";
    fs::create_directory(work_);
    gate_ = work_ + "/gate";
    mkfifo(gate_.c_str(), 0600);
  }

  // vorn runs in work_, so relative names in a request, such as job.pid, gate or LOG=job.log, end
  // up there and not in the directory of the test runner.
  ProgramResult vorn(const std::vector<std::string>& arguments) {
    return run_program(vorn_launch(spool_, arguments, work_));
  }

  // Posts and returns the id vorn printed.
  std::string post(const std::vector<std::string>& arguments) {
    ProgramResult result = vorn(arguments);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which GoogleTest allows
    // only in functions returning void.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return posted_id(result);
  }

  // Each call starts a new process on the same spool, so a second server finds what the first one
  // left behind.
  std::unique_ptr<UnattendedServer> start_server(const std::vector<std::string>& arguments = {}) {
    return std::make_unique<UnattendedServer>(arguments, spool_, work_);
  }

  // A job that writes its process id and then waits at the gate.
  std::string post_gated_job() { return post({"echo $$ > job.pid; cat gate > /dev/null"}); }

  // Gives -1 if the job never started. Callers must check for a positive number before they use
  // kill(-job, ...), as the negated value would otherwise address something else.
  pid_t wait_for_gated_job() {
    if (!wait_for_file(work_ + "/job.pid")) return -1;
    return static_cast<pid_t>(std::stol(file_text(work_ + "/job.pid")));
  }

  // Lets the gated job through: its cat sees the end of the FIFO.
  void open_gate() {
    const Clock::time_point deadline = Clock::now() + kPatience;
    int fd;
    // Without O_NONBLOCK this open would hang until a reader came, past any deadline. With it, the
    // open fails while cat is not yet reading and succeeds once it is; closing the sole writer
    // then gives cat its end of file.
    while ((fd = open(gate_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the job's cat is not there yet
    }
    ASSERT_GE(fd, 0) << "the gated job never opened its gate";
    close(fd);
  }

  // The error output must be empty too, so a complaint about a damaged history line fails the test
  // even if the exit code is 0.
  std::vector<std::string> history_json(const std::string& count = "ALL") {
    ProgramResult result = vorn({"HISTORY", count, "JSON"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return lines_of(result.out);
  }

  // Queue 1 is where requests go when they carry no QUEUE= argument.
  std::string queue_directory() const { return spool_ + "/queues/job001.que"; }

  // Members are initialised in the order declared, so the directory must stay ahead of scratch_,
  // which takes its path from it.
  ScratchDirectory scratch_directory_{"vorn-unattended"};
  std::string scratch_ = scratch_directory_.path().string();
  std::string spool_;
  std::string work_;
  std::string gate_;
};

TEST_F(Unattended, ConsoleTextIsPlainReadableLinesAndSigtermStopsIt) {
  auto server = start_server();
  post({"echo", "hello from the job"});
  post({"::CLS"});
  post({"PRTY=2", "::NOP"});
  post({"ls no-such-file"});
  ASSERT_TRUE(server->wait_for("CMD:  \"ls no-such-file\""));
  // The command's line does not yet show that its job is over, so SIGTERM is not sent on the
  // strength of that line alone.
  ASSERT_TRUE(wait_until_polling(server->pid()));
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();

  const std::string& output = server->output();
  // No colour, no screen control, no bell, no carriage return: the journal
  // gets text alone.
  for (char c : output) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the range check. After
    // the cast UTF-8 text passes, while escape (0x1b), bell (0x07), carriage return (0x0d) and tab
    // (0x09) are refused.
    const auto byte = static_cast<unsigned char>(c);
    ASSERT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7f)) << "byte " << int{byte} << " in:\n" << output;
  }
  // The newline at the front of the searched text proves that the text begins a line and is not
  // stuck to earlier output.
  EXPECT_TRUE(contains(output, "\nTIME: ")) << output;
  EXPECT_TRUE(contains(output, "\nCMD:  \"echo hello from the job\"")) << output;
  EXPECT_TRUE(contains(output, "\nhello from the job\n")) << output;
  EXPECT_TRUE(contains(output, "\nSpecial cmd: \"::NOP\"")) << output;
  EXPECT_TRUE(contains(output, "no-such-file")) << "the job's errors go with it";
  EXPECT_TRUE(contains(output, "Queue closing stopping...\n")) << output;
  for (const std::string& line : lines_of(output)) {
    // rfind with position 0 looks at the start of the line alone, so it is a test for a prefix.
    if (line.rfind("TIME: ", 0) == 0 || line.rfind("Harrowvane", 0) == 0) {
      EXPECT_EQ(line.size(), 79u) << line;  // one bar per line, nothing glued to it
    }
  }
}

TEST_F(Unattended, SigtermLetsTheRunningJobFinishAndKeepsWhatWaits) {
  auto server = start_server({"LOG=" + work_ + "/server.log"});
  const std::string running = post_gated_job();
  // The other two are posted only once this job runs. Earlier, the request with priority 9 could
  // have been taken before it.
  ASSERT_GT(wait_for_gated_job(), 0);
  const std::string first_waiting = post({"echo", "one"});
  const std::string second_waiting = post({"PRTY=9", "echo", "two"});
  // The signal goes out before the gate opens, so it is sure to be sent while the job runs. The
  // other way round, the server could finish the job and take the next request first.
  server->signal(SIGTERM);
  open_gate();
  EXPECT_EQ(server->wait_exit(), 0) << server->output();

  EXPECT_EQ(vorn({"COUNT"}).out, "2\n");
  // Listed in the order of delivery: number 3 with priority 9 comes before number 2 with priority
  // 0, although it was posted later.
  const std::vector<std::string> listed = lines_of(vorn({"LIST", "JSON"}).out);
  ASSERT_EQ(listed.size(), 2u);
  // The running job was the queue's first: the server's start used no number.
  EXPECT_TRUE(contains(listed[0], "{\"id\":\"" + second_waiting + "\",\"number\":3,\"state\":\"waiting\",\"priority\":9,"))
      << listed[0];
  EXPECT_TRUE(contains(listed[1], "{\"id\":\"" + first_waiting + "\",\"number\":2,\"state\":\"waiting\",\"priority\":0,"))
      << listed[1];

  const std::vector<std::string> history = history_json();
  // A single record shows that neither waiting request was started after the signal.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_TRUE(contains(history[0], "{\"id\":\"" + running + "\""));
  EXPECT_TRUE(contains(history[0], "\"outcome\":\"exited\",\"exit_status\":0,\"signal\":null}")) << history[0];
  const std::string log = file_text(work_ + "/server.log");
  EXPECT_TRUE(contains(log, " DONE in ")) << log;
  EXPECT_TRUE(contains(log, " Stop signal received\n")) << log;
}

TEST_F(Unattended, HistoryTellsHowEachRequestEnded) {
  // Everything is posted before a server exists, so all requests are waiting when it chooses the
  // first one and the order is fixed. ::STOP comes last and ends the server without a signal.
  const std::string succeeds = post({"true"});
  const std::string fails = post({"exit 3"});
  const std::string killed = post({"kill -9 $$"});
  const std::string odd_bytes =
      post({"PRTYC=1", "PRTY=4", "DIR=/", "LOG=job.log", "echo", "'tab\there'", "\"quoted\"", "\xff\xc3\xa5"});
  const std::string nop = post({"::NOP"});
  const std::string unknown = post({"::FLY"});
  const std::string stop = post({"::STOP"});
  // PRTY=4 is delivered first, the rest in the order posted.
  const std::vector<std::string> ids = {odd_bytes, succeeds, fails, killed, nop, unknown, stop};
  auto server = start_server();
  EXPECT_EQ(server->wait_exit(), 0) << server->output();

  const std::vector<std::string> history = history_json();
  ASSERT_EQ(history.size(), ids.size()) << vorn({"HISTORY"}).out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(history[i].rfind("{\"id\":\"" + ids[i] + "\",", 0), 0u) << i << ": " << history[i];
  }
  EXPECT_TRUE(contains(history[0],
                       "\"priority\":4,\"class\":1,"
                       "\"command\":\"echo 'tab\\there' \\\"quoted\\\" \\u00ff\xc3\xa5\","
                       "\"directory\":\"/\",\"log\":\"" + work_ + "/job.log\","))
      << history[0];
  EXPECT_TRUE(contains(history[0], "\"outcome\":\"exited\",\"exit_status\":0,")) << history[0];
  EXPECT_TRUE(contains(history[1], "\"command\":\"true\",")) << history[1];
  EXPECT_TRUE(contains(history[2], "\"outcome\":\"exited\",\"exit_status\":3,\"signal\":null}")) << history[2];
  // The shell kills itself here, so there is a signal number and no exit status. The request
  // before it is the reverse: status 3 and a null signal.
  EXPECT_TRUE(contains(history[3], "\"outcome\":\"signal\",\"exit_status\":null,\"signal\":9}")) << history[3];
  EXPECT_TRUE(contains(history[4], "\"outcome\":\"special\"")) << history[4];
  EXPECT_TRUE(contains(history[5], "\"outcome\":\"unknown_command\"")) << history[5];
  EXPECT_TRUE(contains(history[6], "\"command\":\"::STOP\",")) << history[6];
  for (const std::string& line : history) {
    // This holds for the special and the unknown commands as well, though they run no job.
    EXPECT_TRUE(contains(line, "\"started\":") && !contains(line, "\"started\":null")) << line;
  }

  // The file grew by one line per request.
  EXPECT_EQ(lines_of(file_text(queue_directory() + "/history")).size(), ids.size());

  // The table for people: the newest last, as many as asked for.
  ProgramResult table = vorn({"HISTORY", "3"});
  EXPECT_EQ(table.exit_code, 0);
  std::vector<std::string> rows = lines_of(table.out);
  // Three lines come before the requests, so the last three requests fill rows 3 to 5: ::NOP,
  // ::FLY and ::STOP.
  ASSERT_EQ(rows.size(), 6u) << table.out;
  EXPECT_EQ(rows[0], "Queue 1: the latest 3 finished, newest last:");
  EXPECT_TRUE(contains(rows[3], "special") && contains(rows[3], nop) && contains(rows[3], "::NOP")) << rows[3];
  EXPECT_TRUE(contains(rows[4], "unknown command")) << rows[4];
  EXPECT_TRUE(contains(rows[5], stop)) << rows[5];
  const std::string all = vorn({"HISTORY"}).out;
  EXPECT_TRUE(contains(all, "exit 3") && contains(all, "signal 9")) << all;
  EXPECT_TRUE(contains(all, "echo 'tab\\x09here'")) << "control bytes shown as escapes:\n" << all;
}

TEST_F(Unattended, ARequestRunningWhenItsServerDiedIsInterruptedInTheHistory) {
  const std::string id = post_gated_job();
  {
    auto server = start_server();
    const pid_t job = wait_for_gated_job();
    ASSERT_GT(job, 0);
    // SIGKILL gives the server no chance to record anything, so whatever the history says later
    // must come from the next server.
    server->signal(SIGKILL);
    EXPECT_EQ(server->wait_exit(), 128 + SIGKILL);
    // The negative number addresses the job's whole process group, the shell and its cat. They
    // outlive the server and would otherwise wait at the gate for good.
    kill(-job, SIGKILL);
  }
  // Makes the next server end by itself once it has dealt with what the first one left.
  const std::string stop = post({"::STOP"});
  auto next = start_server();
  EXPECT_EQ(next->wait_exit(), 0) << next->output();
  EXPECT_TRUE(contains(next->output(), "Kept " + id + " aside: it was running when its server stopped"))
      << next->output();

  const std::vector<std::string> history = history_json();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_TRUE(contains(history[0], "{\"id\":\"" + id + "\""));
  EXPECT_TRUE(contains(history[0], "\"command\":\"echo $$ > job.pid; cat gate > /dev/null\",")) << history[0];
  // The new server cannot learn how or when the job ended, so duration, status and signal are all
  // null.
  EXPECT_TRUE(contains(history[0], "\"duration\":null,\"outcome\":\"interrupted\","
                                   "\"exit_status\":null,\"signal\":null}"))
      << history[0];
  EXPECT_TRUE(contains(history[1], "{\"id\":\"" + stop + "\""));
  const std::vector<std::string> listed = lines_of(vorn({"LIST", "JSON"}).out);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(contains(listed[0], "{\"id\":\"" + id + "\",\"number\":1,\"state\":\"interrupted\",")) << listed[0];
  EXPECT_TRUE(contains(listed[0], "\"reason\":\"its server stopped while it ran")) << listed[0];
}

// As a system shutdown stops everything at once: the job as well as its
// server get SIGTERM.
TEST_F(Unattended, AJobTheStopKilledIsInterruptedWithItsSignal) {
  auto server = start_server();
  const std::string id = post_gated_job();
  const pid_t job = wait_for_gated_job();
  ASSERT_GT(job, 0);
  server->signal(SIGTERM);
  // No open_gate is needed, because the signal to the group ends the cat too. The job dies while
  // the server is stopping, so the outcome is "interrupted" with signal 15, where a job killed in
  // normal service is recorded as "signal".
  kill(-job, SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();

  const std::vector<std::string> history = history_json();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_TRUE(contains(history[0], "{\"id\":\"" + id + "\""));
  EXPECT_TRUE(contains(history[0], "\"outcome\":\"interrupted\",\"exit_status\":null,\"signal\":15}")) << history[0];
  // COUNT covers waiting requests only; one kept aside as interrupted shows up in LIST but not
  // here.
  EXPECT_EQ(vorn({"COUNT"}).out, "0\n");
  EXPECT_TRUE(contains(vorn({"LIST", "JSON"}).out, "\"state\":\"interrupted\"")) << "kept aside, not lost";
}

TEST_F(Unattended, TheHistoryStaysBoundedWithTheNewestWholeLines) {
  // Over the limit already, as after months of service.
  ASSERT_EQ(vorn({"COUNT"}).exit_code, 0);  // makes the queue's directory
  std::string old_lines;
  // Ends with the first line that passes the limit. The running number makes every line different,
  // so the comparison of tails below would notice a shift by even one line.
  for (int i = 0; old_lines.size() <= kHistoryLimit; ++i) {
    HistoryRecord record;
    record.id = "old-" + std::to_string(i);
    record.command = "make -C /srv/project" + std::to_string(i);
    record.directory = "/srv";
    record.log_file = "NUL";
    record.started = 1700000000 + i;
    record.duration = 1;
    record.outcome = HistoryOutcome::kExited;
    old_lines += format_history_line(record);
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server starts.
  std::ofstream(queue_directory() + "/history", std::ios::binary) << old_lines;
  const std::string job = post({"true"});
  const std::string stop = post({"::STOP"});
  auto server = start_server();
  EXPECT_EQ(server->wait_exit(), 0) << server->output();

  const std::string kept = file_text(queue_directory() + "/history");
  // The file is cut to about half the limit, not just below it. The 1000 bytes either way leave
  // room for the line at the cut and for the two new records.
  EXPECT_LE(kept.size(), kHistoryLimit / 2 + 1000);
  EXPECT_GE(kept.size(), kHistoryLimit / 2 - 1000);
  // Whole lines only: what is kept is the old file's tail, then the new ones.
  const std::size_t first_new = kept.find("\t" + job + "\t");
  ASSERT_NE(first_new, std::string::npos);
  // first_new points into the middle of a line, so the newline before it marks where the new
  // records begin. In "A\nB\tid\t" that newline is at 1, and the old part is "A\n".
  const std::string kept_old = kept.substr(0, kept.rfind('\n', first_new) + 1);
  EXPECT_EQ(old_lines.substr(old_lines.size() - kept_old.size()), kept_old);
  // The byte just before the kept tail must be a newline; otherwise the cut went through a line.
  EXPECT_EQ(old_lines[old_lines.size() - kept_old.size() - 1], '\n');

  const std::vector<std::string> history = history_json();  // and no damaged line on stderr
  // Equal numbers mean that each kept line was read as a record and none was skipped.
  EXPECT_EQ(history.size(), lines_of(kept).size());
  ASSERT_GE(history.size(), 2u);
  EXPECT_TRUE(contains(history[history.size() - 2], job));
  EXPECT_TRUE(contains(history.back(), stop));
  EXPECT_FALSE(fs::exists(queue_directory() + "/history.tmp"));
}

TEST_F(Unattended, CountAndEmptyReportsForScripts) {
  EXPECT_EQ(vorn({"COUNT"}).out, "0\n");
  ProgramResult empty = vorn({"HISTORY", "JSON"});
  EXPECT_EQ(empty.exit_code, 0);
  // With nothing to report, JSON prints nothing at all, so a script counts zero lines; the table
  // for people says so in a sentence.
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(vorn({"LIST", "JSON"}).out, "");
  EXPECT_EQ(vorn({"HISTORY"}).out, "Queue 1: no request has finished yet.\n");

  const std::string id = post({"echo", "a"});
  post({"echo", "b"});
  post({"QUEUE=2", "echo", "c"});
  EXPECT_EQ(vorn({"COUNT"}).out, "2\n");
  EXPECT_EQ(vorn({"QUEUE=2", "COUNT"}).out, "1\n");
  EXPECT_EQ(vorn({"CANCEL=" + id}).exit_code, 0);
  EXPECT_EQ(vorn({"COUNT"}).out, "1\n");

  // The three exit codes stay apart.
  EXPECT_EQ(vorn({"HISTORY", "0"}).exit_code, 1);
  EXPECT_EQ(vorn({"COUNT", "now"}).exit_code, 1);
  // A plain file where a directory is needed fails for every user, whereas permission bits would
  // not stop a test run as root.
  std::ofstream(scratch_ + "/not-a-directory") << "x";
  // Built by hand because the fixture's vorn() always uses the good spool.
  ChildLaunch broken;
  broken.arguments = {VORN_PATH, "COUNT"};
  broken.environment["VORND_SPOOL"] = scratch_ + "/not-a-directory";
  ProgramResult unusable = run_program(broken);
  EXPECT_EQ(unusable.exit_code, 2);
  EXPECT_TRUE(contains(unusable.err, "vorn: the spool cannot be used")) << unusable.err;
  // The cancel was recorded: a directory takes the history's place.
  fs::remove(queue_directory() + "/history");
  fs::create_directory(queue_directory() + "/history");
  ProgramResult unreadable = vorn({"HISTORY"});
  EXPECT_EQ(unreadable.exit_code, 2);
  EXPECT_TRUE(contains(unreadable.err, "cannot read the history of queue 1")) << unreadable.err;
}


// With no terminal the job's standard output and error are relayed to the
// server's output, and kept as well.
TEST_F(Unattended, TheJobsOutputIsRelayedAndKept) {
  std::unique_ptr<UnattendedServer> server = start_server();
  const std::string id = post({"echo to-out; echo to-err >&2; [ -t 1 ] || echo no-terminal"});
  // The job writes this text last, so once it is here both earlier lines have come too.
  EXPECT_TRUE(server->wait_for("no-terminal\n")) << server->output();
  // Finding the two lines next to each other shows that the relay keeps the order written across
  // standard output and standard error.
  EXPECT_NE(server->output().find("to-out\nto-err\n"), std::string::npos) << server->output();
  // A line the job left open is ended before the server's next line.
  post({"printf unterminated"});
  // The job printed no newline, so the one matched here was added by the server.
  EXPECT_TRUE(server->wait_for("unterminated\nHarrowvane #1 R")) << server->output();
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
  const ProgramResult output = vorn({"OUTPUT=" + id});
  EXPECT_EQ(output.exit_code, 0) << output.err;
  // An exact match: the kept copy holds what the job wrote and none of the server's own lines, and
  // it can be read after the server has gone.
  EXPECT_EQ(output.out, "to-out\nto-err\nno-terminal\n");
}

}  // namespace

}  // namespace vorn
