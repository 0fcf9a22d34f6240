#include "server/platform/command_linux.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "queue/spool/spool_layout.h"
#include "server/platform/accounts_linux.h"
#include "server/platform/linux_platform.h"
#include "server/platform/priority_linux.h"
#include "server/platform/stop_signals.h"
#include "support/pseudo_terminal.h"
#include "support/scoped_environment.h"
#include "support/scratch_directory.h"
#include "support/test_users.h"

namespace vorn::server {

using queue::ApiResult;
using queue::kErrorAccessDenied;
using queue::kNoError;
using queue::queue_name_for_number;

namespace {

// For the runs whose process group no test looks at.
const JobWatch kUnwatched;

// A priority service that is always at one class.
class FixedClass : public PriorityService {
 public:
  explicit FixedClass(int32_t priority_class) : class_(priority_class) {}
  ApiResult DosSetPriority(uint32_t, uint32_t, int32_t, uint32_t) override { return kNoError; }
  int32_t current_class() const override { return class_; }
  void restore_class(int32_t priority_class) override { class_ = priority_class; }

 private:
  int32_t class_;
};

// The fields of /proc/<pid>/stat that a job's placement shows in.
struct ProcessStat {
  int process_group = 0;
  int terminal_foreground_group = 0;
  int nice = 0;
  int policy = -1;
};

ProcessStat parse_stat(const std::string& text) {
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  ProcessStat stat;
  if (f.size() < 39) return stat;
  // Numbered from the state, the third field of the line.
  stat.process_group = std::stoi(f[5 - 3]);
  stat.terminal_foreground_group = std::stoi(f[8 - 3]);
  stat.nice = std::stoi(f[19 - 3]);
  stat.policy = std::stoi(f[41 - 3]);
  return stat;
}

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::current_path();
    std::filesystem::current_path(scratch_.path());
    null_ = open("/dev/null", O_RDWR | O_CLOEXEC);
  }
  void TearDown() override {
    std::filesystem::current_path(home_);
    close(null_);
  }

  // *group, when given, is the process group the service told of, or 0.
  JobOutcome run(const std::string& text, int32_t priority_class = kClassRegular, int* group = nullptr) {
    FixedClass priority(priority_class);
    LinuxConsole console(null_, null_, null_, ConsoleStyle{});
    LinuxCommandService command(priority, console);
    int told = 0;
    JobOutcome outcome = command.run_command(text.c_str(), {}, JobWatch{[&told](int process_group) {
                                               told = process_group;
                                               return true;
                                             }},
                                             nullptr);
    if (group != nullptr) *group = told;
    return outcome;
  }

  // Runs a job that records its own process as the kernel sees it.
  ProcessStat job_stat(int32_t priority_class) {
    JobOutcome outcome = run("cat /proc/self/stat > stat", priority_class);
    EXPECT_TRUE(outcome.started);
    return parse_stat(ScratchDirectory::read(scratch_ / "stat"));
  }

  ScratchDirectory scratch_{"vorn-command"};
  std::filesystem::path home_;
  int null_ = -1;
};

TEST_F(Commands, TheWholeLineGoesToTheShellInTheCurrentDirectory) {
  JobOutcome outcome = run("printf '%s\\n' \"a  b\" | tr a-z A-Z > out; echo done >> out");
  EXPECT_TRUE(outcome.started);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(ScratchDirectory::read(scratch_ / "out"), "A  B\ndone\n");
}

