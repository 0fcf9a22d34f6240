/*
 * Runs the real vornd and vorn as child processes and reads back what they and their jobs leave in
 * files. A test takes its paths from a Scratch, hands the spool to ServerProcess and run_vorn, and
 * posts commands from ledger_command, whose traces read_lines and count_lines turn into evidence.
 * ServerProcess holds one child from fork until it is reaped and keeps its status from then on.
 * OrphanReaper waits for any child at all, so a server has to be reaped through its own object
 * before reap_all is called.
 */
#include "reliability/harness.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "support/processes.h"
#include "support/test_users.h"

extern char** environ;

namespace vorn {

using queue::JobRequest;
using queue::Status;
using queue::kJobRequestVersion;
using queue::prepare_queue_directory;
using queue::queue_name_for_number;
using queue::queue_relative_path;


namespace reliability {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr double kDefaultScale = 0.25;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature, where GCC defines a macro. The test is nested because a
// preprocessor without __has_feature could not parse the call, even behind a defined() in the same
// condition.
constexpr double kDefaultScale = 0.25;
#else
constexpr double kDefaultScale = 1;
#endif
#else
constexpr double kDefaultScale = 1;
#endif

constexpr const char* kOtherUserName = kReliabilityUser;

// Without a wish for room this is the temporary directory. A wish for 100 MB needs 200 MB free on
// /dev/shm; f_bavail counts what unprivileged users may take, in units of f_frsize.
fs::path scratch_base(std::uintmax_t fast_room) {
  struct statvfs shm {};
  if (fast_room > 0 && statvfs("/dev/shm", &shm) == 0 && access("/dev/shm", W_OK) == 0 &&
      static_cast<std::uintmax_t>(shm.f_bavail) * shm.f_frsize >= 2 * fast_room) {
    return "/dev/shm";
  }
  return fs::temp_directory_path();
}

}  // namespace

double load_scale() {
  const char* text = std::getenv("VORN_RELIABILITY_SCALE");
  if (text == nullptr || *text == '\0') return kDefaultScale;
  // Text that is no number gives 0 here and so falls back to the default, as a negative factor
  // does.
  const double scale = std::strtod(text, nullptr);
  return scale > 0 ? scale : kDefaultScale;
}

// The product is cut to a whole number before the floor applies: scaled(600, 20) is 150 at scale
// 0.25, and at 0.01 it is 20 instead of 6.
std::size_t scaled(std::size_t full, std::size_t least) {
  const auto count = static_cast<std::size_t>(static_cast<double>(full) * load_scale());
  return count < least ? least : count;
}

uint32_t test_seed(const std::string& what) {
  const char* text = std::getenv("VORN_RELIABILITY_SEED");
  const uint32_t seed = (text != nullptr && *text != '\0')
                            ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10))
                            : std::random_device{}();
  std::cout << what << ": seed " << seed << " (VORN_RELIABILITY_SEED=" << seed << " repeats it)\n";
  return seed;
}

