// The real vornd killed with SIGKILL at every step of handling a request:
// nothing posted is lost, nothing that started runs twice, and the next
// server gets the queue at once.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "support/posted_line.h"
#include "support/processes.h"
#include "queue/spool/job_process.h"
#include "reliability/harness.h"
#include "queue/spool/spool_listing.h"
#include "queue/spool/spool_lock.h"
#include "queue/spool/spool_post.h"

namespace vorn {

using queue::ListedRequest;
using queue::QueueListing;
using queue::SpoolArea;
using queue::Status;
using queue::area_path;
using queue::list_queue;
using queue::lock_queue;
using queue::post_request;
using queue::process_start_time;
using queue::queue_is_served;

namespace reliability {
namespace {

// One spool with its files; each test case gets a fresh one.
struct Bench {
  Scratch scratch;
  fs::path spool = scratch / "spool";
  fs::path console = scratch / "console";
  fs::path server_log = scratch / "server.log";
  fs::path ledger = scratch / "ledger";
  std::string queue = prepare_queue(spool);

  std::unique_ptr<ServerProcess> start_server() const {
    return std::make_unique<ServerProcess>(spool, console, std::vector<std::string>{"LOG=" + server_log.string()});
  }
  // Posts through the real vorn; returns the id it printed.
  std::string post(const std::vector<std::string>& arguments) const {
    const ProgramResult result = run_vorn(spool, arguments);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return parse_posted_line(result.out).id;
  }
  // Posts a job that appends the token and waits for the test's word, then
  // waits until a server has run it.
  void run_marker(const std::string& token) const {
    post({ledger_command(token, ledger)});
    EXPECT_TRUE(wait_until([&] { return count_lines(read_lines(ledger))[token] == 1; })) << token;
  }
  void stop_server(ServerProcess& server) const {
    post({"::STOP"});
    EXPECT_EQ(server.wait_exit(), 0) << read_file(console);
  }
  // True when a new server could take the queue now.
  bool lock_is_free() const {
    int fd = -1;
    const Status status = lock_queue(queue, &fd);
    if (fd >= 0) close(fd);
    return status.ok();
  }
  bool served() const { return queue_is_served(queue); }
};

// Reads what one writer of the FIFO writes, from its open to its close.
std::string take_fifo_line(const fs::path& fifo) {
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  bool writer_seen = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[1024];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      writer_seen = true;
    } else if (got == 0 && writer_seen) {
      break;  // the writer closed it
    }
  }
  close(fd);
  return text;
}

// The line after the last line that holds `part`, or "" when there is none.
std::string line_after_last(const std::vector<std::string>& lines, const std::string& part) {
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (lines[i].find(part) != std::string::npos) return i + 1 < lines.size() ? lines[i + 1] : "";
  }
  return "";
}

enum class Step { kTakenNotStarted, kJobRunning, kJobEndedNotReleased };