// The job's own entries stand in place of the server's of the same name;
// the rest of the server's environment is inherited.
TEST_F(Commands, AJobGetsTheServersEnvironmentWithItsOwnEntries) {
  ScopedEnvironment scope({{"VORN_JOB_ID", "stale"}, {"VORN_TEST_KEPT", "kept"}});
  FixedClass priority(kClassRegular);
  LinuxConsole console(null_, null_, null_, ConsoleStyle{});
  LinuxCommandService command(priority, console);
  const JobOutcome outcome = command.run_command(
      "printf '%s|%s|%s\\n' \"$VORN_QUEUE\" \"$VORN_JOB_ID\" \"$VORN_TEST_KEPT\" > env; env | grep -c VORN_JOB_ID >> env",
      {"VORN_QUEUE=7", "VORN_JOB_ID=ff-1-2"}, kUnwatched, nullptr);
  ASSERT_TRUE(outcome.started);
  EXPECT_EQ(ScratchDirectory::read(scratch_ / "env"), "7|ff-1-2|kept\n1\n");
}

// The group told is the job's own, while it runs: the queue keeps it so
// that a later server can end a job its dead server left running.
TEST_F(Commands, TheJobsProcessGroupIsToldOnceItRuns) {
  int group = 0;
  JobOutcome outcome = run("cat /proc/self/stat > stat", kClassRegular, &group);
  ASSERT_TRUE(outcome.started);
  const ProcessStat job = parse_stat(ScratchDirectory::read(scratch_ / "stat"));
  EXPECT_EQ(group, job.process_group);
  EXPECT_NE(group, getpgrp());
}

TEST_F(Commands, HowTheJobEndedIsReported) {
  struct {
    const char* text;
    int exit_status;
    int signal;
  } cases[] = {
      {"true", 0, 0},
      {"exit 3", 3, 0},
      {"no-such-program-anywhere 2>/dev/null", 127, 0},
      {"kill -TERM $$", 0, SIGTERM},
      {"kill -KILL $$", 0, SIGKILL},
  };
  for (const auto& c : cases) {
    JobOutcome outcome = run(c.text);
    EXPECT_TRUE(outcome.started) << c.text;
    EXPECT_EQ(outcome.exit_status, c.exit_status) << c.text;
    EXPECT_EQ(outcome.signal, c.signal) << c.text;
  }
}