Scratch::Scratch(std::uintmax_t fast_room) {
  std::string pattern = (scratch_base(fast_room) / "vorn-reliability-XXXXXX").string();
  // mkdtemp writes the name it chose into pattern itself. If it fails, path_ stays empty and the
  // destructor has nothing to remove.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

Scratch::~Scratch() {
  if (path_.empty()) return;
  const char* keep = std::getenv("VORN_RELIABILITY_KEEP");
  if (keep != nullptr && *keep != '\0') {
    std::cout << "kept " << path_.string() << "\n";
    return;
  }
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// Returns an empty string when the directory could not be prepared.
std::string prepare_queue(const fs::path& spool, unsigned number) {
  std::string directory;
  const Status status =
      prepare_queue_directory(spool.string(), queue_relative_path(queue_name_for_number(number)), &directory);
  return status.ok() ? directory : "";
}

JobRequest job(const std::string& command, const std::string& directory, const std::string& log_file) {
  // Zeroed first, and each copy stops one byte short of its field, so a text that is too long is
  // cut but still ends in a zero.
  JobRequest request{};
  request.version = kJobRequestVersion;
  std::strncpy(request.command, command.c_str(), sizeof request.command - 1);
  std::strncpy(request.directory, directory.c_str(), sizeof request.directory - 1);
  std::strncpy(request.log_file, log_file.c_str(), sizeof request.log_file - 1);
  return request;
}

// The token stands unquoted and the path in single quotes, so neither may hold characters that the
// shell would read differently there. Tests also search listings for the token followed by " >>",
// so the shape of this text matters to them.
std::string ledger_command(const std::string& token, const fs::path& ledger) {
  return "echo " + token + " >> '" + ledger.string() + "'";
}

// A missing file reads as empty, so tests can poll a ledger before the first job has created it.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> read_lines(const fs::path& file) {
  std::istringstream in(read_file(file));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> log_texts(const fs::path& file) {
  constexpr std::size_t kStampSize = 15;  // "YY/MM/DD HH:MM "
  std::vector<std::string> texts;
  // substr throws when it starts past the end; with the min, a line shorter than a stamp becomes
  // empty instead.
  for (const std::string& line : read_lines(file)) texts.push_back(line.substr(std::min(line.size(), kStampSize)));
  return texts;
}

std::map<std::string, int> count_lines(const std::vector<std::string>& lines) {
  std::map<std::string, int> counts;
  for (const std::string& line : lines) ++counts[line];
  return counts;
}

// Counts occurrences that do not overlap: "aa" is in "aaaa" twice. REQUIRES: part is not empty, or
// the search would never advance.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // Asked before the clock is looked at, so the condition is tried at least once, and once more
    // after the last sleep.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// wchan names the kernel function the process sleeps in. When it cannot be read, as for a process
// that is gone, the name is empty and the answer false.
bool blocked_opening_fifo(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  std::getline(in, where);
  return where.find("wait_for_partner") != std::string::npos || where.find("fifo") != std::string::npos;
}

ServerProcess::ServerProcess(const fs::path& spool, const fs::path& console,
                             const std::vector<std::string>& arguments, const fs::path& home,
                             std::optional<uid_t> user, std::optional<gid_t> group,
                             const std::vector<std::string>& wrapper) {
  // Everything the child needs is built before fork.
  std::vector<std::string> texts;
  // The test's own VORND_SPOOL and NO_COLOR are left out, so the server sees just the spool given
  // here and no colour setting from outside.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("VORND_SPOOL=", 0) != 0 && text.rfind("NO_COLOR=", 0) != 0) texts.push_back(text);
  }
  texts.push_back("VORND_SPOOL=" + spool.string());
  std::vector<char*> environment;
  // Pointers are taken only after the last push_back, which could move the strings.
  for (std::string& text : texts) environment.push_back(text.data());
  environment.push_back(nullptr);
  std::vector<std::string> words = wrapper;
  words.push_back(VORND_PATH);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string console_path = console.string();
  const std::string home_path = home.string();

  pid_ = fork();
  // A failed fork returns here too, with pid_ at -1, which the destructor leaves alone.
  if (pid_ != 0) return;
  // A blocked signal would stay blocked through fork and execve, so the server starts with an
  // empty mask.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int in = open("/dev/null", O_RDONLY);
  const int out = open(console_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
  // Nothing else of the test's: whatever a job holds beyond 0, 1 and 2 is
  // then the server's.
  close_range(3, ~0U, 0);
  // Its own session, as a service manager starts it: no terminal, and a
  // kill of the test's group does not reach it.
  setsid();
  if (chdir(home_path.c_str()) != 0) _exit(126);
  if (user) {
    // The user changes last: once root is given up, the groups could no longer be set. Without a
    // group, the user's number serves as the group's.
    if (setgroups(0, nullptr) != 0 || setgid(group.value_or(*user)) != 0 || setuid(*user) != 0) _exit(126);
  }
  execve(argv[0], argv.data(), environment.data());
  // Reached only when execve failed. _exit ends the child at once; returning would run the rest of
  // the test a second time in it. 127 means that the program did not start, 126 that the
  // preparation before it failed.
  _exit(127);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !status_) kill_hard();
}

// The status can be fetched from the kernel only once, so it is kept, and later calls answer from
// it.
bool ServerProcess::reap(bool block) {
  if (!status_) status_ = reap_child(pid_, block);
  return status_.has_value();
}

void ServerProcess::kill_hard() {
  // Once reaped, the pid may belong to another process, so it must not be signalled any more.
  if (status_) return;
  kill(pid_, SIGKILL);
  reap(true);
}

bool ServerProcess::ended() { return reap(false); }

int ServerProcess::wait_exit(std::chrono::seconds patience) {
  // Running out of patience does not end the server; it runs on until kill_hard or the destructor.
  if (!wait_until([this] { return reap(false); }, patience)) return -1;
  return exit_code_of_status(*status_);
}

std::unique_ptr<PtySession> start_pty_server(const fs::path& spool, const std::vector<std::string>& arguments,
                                             const fs::path& home) {
  ChildLaunch launch;
  launch.arguments = {VORND_PATH};
  launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
  launch.environment = {{"TERM", "xterm"}, {"NO_COLOR", std::nullopt}, {"LC_ALL", "C.UTF-8"},
                        {"VORND_SPOOL", spool.string()}};
  launch.directory = home.string();
  return std::make_unique<PtySession>(launch);
}

ProgramResult run_vorn(const fs::path& spool, const std::vector<std::string>& arguments,
                       const fs::path& directory, std::optional<uid_t> user, std::optional<gid_t> group) {
  ChildLaunch launch = vorn_launch(spool.string(), arguments, directory.string());
  launch.user = user;
  launch.group = group;
  return run_program(launch, kLongPatience);
}

// As subreaper this process, instead of init, becomes the parent of orphaned descendants, and so
// can wait for them. It has to be set before a server dies and leaves a job behind.
OrphanReaper::OrphanReaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

OrphanReaper::~OrphanReaper() {
  reap_all();
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Ends when waitpid reports that no child is left; a signal that interrupts the wait only repeats
// it. The statuses are thrown away.
void OrphanReaper::reap_all() {
  for (;;) {
    const pid_t done = waitpid(-1, nullptr, 0);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return;
  }
}

std::optional<OtherUser> other_user() {
  if (geteuid() != 0) return std::nullopt;
  std::string problem;
  const std::optional<TestUser> user = find_test_user(kOtherUserName, &problem);
  if (!user) {
    std::cout << problem << "\n";
    return std::nullopt;
  }
  return OtherUser{user->uid, user->gid};
}

std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code forms make a missing directory an empty list instead of an exception.
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorted, two listings can be compared with ==.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace reliability

}  // namespace vorn