// Each step is reached exactly: the job log is a FIFO, so the server stops
// in the open of the job log's line until the test reads it, and the job
// waits for a file the test makes.
TEST(ServerKills, AtEachStepOfAJobTheNextServerNeitherLosesNorRepeatsIt) {
  struct {
    const char* name;
    Step step;
    bool interrupted;  // else put back in line and run by the next server
  } cases[] = {
      {"taken, before its start line", Step::kTakenNotStarted, false},
      {"while its job runs", Step::kJobRunning, true},
      {"after its job, before release", Step::kJobEndedNotReleased, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    OrphanReaper reaper;
    const fs::path job_log = bench.scratch / "job.fifo";
    const fs::path go = bench.scratch / "go";
    ASSERT_EQ(mkfifo(job_log.c_str(), 0600), 0);
    const std::string id = bench.post({"LOG=" + job_log.string(), ledger_command("job", bench.ledger) +
                                                                       "; while [ ! -e '" + go.string() +
                                                                       "' ]; do sleep 0.01; done"});
    ASSERT_FALSE(id.empty());
    auto first = bench.start_server();
    if (c.step != Step::kTakenNotStarted) {
      EXPECT_NE(take_fifo_line(job_log).find("QP:00"), std::string::npos);
      ASSERT_TRUE(wait_until([&] { return count_lines(read_lines(bench.ledger))["job"] == 1; }));
    }
    if (c.step == Step::kJobEndedNotReleased) std::ofstream(go) << "go\n";
    if (c.step != Step::kJobRunning) {
      ASSERT_TRUE(wait_until([&] { return blocked_opening_fifo(first->pid()); })) << read_file(bench.console);
    }
    first->kill_hard();
    EXPECT_TRUE(bench.lock_is_free());

    // The next server's job log is a plain file again; the job may end.
    fs::remove(job_log);
    std::ofstream(go) << "go\n";
    const std::size_t seen = read_file(bench.console).size();
    auto next = bench.start_server();
    bench.run_marker("after");
    bench.stop_server(*next);
    reaper.reap_all();

    EXPECT_EQ(count_lines(read_lines(bench.ledger))["job"], 1) << read_file(bench.ledger);
    const std::string said = read_file(bench.console).substr(seen);
    const std::vector<std::string> log = log_texts(bench.server_log);
    const ProgramResult list = run_vorn(bench.spool, {"LIST"});
    if (c.interrupted) {
      const std::string notice = "Kept " + id + " aside: it was running when its server stopped";
      EXPECT_NE(said.find(notice), std::string::npos) << said;
      EXPECT_EQ(count_of(read_file(bench.server_log), notice), 1u);
      EXPECT_NE(list.out.find("Interrupted, kept aside"), std::string::npos) << list.out;
      EXPECT_NE(list.out.find(id), std::string::npos) << list.out;
      EXPECT_FALSE(fs::exists(job_log)) << "the next server wrote nothing for it";
    } else {
      const std::string notice = "Requeued " + id + ": its server stopped before starting it";
      EXPECT_NE(said.find(notice), std::string::npos) << said;
      EXPECT_NE(read_file(bench.server_log).find(notice), std::string::npos);
      EXPECT_EQ(line_after_last(log, "C:\"echo job").rfind("DONE in ", 0), 0u);
      EXPECT_EQ(list.out.find(id), std::string::npos) << list.out;
    }
    if (c.step == Step::kJobRunning) {
      // Its job was cut off from its server: no DONE for it, ever.
      EXPECT_EQ(line_after_last(log, "C:\"echo job").find("DONE"), std::string::npos);
    }
  }
}

// How the job of a start is posted: as a file before the server starts, or
// through the socket of the server waiting idle, which journals it as
// started and starts it with no flush of its own.
enum class Posting { kFile, kSocket };

// The server's system calls from the take of a request to the first wait
// for its job, as a tracer names them, each with its ordinal among the
// calls of its name since the server's exec: "renameat" 2 is the second
// renameat the server makes. Its listener thread is not traced.
struct Call {
  std::string name;
  int nth;
};

std::vector<Call> calls_of_a_start(const fs::path& trace) {
  std::vector<Call> window;
  std::map<std::string, int> seen;
  bool taken = false;
  bool made = false;
  for (const std::string& line : read_lines(trace)) {
    const std::size_t open = line.find('(');
    if (open == std::string::npos || line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0) continue;
    const std::string name = line.substr(0, open);
    // A lock the listener thread holds at that moment waits in the kernel
    // only at times: no step of a start, and no call a second run makes alike.
    if (name == "futex") continue;
    const int nth = ++seen[name];
    taken = taken || (name.rfind("rename", 0) == 0 && line.find("\"taken/") != std::string::npos);
    if (!taken) continue;
    window.push_back({name, nth});
    made = made || name == "clone" || name == "clone3" || name == "vfork";
    if (made && name == "wait4") break;
  }
  return window;
}

// A ledger line "<server's pid> <job's pid>", as the job writes it.
struct JobLine {
  pid_t server = 0;
  pid_t job = 0;
};

std::vector<JobLine> job_lines(const fs::path& ledger) {
  std::vector<JobLine> lines;
  for (const std::string& line : read_lines(ledger)) {
    JobLine parsed;
    if (std::sscanf(line.c_str(), "%d %d", &parsed.server, &parsed.job) == 2) lines.push_back(parsed);
  }
  return lines;
}

bool process_lives(pid_t pid) {
  uint64_t started = 0;
  return process_start_time(pid, &started);
}

const std::string kStraceProgram = "/usr/bin/strace";

// The server under the tracer, with its arguments; the leak checker of a
// sanitizer build cannot work under a tracer.
std::vector<std::string> traced(const std::vector<std::string>& strace_arguments) {
  std::vector<std::string> words = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", kStraceProgram, "-qq"};
  words.insert(words.end(), strace_arguments.begin(), strace_arguments.end());
  return words;
}

// The same command, but for how long the job sleeps: the calls are the same.
std::string job_command(const fs::path& ledger, const char* seconds) {
  return "echo $PPID $$ >> '" + ledger.string() + "'; exec sleep " + seconds;
}

// Posts the job as posting says to the traced server, which is started
// first for a post on the socket and waits idle for it; vorn's exit code.
// A server killed before it is idle leaves vorn to post its own file.
int post_to_traced(const Bench& bench, Posting posting, const char* seconds, ServerProcess& tracer) {
  if (posting == Posting::kSocket) {
    // The server is the tracer's child; idle, its main thread waits in ppoll.
    EXPECT_TRUE(wait_until([&] {
      if (tracer.ended()) return true;
      std::ifstream children("/proc/" + std::to_string(tracer.pid()) + "/task/" + std::to_string(tracer.pid()) +
                             "/children");
      pid_t server = 0;
      return children >> server && fs::exists(bench.queue + "/post.sock") &&
             waits_in_ppoll("/proc/" + std::to_string(server) + "/task/" + std::to_string(server));
    }));
  }
  return run_vorn(bench.spool, {job_command(bench.ledger, seconds)}).exit_code;
}

// The calls of one start, as the tracer saw them in a server that ran it.
std::vector<Call> trace_a_start(Posting posting) {
  Bench bench;
  const fs::path trace = bench.scratch / "trace";
  if (posting == Posting::kFile) bench.post({job_command(bench.ledger, "000")});
  ServerProcess server(bench.spool, bench.console, {"LOG=" + bench.server_log.string()}, "/tmp", std::nullopt,
                       std::nullopt, traced({"-o", trace.string()}));
  if (posting == Posting::kSocket) {
    EXPECT_EQ(post_to_traced(bench, posting, "000", server), 0);
  }
  EXPECT_TRUE(wait_until([&] { return !job_lines(bench.ledger).empty(); }));
  bench.post({"::STOP"});
  EXPECT_EQ(server.wait_exit(), 0) << read_file(bench.console);
  return calls_of_a_start(trace);
}

// Kills the server just before call; true when the killed server's job had
// begun. Whatever it left, the next server never runs a job while the
// killed server's job runs, never runs again a job whose command had
// begun, and loses no post it answered.
bool killed_at(const Call& call, Posting posting) {
  Bench bench;
  OrphanReaper reaper;
  if (posting == Posting::kFile) bench.post({job_command(bench.ledger, "600")});
  const std::string inject = "inject=" + call.name + ":signal=SIGKILL:when=" + std::to_string(call.nth);
  ServerProcess first(bench.spool, bench.console, {"LOG=" + bench.server_log.string()}, "/tmp", std::nullopt,
                      std::nullopt, traced({"-o", "/dev/null", "-e", inject}));
  const bool answered = posting == Posting::kFile || post_to_traced(bench, posting, "600", first) == 0;
  EXPECT_EQ(first.wait_exit(), 128 + SIGKILL) << "not killed there:\n" << read_file(bench.console);

  auto next = bench.start_server();
  bench.post({"echo after >> '" + bench.ledger.string() + "'"});
  // The next server runs the marker, or the job again when it had not begun.
  EXPECT_TRUE(wait_until([&] {
    const std::vector<JobLine> lines = job_lines(bench.ledger);
    return count_lines(read_lines(bench.ledger))["after"] == 1 ||
           std::any_of(lines.begin(), lines.end(), [&](const JobLine& l) { return l.server == next->pid(); });
  })) << read_file(bench.console);
  std::vector<pid_t> killed_servers_jobs;
  bool run_by_next = false;
  for (const JobLine& line : job_lines(bench.ledger)) {
    if (line.server == next->pid()) {
      run_by_next = true;
    } else {
      killed_servers_jobs.push_back(line.job);
    }
  }
  for (pid_t job : killed_servers_jobs) {
    EXPECT_FALSE(process_lives(job)) << "the killed server's job runs beside the next server's";
  }
  EXPECT_LE(killed_servers_jobs.size(), 1u);
  EXPECT_FALSE(run_by_next && !killed_servers_jobs.empty()) << "its job began twice";
  if (answered && !run_by_next && killed_servers_jobs.empty()) {
    const ProgramResult list = run_vorn(bench.spool, {"LIST"});
    EXPECT_NE(list.out.find("kept aside"), std::string::npos) << "an answered post was lost:\n" << list.out;
  }
  next->kill_hard();
  for (const JobLine& line : job_lines(bench.ledger)) {
    if (process_lives(line.job)) kill(line.job, SIGKILL);
  }
  reaper.reap_all();
  return !killed_servers_jobs.empty();
}

// A server killed just before each system call of a start (the tracer
// delivers SIGKILL as the call is entered), posted both ways.
TEST(ServerKills, AtEachSystemCallOfAStartTheNextServerNeverRunsTwoJobs) {
  if (!fs::exists(kStraceProgram)) GTEST_SKIP() << "needs strace (scripts/setup test installs it)";
  for (const Posting posting : {Posting::kFile, Posting::kSocket}) {
    const char* way = posting == Posting::kFile ? "a file posted before the server starts"
                                                : "a post on the socket of the idle server";
    SCOPED_TRACE(way);
    const std::vector<Call> window = trace_a_start(posting);
    ASSERT_GT(window.size(), 5u) << "no start seen in the trace";
    int ran = 0;
    for (const Call& call : window) {
      SCOPED_TRACE(call.name + " " + std::to_string(call.nth));
      ran += killed_at(call, posting) ? 1 : 0;
    }
    std::cout << way << ": kills before each of " << window.size()
              << " system calls of a start; the killed server's job had begun in " << ran << " of them\n";
  }
}

// Kills at random moments, while a poster posts a burst: at start-up and
// recovery, at a take, during jobs, between a job and its release.
TEST(ServerKills, RandomKillsDuringAPostBurstLoseNothingAndRunNothingTwice) {
  std::mt19937 random(test_seed("random server kills"));
  const std::size_t requests = scaled(400, 60);
  const int least_kills = static_cast<int>(scaled(120, 30));
  Bench bench;
  OrphanReaper reaper;

  const unsigned poster_seed = random();
  const pid_t poster = fork();
  if (poster == 0) {
    std::mt19937 poster_random(poster_seed);
    for (std::size_t i = 0; i < requests; ++i) {
      const auto priority = static_cast<uint8_t>(poster_random() % 16);
      if (!post_request(bench.queue, job(ledger_command("t" + std::to_string(i), bench.ledger)), priority)
               .status.ok()) {
        _exit(1);
      }
    }
    _exit(0);
  }
  ASSERT_GT(poster, 0);

  int kills = 0;
  bool posting = true;
  const auto drained = [&] {
    for (SpoolArea area : {SpoolArea::kWaiting, SpoolArea::kTaken, SpoolArea::kStarted}) {
      if (!names_in(area_path(bench.queue, area)).empty()) return false;
    }
    return true;
  };
  while (kills < least_kills * 20 && (kills < least_kills || posting || !drained())) {
    auto server = bench.start_server();
    if (random() % 8 == 0) {
      // Somewhere in start-up: before the lock, in recovery, or just after.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    } else {
      ASSERT_TRUE(wait_until([&] { return bench.served() || server->ended(); }));
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 15000));
    }
    ASSERT_FALSE(server->ended()) << "a server ended on its own (exit " << server->wait_exit() << "):\n"
                                  << read_file(bench.console);
    server->kill_hard();
    ++kills;
    ASSERT_TRUE(bench.lock_is_free()) << "after kill " << kills;
    if (posting) {
      int status = 0;
      if (waitpid(poster, &status, WNOHANG) == poster) {
        posting = false;
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the poster failed";
      }
    }
  }
  ASSERT_FALSE(posting) << "the poster did not finish";

  // Whatever is left is served by one last server that is let be.
  ASSERT_TRUE(post_request(bench.queue, job("::STOP"), 0).status.ok());
  auto last = bench.start_server();
  ASSERT_EQ(last->wait_exit(kLongPatience), 0) << read_file(bench.console);
  reaper.reap_all();

  const std::map<std::string, int> runs = count_lines(read_lines(bench.ledger));
  QueueListing listing;
  ASSERT_TRUE(list_queue(bench.queue, &listing).ok());
  EXPECT_TRUE(listing.waiting.empty());
  EXPECT_TRUE(listing.in_hand.empty());
  EXPECT_TRUE(listing.set_aside.empty()) << listing.set_aside.front().reason;
  std::set<std::string> interrupted;
  const std::string console = read_file(bench.console);
  const std::string server_log = read_file(bench.server_log);
  for (const ListedRequest& aside : listing.interrupted) {
    ASSERT_TRUE(aside.readable) << aside.id;
    const std::string command = aside.request.command;
    interrupted.insert(command.substr(5, command.find(' ', 5) - 5));
    const std::string notice = "Kept " + aside.id + " aside";
    EXPECT_NE(console.find(notice), std::string::npos) << notice;
    EXPECT_NE(server_log.find(notice), std::string::npos) << notice;
  }
  std::size_t ran = 0;
  for (std::size_t i = 0; i < requests; ++i) {
    const std::string token = "t" + std::to_string(i);
    const auto found = runs.find(token);
    const int count = found == runs.end() ? 0 : found->second;
    EXPECT_LE(count, 1) << token << " ran twice";
    EXPECT_TRUE(count == 1 || interrupted.count(token) == 1) << token << " was lost";
    ran += count == 1;
  }
  EXPECT_EQ(runs.size(), ran) << "the ledger holds a token never posted";
  std::cout << "random server kills: " << kills << " kills survived, " << requests << " requests posted, "
            << ran << " ran once, " << interrupted.size() << " kept aside as interrupted ("
            << count_of(server_log, "Requeued ") << " put back in line), none lost or run twice\n";
}