// The end is asked for through a pipe once the job has said it runs: a job
// that honours SIGTERM ends with it, one that ignores it gets SIGKILL after
// the grace period. A byte that asks nothing leaves the job alone.
TEST_F(Commands, AJobAskedToEndGetsTermThenKill) {
  const struct {
    const char* text;
    int signal;
  } cases[] = {
      {"touch ready; exec sleep 60", SIGTERM},
      {"trap '' TERM; touch ready; sleep 60", SIGKILL},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(scratch_ / "ready");
    int ask[2];
    ASSERT_EQ(pipe2(ask, O_CLOEXEC | O_NONBLOCK), 0);
    std::thread asker([&] {
      ssize_t ignored = ::write(ask[1], "n", 1);  // a wake that asks nothing
      while (!std::filesystem::exists(scratch_ / "ready")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ignored = ::write(ask[1], "y", 1);
      (void)ignored;
    });
    JobWatch watch;
    watch.end_fd = ask[0];
    watch.end_requested = [&ask] {
      char byte = 0;
      return ::read(ask[0], &byte, 1) == 1 && byte == 'y';
    };
    FixedClass priority(kClassRegular);
    LinuxConsole console(null_, null_, null_, ConsoleStyle{});
    LinuxCommandService command(priority, console);
    const JobOutcome outcome = command.run_command(c.text, {}, watch, nullptr);
    asker.join();
    close(ask[0]);
    close(ask[1]);
    EXPECT_TRUE(outcome.ended_on_request) << c.text;
    EXPECT_EQ(outcome.signal, c.signal) << c.text;
  }
}

// Asked for while the job was being started, the end left nothing to read
// on the descriptor: it is asked once the job runs all the same.
TEST_F(Commands, AnEndAskedBeforeTheJobRanEndsIt) {
  int quiet[2];
  ASSERT_EQ(pipe2(quiet, O_CLOEXEC | O_NONBLOCK), 0);
  JobWatch watch;
  watch.end_fd = quiet[0];
  watch.end_requested = [] { return true; };
  FixedClass priority(kClassRegular);
  LinuxConsole console(null_, null_, null_, ConsoleStyle{});
  LinuxCommandService command(priority, console);
  const JobOutcome outcome = command.run_command("exec sleep 60", {}, watch, nullptr);
  close(quiet[0]);
  close(quiet[1]);
  EXPECT_TRUE(outcome.ended_on_request);
  EXPECT_EQ(outcome.signal, SIGTERM);
}

// The job's process exists when its start is told, but its command runs
// only once the start is recorded: told no, it runs nothing.
TEST_F(Commands, AJobWhoseStartIsNotRecordedRunsNothing) {
  FixedClass priority(kClassRegular);
  LinuxConsole console(null_, null_, null_, ConsoleStyle{});
  LinuxCommandService command(priority, console);
  int told = 0;
  bool ran_when_told = true;
  JobWatch watch{[&](int process_group) {
    told = process_group;
    ran_when_told = std::filesystem::exists(scratch_ / "ran");
    return false;
  }};
  const JobOutcome outcome = command.run_command("touch ran", {}, watch, nullptr);
  EXPECT_GT(told, 0);
  EXPECT_FALSE(ran_when_told);
  EXPECT_FALSE(outcome.started);
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "ran"));
  // Its process was waited for.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Commands, AnInterpreterThatCannotStartIsNotAJob) {
  FixedClass priority(kClassRegular);
  LinuxConsole console(null_, null_, null_, ConsoleStyle{});
  LinuxCommandService command(priority, console, "/no/such/sh");
  bool told = false;
  std::string said;
  JobWatch watch{[&told](int) { return told = true; }};
  watch.output = [&said](std::string_view bytes) { said.append(bytes); };
  JobOutcome outcome = command.run_command("touch ran", {}, watch, nullptr);
  EXPECT_FALSE(outcome.started);
  // Its start is told before its exec, which then fails.
  EXPECT_TRUE(told);
  EXPECT_EQ(said, "vornd: the job was not started: cannot run /no/such/sh: No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "ran"));
  // Its process was waited for.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Commands, EachClassIsAppliedToTheJobAndNeverToTheServer) {
  if (!current_scheduling_limits().privileged) GTEST_SKIP() << "needs CAP_SYS_NICE (root)";
  const int server_nice = getpriority(PRIO_PROCESS, 0);
  const int server_policy = sched_getscheduler(0);
  struct {
    int32_t priority_class;
    int policy;
    int nice;
  } cases[] = {
      {kClassTimeCritical, SCHED_OTHER, -20},
      {kClassServer, SCHED_OTHER, -10},
      {kClassRegular, SCHED_OTHER, 0},
      {kClassIdle, SCHED_IDLE, server_nice},
  };
  for (const auto& c : cases) {
    ProcessStat stat = job_stat(c.priority_class);
    EXPECT_EQ(stat.policy, c.policy) << "class " << c.priority_class;
    EXPECT_EQ(stat.nice, c.nice) << "class " << c.priority_class;
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), server_nice);
    EXPECT_EQ(sched_getscheduler(0), server_policy);
  }
}

TEST_F(Commands, AJobRunsInItsOwnProcessGroup) {
  ProcessStat stat = job_stat(kClassRegular);
  EXPECT_NE(stat.process_group, getpgrp());
}

// Runs body in a child process once prepare (which gives a failure text, or
// an empty one) has set it up; what body returns is a failure text.
std::string in_child(const std::function<std::string()>& prepare,
                     const std::function<std::string()>& body) {
  int report[2];
  if (pipe(report) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    std::string failure = prepare();
    if (failure.empty()) failure = body();
    ssize_t ignored = write(report[1], failure.data(), failure.size());
    (void)ignored;
    _exit(0);
  }
  close(report[1]);
  std::string failure;
  char buffer[512];
  ssize_t n;
  while ((n = read(report[0], buffer, sizeof buffer)) > 0) {
    failure.append(buffer, static_cast<std::size_t>(n));
  }
  close(report[0]);
  waitpid(pid, nullptr, 0);
  return failure;
}

