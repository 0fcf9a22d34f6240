// The spool on a file system of its own, cut off under load as a power cut
// would cut it: the file system is shut down without flushing its journal
// at a random moment while a real server runs jobs and real posters post,
// every process is killed, and the file system is mounted again (its
// journal replayed) for the next round. Over all rounds every post that
// vorn answered with exit 0 runs once or is kept aside as interrupted,
// nothing runs twice, a post cancelled while it waited never runs, and the
// history holds every job that ran, once. Posts go through the running
// server's socket (its journal) and, while none listens, as files.
#include <fcntl.h>
#include <linux/types.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "queue/spool/history_file.h"
#include "reliability/harness.h"
#include "support/posted_line.h"
#include "support/processes.h"
#include "queue/spool/spool_listing.h"

namespace vorn {

using queue::HistoryOutcome;
using queue::HistoryReading;
using queue::HistoryRecord;
using queue::ListedRequest;
using queue::QueueListing;
using queue::list_queue;
using queue::read_history;

// The shutdown request that ext4, xfs and f2fs share, and its flag that
// drops what the journal has not committed, as a power cut drops it.
#ifndef FS_IOC_SHUTDOWN
#define FS_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif

namespace reliability {
namespace {

constexpr __u32 kShutdownWithoutLogFlush = 2;
const fs::path kMakeFileSystem = "/usr/sbin/mkfs.ext4";
const fs::path kMount = "/usr/bin/mount";

int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int run_quietly(const std::vector<std::string>& arguments) {
  ChildLaunch launch;
  launch.arguments = arguments;
  const ProgramResult result = run_program(launch, kLongPatience);
  if (result.exit_code != 0) std::cout << arguments[0] << ": " << result.out << result.err;
  return result.exit_code;
}

// An ext4 file system in an image file, mounted on a loop device that is
// let go at its unmount (mount's autoclear); unmounted at the end.
class LoopDisk {
 public:
  LoopDisk(const fs::path& image, const fs::path& where) : made_as_(image), image_(image), where_(where) {
    fs::create_directory(where_);
    const int fd = open(image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool sized = fd >= 0 && ftruncate(fd, 128 << 20) == 0;
    if (fd >= 0) close(fd);
    if (!sized || run_quietly({kMakeFileSystem, "-q", "-F", image_}) != 0) problem_ = "cannot make the file system";
  }
  ~LoopDisk() { unmount(); }
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;

  const std::string& problem() const { return problem_; }
  bool mount() {
    mounted_ = run_quietly({kMount, "-t", "ext4", "-o", "loop", image_, where_}) == 0;
    return mounted_;
  }
  // Shuts the file system down at once: what is not yet on the device is lost.
  bool cut_power() const {
    const int fd = open(where_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    __u32 flags = kShutdownWithoutLogFlush;
    const bool cut = fd >= 0 && ioctl(fd, FS_IOC_SHUTDOWN, &flags) == 0;
    if (!cut) std::cout << "shutdown: " << std::strerror(errno) << "\n";
    if (fd >= 0) close(fd);
    return cut;
  }
  // REQUIRES: nothing has a file open on it any more.
  bool unmount() {
    if (!mounted_) return true;
    mounted_ = umount2(where_.c_str(), 0) != 0;
    if (mounted_) {
      std::cout << "unmount: " << std::strerror(errno) << "; detached lazily\n";
      mounted_ = umount2(where_.c_str(), MNT_DETACH) != 0;
      return false;
    }
    return loop_let_go();
  }

 private:
  // Whether a loop device still reads the image. The file system can
  // outlive its unmount here: a mount namespace another test made while it
  // was mounted holds a copy of the mount. A mount of the same image would
  // then reuse that device, and the file system still shut down.
  bool image_attached() const {
    const std::string image = fs::absolute(image_).string();
    for (const auto& device : fs::directory_iterator("/sys/block")) {
      std::ifstream backing(device.path() / "loop" / "backing_file");
      std::string name;
      if (std::getline(backing, name) && name == image) return true;
    }
    return false;
  }
  // The next mount reads an image no loop device holds: this one, once its
  // device is let go, else a copy of it (nothing more reaches the old one,
  // whose file system is shut down).
  bool loop_let_go() {
    for (int look = 0; look < 40; ++look) {
      if (!image_attached()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const fs::path fresh = made_as_.string() + "." + std::to_string(++copies_);
    std::error_code error;
    fs::copy_file(image_, fresh, error);
    if (error) {
      std::cout << "unmount: cannot copy " << image_ << ": " << error.message() << "\n";
      return false;
    }
    fs::remove(image_, error);
    std::cout << "unmount: a loop device still holds " << image_ << "; the next mount reads a copy\n";
    image_ = fresh;
    return true;
  }

  fs::path made_as_;  // the image's first name; its copies are named after it
  fs::path image_;
  fs::path where_;
  bool mounted_ = false;
  int copies_ = 0;
  std::string problem_;
};

// What vorn said, on one line.
std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// The answer line of a post the poster cancels at once: "cancelled <token>"
// when vorn cancelled it while it waited, else "maybe <token>" (a server
// had taken it, or the cut came first), which binds nothing.
std::string cancel_at_once(const fs::path& spool, const std::string& token, const ProgramResult& posted) {
  const ProgramResult cancel = run_vorn(spool, {"CANCEL=" + parse_posted_line(posted.out).id});
  const bool cancelled = cancel.exit_code == 0 && cancel.out.rfind("cancelled ", 0) == 0 && cancel.err.empty();
  return (cancelled ? "cancelled " : "maybe ") + token + "\n";
}

// A poster that posts through the real vorn until a post is refused, and
// notes each answer in its own file beside the ledger: "ok <token>", or
// "refused <monotonic ns> <token> <what vorn said>" for the refusal that
// ends it. Every fifth post it cancels at once (cancel_at_once).
pid_t start_poster(const fs::path& spool, const fs::path& ledger, const fs::path& answers, const std::string& name) {
  return run_in_child([=] {
    for (int i = 0; i < 100000; ++i) {
      const std::string token = name + "-" + std::to_string(i);
      const ProgramResult result = run_vorn(spool, {ledger_command(token, ledger)});
      std::string line = result.exit_code == 0
                             ? "ok " + token + "\n"
                             : "refused " + std::to_string(monotonic_ns()) + " " + token + " " +
                                   one_line(result.err) + "\n";
      if (result.exit_code == 0 && i % 5 == 4) line = cancel_at_once(spool, token, result);
      const int fd = open(answers.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 2;
      close(fd);
      if (result.exit_code != 0) return 0;
    }
    return 0;
  });
}

// Kills every process left that this one adopted (a killed server's job,
// a killed poster's vorn), and their orphans in turn, as the cut ends them.
void end_every_orphan() {
  for (;;) {
    bool found = false;
    for (const std::string& name : names_in("/proc")) {
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = read_file("/proc/" + name + "/stat");
      const std::size_t close = stat.rfind(')');
      int parent = 0;
      if (close == std::string::npos || std::sscanf(stat.c_str() + close + 2, "%*c %d", &parent) != 1) continue;
      if (parent != getpid()) continue;
      kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
      found = true;
    }
    if (!found) return;
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
  }
}

// The token of a ledger command, as the history keeps the command.
std::string token_of(const std::string& command) {
  if (command.rfind("echo ", 0) != 0) return "";
  return command.substr(5, command.find(' ', 5) - 5);
}

// The spool on its loop disk, the proofs (ledger, answers, console, log)
// beside it where no cut reaches them.
struct Rig {
  Scratch scratch{512 << 20};
  fs::path mount_point = scratch / "disk";
  fs::path spool = mount_point / "spool";
  fs::path ledger = scratch / "ledger";
  fs::path console = scratch / "console";
  fs::path server_log = scratch / "server.log";
  LoopDisk disk{scratch / "image", mount_point};

  std::unique_ptr<ServerProcess> start_server() const {
    return std::make_unique<ServerProcess>(spool, console, std::vector<std::string>{"LOG=" + server_log.string()});
  }
};

// What the posters were told, over all rounds.
struct Answers {
  std::set<std::string> posted;
  std::set<std::string> cancelled;
  std::size_t refused = 0;
};

// One round: a server and posters at work for a random while, then the cut.
void run_round(Rig& rig, int round, std::mt19937& random, Answers* answers) {
  ASSERT_TRUE(rig.disk.mount()) << "round " << round << ": the file system does not mount again";
  if (round == 0) {
    ASSERT_FALSE(prepare_queue(rig.spool).empty());
  }
  auto server = rig.start_server();
  std::vector<pid_t> posters;
  std::vector<fs::path> files;
  for (int p = 0; p < 4; ++p) {
    files.push_back(rig.scratch / ("answers-" + std::to_string(round) + "-" + std::to_string(p)));
    posters.push_back(start_poster(rig.spool, rig.ledger, files.back(), "r" + std::to_string(round) + "p" +
                                                                          std::to_string(p)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 1400));
  const int64_t cut_at = monotonic_ns();
  ASSERT_TRUE(rig.disk.cut_power());
  for (pid_t poster : posters) EXPECT_EQ(exit_code_of(poster), 0) << "a poster could not note its answers";
  server->kill_hard();
  end_every_orphan();
  ASSERT_TRUE(rig.disk.unmount());

  for (const fs::path& file : files) {
    for (const std::string& line : read_lines(file)) {
      char token[64] = {};
      long long when = 0;
      if (std::sscanf(line.c_str(), "ok %63s", token) == 1) {
        answers->posted.insert(token);
      } else if (std::sscanf(line.c_str(), "cancelled %63s", token) == 1) {
        answers->cancelled.insert(token);
      } else if (std::sscanf(line.c_str(), "refused %lld %63s", &when, token) == 2) {
        EXPECT_GE(when, cut_at) << token << " was refused before the cut: " << line << "\n" << read_file(rig.console);
        ++answers->refused;
      }
    }
  }
}

TEST(PowerCut, EveryAnsweredPostRunsOnceOrIsKeptAsideAndTheHistoryIsWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "a loop device and a mount need root";
  if (!fs::exists(kMakeFileSystem)) GTEST_SKIP() << "needs mkfs.ext4 (scripts/setup test installs e2fsprogs)";
  std::mt19937 random(test_seed("power cut"));
  Rig rig;
  ASSERT_TRUE(rig.disk.problem().empty()) << rig.disk.problem();
  OrphanReaper reaper;
  Answers answers;
  const int rounds = static_cast<int>(scaled(8, 3));
  for (int round = 0; round < rounds; ++round) {
    run_round(rig, round, random, &answers);
    if (testing::Test::HasFatalFailure()) return;
  }

  // One last server, let be, serves what is left and stops.
  ASSERT_TRUE(rig.disk.mount());
  const std::string queue = prepare_queue(rig.spool);
  auto last = rig.start_server();
  ASSERT_EQ(run_vorn(rig.spool, {"::STOP"}).exit_code, 0);
  ASSERT_EQ(last->wait_exit(kLongPatience), 0) << read_file(rig.console);
  reaper.reap_all();

  const std::map<std::string, int> runs = count_lines(read_lines(rig.ledger));
  QueueListing listing;
  ASSERT_TRUE(list_queue(queue, &listing).ok());
  EXPECT_TRUE(listing.waiting.empty());
  EXPECT_TRUE(listing.in_hand.empty());
  for (const ListedRequest& aside : listing.set_aside) ADD_FAILURE() << aside.id << " set aside: " << aside.reason;
  std::set<std::string> interrupted;
  for (const ListedRequest& aside : listing.interrupted) interrupted.insert(token_of(aside.request.command));

  HistoryReading history;
  ASSERT_TRUE(read_history(queue, 1000000, &history).ok());
  EXPECT_EQ(history.damaged, 0u);
  std::map<std::string, std::vector<HistoryOutcome>> recorded;
  for (const HistoryRecord& record : history.records) {
    if (!token_of(record.command).empty()) recorded[token_of(record.command)].push_back(record.outcome);
  }
  for (const auto& [token, count] : runs) {
    EXPECT_EQ(count, 1) << token << " ran " << count << " times";
    EXPECT_EQ(recorded[token].size(), 1u) << token << " ran, and the history holds it that often";
  }
  for (const auto& [token, outcomes] : recorded) {
    const bool exited = std::count(outcomes.begin(), outcomes.end(), HistoryOutcome::kExited) > 0;
    EXPECT_TRUE(!exited || runs.count(token) == 1) << token << " is recorded as run but never ran";
  }
  std::size_t kept_aside = 0;
  for (const std::string& token : answers.posted) {
    const bool ran = runs.count(token) == 1;
    EXPECT_TRUE(ran || interrupted.count(token) == 1) << token << " was answered 0 and lost";
    kept_aside += !ran;
  }
  for (const std::string& token : answers.cancelled) {
    EXPECT_EQ(runs.count(token) + interrupted.count(token), 0u) << token << " was cancelled and came back";
  }
  std::cout << "power cut: " << rounds << " cuts, " << answers.posted.size() << " posts answered 0 ("
            << answers.refused << " refused by the cut), " << runs.size() << " jobs ran once, " << kept_aside
            << " answered posts kept aside unrun, " << interrupted.size() << " kept aside as interrupted, "
            << answers.cancelled.size() << " cancelled, "
            << count_of(read_file(rig.console), "from the journal of posts") << " mended from the journal\n";
}

}  // namespace
}  // namespace reliability

}  // namespace vorn