// Every descriptor of the server is close-on-exec: a job's leftover
// background process holds neither the lock nor anything else of the queue.
TEST(ServerKills, AJobsLeftoverBackgroundProcessDoesNotHoldTheQueue) {
  Bench bench;
  OrphanReaper reaper;
  bench.post({"sleep 60 & echo $! >> '" + bench.ledger.string() + "'"});
  auto first = bench.start_server();
  ASSERT_TRUE(wait_until([&] { return read_lines(bench.ledger).size() == 1; }));
  const pid_t leftover = static_cast<pid_t>(std::stol(read_lines(bench.ledger)[0]));
  bench.run_marker("after");
  first->kill_hard();

  EXPECT_EQ(kill(leftover, 0), 0) << "the background process lives on";
  EXPECT_TRUE(bench.lock_is_free());
  for (const std::string& fd : names_in("/proc/" + std::to_string(leftover) + "/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink("/proc/" + std::to_string(leftover) + "/fd/" + fd, error).string();
    EXPECT_EQ(target.find(bench.spool.string()), std::string::npos) << fd << " -> " << target;
    EXPECT_EQ(target.find("inotify"), std::string::npos) << fd << " -> " << target;
    EXPECT_LE(std::stoi(fd), 2) << fd << " -> " << target;
  }
  auto next = bench.start_server();
  bench.run_marker("next");
  bench.stop_server(*next);
  kill(leftover, SIGKILL);
  reaper.reap_all();
}

// One job at a time across a server's death: the next server ends the job
// its killed server left running, and says so, before it runs another.
TEST(ServerKills, AJobLeftRunningIsEndedBeforeTheNextServerRunsAnother) {
  Bench bench;
  OrphanReaper reaper;
  const std::string id = bench.post({"echo $$ >> '" + bench.ledger.string() + "'; exec sleep 600"});
  auto first = bench.start_server();
  ASSERT_TRUE(wait_until([&] { return read_lines(bench.ledger).size() == 1; }));
  const pid_t job = static_cast<pid_t>(std::stol(read_lines(bench.ledger)[0]));
  // The record names the job before its command runs.
  const fs::path record = fs::path(bench.queue) / "jobs" / "running";
  ASSERT_NE(read_file(record).find(id), std::string::npos);
  first->kill_hard();
  uint64_t started = 0;
  ASSERT_TRUE(process_start_time(job, &started)) << "the job outlives its server";

  auto next = bench.start_server();
  bench.run_marker("after");
  EXPECT_FALSE(process_start_time(job, &started)) << "the job ran on beside the next";
  if (process_start_time(job, &started)) kill(job, SIGKILL);
  const std::string notice = "Ended the job of " + id;
  EXPECT_NE(read_file(bench.console).find(notice), std::string::npos) << read_file(bench.console);
  EXPECT_NE(read_file(bench.server_log).find(notice), std::string::npos) << read_file(bench.server_log);
  bench.stop_server(*next);
  reaper.reap_all();
}

}  // namespace
}  // namespace reliability

}  // namespace vorn