// Runs body in a child process as the user nobody.
std::string as_unprivileged_user(const std::function<std::string()>& body) {
  return in_child(
      [] {
        bool ok = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
        return std::string(ok ? "" : "cannot become nobody");
      },
      body);
}

TEST_F(Commands, UnprivilegedTheServerRefusesHigherClassesAndStillRunsLowerOnes) {
  if (geteuid() != 0 && current_scheduling_limits().privileged) {
    GTEST_SKIP() << "privileged without being root: cannot test as an ordinary user here";
  }
  if (getpriority(PRIO_PROCESS, 0) != 0) GTEST_SKIP() << "the tests run niced";
  ASSERT_EQ(chown(scratch_.path().c_str(), 65534, 65534), 0);
  auto body = [&]() -> std::string {
    LinuxPriorityService priority;
    if (priority.DosSetPriority(kPriorityScopeProcess, kClassTimeCritical, 0, 0) !=
        kErrorAccessDenied) {
      return "class 3 was not refused";
    }
    if (priority.DosSetPriority(kPriorityScopeProcess, kClassServer, 0, 0) != kErrorAccessDenied) {
      return "class 4 was not refused";
    }
    LinuxConsole console(null_, null_, null_, ConsoleStyle{});
    LinuxCommandService command(priority, console);
    for (int32_t c : {kClassIdle, kClassRegular}) {
      if (priority.DosSetPriority(kPriorityScopeProcess, static_cast<uint32_t>(c), 0, 0) != 0) {
        return "class " + std::to_string(c) + " was refused";
      }
      command.run_command("cat /proc/self/stat > stat", {}, kUnwatched, nullptr);
      ProcessStat stat = parse_stat(ScratchDirectory::read(scratch_ / "stat"));
      int expected = c == kClassIdle ? SCHED_IDLE : SCHED_OTHER;
      if (stat.policy != expected) return "class " + std::to_string(c) + " ran at another policy";
    }
    // Going idle for one job did not make the server idle for the next.
    if (sched_getscheduler(0) != SCHED_OTHER) return "the server itself went idle";
    return "";
  };
  EXPECT_EQ(geteuid() == 0 ? as_unprivileged_user(body) : body(), "");
}

// Runs body in a child that leads a session whose controlling terminal is the
// pty, as the server does when started in a terminal window.
std::string in_terminal_session(const PseudoTerminal& terminal,
                                const std::function<std::string()>& body) {
  return in_child(
      [&] {
        bool ok = setsid() >= 0 && ioctl(terminal.slave(), TIOCSCTTY, 0) == 0;
        return std::string(ok ? "" : "cannot take the terminal");
      },
      body);
}

bool has_word(const std::string& text, const std::string& word) {
  std::istringstream words(text);
  for (std::string w; words >> w;) {
    if (w == word) return true;
  }
  return false;
}

TEST_F(Commands, AJobOwnsTheTerminalInNormalModeAndGivesItBack) {
  PseudoTerminal terminal;
  std::string failure = in_terminal_session(terminal, [&]() -> std::string {
    StopSignals stop;
    FixedClass priority(kClassRegular);
    LinuxConsole console(terminal.slave(), terminal.slave(), terminal.slave(), ConsoleStyle{});
    console.enter_key_mode();
    LinuxCommandService command(priority, console);
    command.run_command("stty -a < /dev/tty > stty; cat /proc/self/stat > stat", {}, kUnwatched, nullptr);

    ProcessStat stat = parse_stat(ScratchDirectory::read(scratch_ / "stat"));
    if (stat.process_group == getpgrp()) return "the job ran in the server's group";
    if (stat.terminal_foreground_group != stat.process_group) return "the job was not foreground";
    std::string modes = ScratchDirectory::read(scratch_ / "stty");
    if (!has_word(modes, "icanon") || !has_word(modes, "echo")) return "no normal mode: " + modes;
    if (tcgetpgrp(terminal.slave()) != getpgrp()) return "the terminal was not taken back";
    termios now = {};
    tcgetattr(terminal.slave(), &now);
    if ((now.c_lflag & ICANON) != 0) return "key mode not back";
    return "";
  });
  EXPECT_EQ(failure, "");
}

TEST_F(Commands, CtrlCReachesTheJobAndNotTheServer) {
  PseudoTerminal terminal;
  std::thread keyboard([&] {
    // Press Ctrl+C once the job has said it runs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(scratch_ / "ready") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    terminal.type("\x03");
  });
  std::string failure = in_terminal_session(terminal, [&]() -> std::string {
    StopSignals stop;
    FixedClass priority(kClassRegular);
    LinuxConsole console(terminal.slave(), terminal.slave(), terminal.slave(), ConsoleStyle{});
    console.enter_key_mode();
    LinuxCommandService command(priority, console);
    JobOutcome outcome = command.run_command("touch ready; exec sleep 10", {}, kUnwatched, nullptr);
    if (outcome.signal != SIGINT) return "job ended with signal " + std::to_string(outcome.signal);
    if (StopSignals::requested()) return "the server was asked to stop";
    return "";
  });
  keyboard.join();
  EXPECT_EQ(failure, "");
}

TEST(JobDescriptors, AJobInheritsNoDescriptorOfTheServer) {
  ScratchDirectory spool("vorn-spool");
  ScratchDirectory work("vorn-fds");
  chmod(spool.path().c_str(), 0700);
  ScopedEnvironment environment({{"VORND_SPOOL", spool.path().c_str()}});
  LinuxPlatform platform;
  Platform& services = platform.services();
  ASSERT_EQ(services.queue.DosCreateQueue(queue_name_for_number(7).c_str()), kNoError);

  std::string listing = work / "fds";
  JobOutcome outcome = services.command.run_command(("ls -l /proc/self/fd/ > " + listing).c_str(), {}, kUnwatched, nullptr);
  ASSERT_TRUE(outcome.started);
  std::string fds = ScratchDirectory::read(listing);
  EXPECT_NE(fds.find(" 1 -> " + listing), std::string::npos) << fds;
  EXPECT_EQ(fds.find(spool.path().string()), std::string::npos) << fds;
  EXPECT_EQ(fds.find("inotify"), std::string::npos) << fds;
  EXPECT_EQ(services.queue.DosCloseQueue(), kNoError);
}


// ---- The job's own terminal, and its output relayed ----

// Runs text on a console on terminal, in a session of its own as a server
// in a terminal window; *kept gets what the watch was told of the output.
std::string run_on_terminal(const PseudoTerminal& terminal, const std::string& text, std::string* kept,
                            const std::function<std::string(const JobOutcome&)>& check) {
  return in_terminal_session(terminal, [&]() -> std::string {
    StopSignals stop;
    FixedClass priority(kClassRegular);
    LinuxConsole console(terminal.slave(), terminal.slave(), terminal.slave(), ConsoleStyle{});
    console.enter_key_mode();
    LinuxCommandService command(priority, console);
    JobWatch watch;
    watch.output = [kept](std::string_view bytes) { kept->append(bytes); };
    const JobOutcome outcome = command.run_command(text.c_str(), {}, watch, nullptr);
    return check(outcome);
  });
}

void set_window_size(const PseudoTerminal& terminal, unsigned short rows, unsigned short columns) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = columns;
  ASSERT_EQ(ioctl(terminal.slave(), TIOCSWINSZ, &size), 0);
}

// A job sees a terminal of its own (not the server's) at the console's size,
// with nothing of the server's but it open; what it writes reaches the
// console and the watch, the watch's copy as the job wrote it.
TEST_F(Commands, AJobHasATerminalOfItsOwnAtTheConsolesSize) {
  PseudoTerminal terminal;
  set_window_size(terminal, 33, 101);
  const std::string console_name = ttyname(terminal.slave());
  std::string kept;
  const std::string failure = run_on_terminal(
      terminal, "tty > tty; stty size > size; ls -l /proc/self/fd > fds; printf 'one\\ntwo\\n'", &kept,
      [&](const JobOutcome& outcome) -> std::string {
        if (outcome.exit_status != 0) return "the job failed";
        if (kept != "one\ntwo\n") return "kept \"" + kept + "\"";
        return "";
      });
  EXPECT_EQ(failure, "");
  const std::string tty = ScratchDirectory::read(scratch_ / "tty");
  EXPECT_EQ(tty.rfind("/dev/pts/", 0), 0u) << tty;
  EXPECT_NE(tty, console_name + "\n");
  EXPECT_EQ(ScratchDirectory::read(scratch_ / "size"), "33 101\n");
  // Neither the console nor the server's end of the job's terminal.
  const std::string fds = ScratchDirectory::read(scratch_ / "fds");
  EXPECT_EQ(fds.find(console_name), std::string::npos) << fds;
  EXPECT_EQ(fds.find("ptmx"), std::string::npos) << fds;
  EXPECT_NE(fds.find(" 2 -> " + tty.substr(0, tty.size() - 1)), std::string::npos) << fds;
  EXPECT_NE(terminal.read_screen().find("one\r\ntwo\r\n"), std::string::npos);
}

// The console's new size reaches the job's terminal while the job runs.
TEST_F(Commands, ANewWindowSizeIsPassedOn) {
  PseudoTerminal terminal;
  set_window_size(terminal, 24, 80);
  std::thread resizer([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(scratch_ / "ready") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    set_window_size(terminal, 50, 132);
  });
  std::string kept;
  const std::string failure = run_on_terminal(
      terminal, "trap 'stty size > size; exit 0' WINCH; touch ready; while :; do sleep 0.02; done", &kept,
      [](const JobOutcome& outcome) { return outcome.exit_status == 0 ? "" : std::string("no WINCH"); });
  resizer.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(ScratchDirectory::read(scratch_ / "size"), "50 132\n");
}

// Without a terminal the job's standard output and error are one pipe: to
// the server's standard output and to the watch, in the order written, all
// of it, also what was written just before the job ended.
TEST_F(Commands, WithoutATerminalOutputAndErrorAreRelayedWhole) {
  ScratchDirectory out_dir("vorn-relayed");
  const std::string relayed = out_dir / "relayed";
  const int standard_output = open(relayed.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(standard_output, 0);
  FixedClass priority(kClassRegular);
  LinuxConsole console(null_, null_, standard_output, ConsoleStyle{});
  LinuxCommandService command(priority, console);
  std::string kept;
  JobWatch watch;
  watch.output = [&kept](std::string_view bytes) { kept.append(bytes); };
  const JobOutcome outcome = command.run_command(
      "[ -t 1 ] || echo not-a-terminal; echo err >&2; head -c 300000 /dev/zero | tr '\\0' x; exit 4", {},
      watch, nullptr);
  close(standard_output);
  EXPECT_EQ(outcome.exit_status, 4);
  const std::string expected = "not-a-terminal\nerr\n" + std::string(300000, 'x');
  EXPECT_EQ(kept.size(), expected.size());
  EXPECT_TRUE(kept == expected) << kept.substr(0, 40);
  EXPECT_TRUE(ScratchDirectory::read(relayed) == expected);
}

// A process the job left behind holding the pipe does not hold the server:
// the wait returns once the job's leader has ended and its output is read.
TEST_F(Commands, AProcessLeftBehindDoesNotHoldTheServer) {
  FixedClass priority(kClassRegular);
  LinuxConsole console(null_, null_, null_, ConsoleStyle{});
  LinuxCommandService command(priority, console);
  std::string kept;
  int group = 0;
  JobWatch watch;
  watch.started = [&group](int process_group) {
    group = process_group;
    return true;
  };
  watch.output = [&kept](std::string_view bytes) { kept.append(bytes); };
  const JobOutcome outcome = command.run_command("(sleep 60; echo late) & echo early", {}, watch, nullptr);
  ASSERT_GT(group, 0);
  kill(-group, SIGKILL);  // the sleeper, which the job started
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(kept, "early\n");
}

// The groups a login of the user gets, as the system's own tool lists them.
std::string login_groups(const std::string& user) {
  std::string listed;
  if (FILE* id = popen(("id -G " + user).c_str(), "r"); id != nullptr) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, id) != nullptr) listed += buffer;
    pclose(id);
  }
  std::istringstream words(listed);
  std::vector<std::string> groups;
  for (std::string word; words >> word;) groups.push_back(word);
  std::sort(groups.begin(), groups.end());
  std::string sorted;
  for (const std::string& group : groups) sorted += group + " ";
  return sorted;
}

// A job run as a poster has the poster's uid, gid and groups (every one of
// them, and none of root's), on a terminal the poster owns; it cannot take
// root back.
TEST_F(Commands, AJobRunAsItsPosterHasThePostersIdsGroupsAndTerminal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a job as another user";
  std::string problem;
  ASSERT_TRUE(find_test_user(kTeamMemberA, &problem)) << problem;
  LinuxAccountService accounts;
  const std::optional<JobUser> member = accounts.find_user(kTeamMemberA);
  ASSERT_TRUE(member);
  PseudoTerminal terminal;
  std::string seen;
  const std::string failure = in_terminal_session(terminal, [&]() -> std::string {
    StopSignals stop;
    FixedClass priority(kClassRegular);
    LinuxConsole console(terminal.slave(), terminal.slave(), terminal.slave(), ConsoleStyle{});
    LinuxCommandService command(priority, console);
    JobWatch watch;
    watch.output = [&seen](std::string_view bytes) { seen.append(bytes); };
    const JobOutcome outcome = command.run_command(
        "echo \"U[$(id -u) $(id -ru)] G[$(id -g) $(id -rg)] S[$(id -G | tr ' ' '\\n' | sort | tr '\\n' ' ')]"
        " T[$(stat -L -c %u /proc/self/fd/0)]\"; setpriv --reuid=0 true 2>/dev/null && echo ROOT-AGAIN; true",
        {}, watch, &*member);
    if (outcome.exit_status != 0) return "the job ended otherwise: " + std::to_string(outcome.exit_status);
    return seen;
  });
  const std::string uid = std::to_string(member->uid);
  const std::string gid = std::to_string(member->gid);
  EXPECT_EQ(failure, "U[" + uid + " " + uid + "] G[" + gid + " " + gid + "] S[" + login_groups(kTeamMemberA) +
                         "] T[" + uid + "]\n");
}

// A poster whose groups cannot be taken runs nothing: the child says which
// step failed and the job does not start.
TEST_F(Commands, AJobWhosePostersIdsCannotBeTakenDoesNotRun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a job as another user";
  JobUser impossible;
  impossible.name = "too-many-groups";
  impossible.uid = 65534;
  impossible.gid = 65534;
  impossible.groups.assign(70000, 65534);  // more than a process may have
  FixedClass priority(kClassRegular);
  LinuxConsole console(null_, null_, null_, ConsoleStyle{});
  LinuxCommandService command(priority, console);
  std::string kept;
  JobWatch watch;
  watch.output = [&kept](std::string_view bytes) { kept.append(bytes); };
  const JobOutcome outcome = command.run_command("touch ran", {}, watch, &impossible);
  EXPECT_FALSE(outcome.started);
  EXPECT_NE(kept.find("vornd: the job was not started: setgroups (the poster's groups) failed"), std::string::npos)
      << kept;
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "ran"));
}

}  // namespace

}  // namespace vorn::server
