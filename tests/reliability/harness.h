// What the reliability tests share: scratch spools, the real server as a
// plain process with its console in a file, ledgers that jobs append to,
// seeds, load sizes and a second user.
#ifndef VORN_TESTS_RELIABILITY_HARNESS_H_
#define VORN_TESTS_RELIABILITY_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/pty_session.h"
#include "queue/job_request.h"
#include "queue/spool/spool_layout.h"

namespace vorn {

namespace reliability {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kLongPatience{300};

// How big the loads are: VORN_RELIABILITY_SCALE (a factor, e.g. 0.1 or 2),
// else 1, or 0.25 in a sanitizer build, where every fork costs several times
// as much. A scaled count is never below `least`.
double load_scale();
std::size_t scaled(std::size_t full, std::size_t least = 1);

// VORN_RELIABILITY_SEED, else a fresh one; printed either way, so a failing
// run can be repeated.
uint32_t test_seed(const std::string& what);

// A fresh directory, removed with everything in it. Asked for room, it
// lies on /dev/shm when that has twice as much free, for loads that would
// otherwise wait on the disk for every flush; else in the temporary
// directory. VORN_RELIABILITY_KEEP=1 keeps it, to look at after a failure.
class Scratch {
 public:
  explicit Scratch(std::uintmax_t fast_room = 0);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// The queue directory of queue 1 below a spool, made as vorn makes it.
std::string prepare_queue(const fs::path& spool, unsigned number = 1);

// A request as vorn would post it.
queue::JobRequest job(const std::string& command, const std::string& directory = "/tmp",
               const std::string& log_file = "NUL");

// A command that appends its token to the ledger: the proof that it ran.
std::string ledger_command(const std::string& token, const fs::path& ledger);
// The ledger's lines, in the order the jobs wrote them.
std::vector<std::string> read_lines(const fs::path& file);
std::string read_file(const fs::path& file);
// A log's line texts, without their "YY/MM/DD HH:MM " stamps.
std::vector<std::string> log_texts(const fs::path& file);
// How often each line occurs.
std::map<std::string, int> count_lines(const std::vector<std::string>& lines);
std::size_t count_of(const std::string& text, const std::string& part);

// Polls until the condition holds; false when the patience ran out. Only
// for waiting on another process: nothing is asserted about the time.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::seconds patience = kPatience);

// True while the process sleeps opening a FIFO that nobody reads.
bool blocked_opening_fifo(pid_t pid);

// The real vornd as a plain process: standard input /dev/null, console and
// errors appended to a file, as under a service manager.
class ServerProcess {
 public:
  // A wrapper's words (a tracer, say) go before the server's; pid() is then
  // the wrapper's.
  ServerProcess(const fs::path& spool, const fs::path& console, const std::vector<std::string>& arguments,
                const fs::path& home = "/tmp", std::optional<uid_t> user = std::nullopt,
                std::optional<gid_t> group = std::nullopt, const std::vector<std::string>& wrapper = {});
  // Kills it if it still runs.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // SIGKILL, then reaped: gone for good when this returns.
  void kill_hard();
  // Its exit code, 128 + signal, or -1 when it did not end in time.
  int wait_exit(std::chrono::seconds patience = kPatience);
  // True once it has ended (reaped by this call).
  bool ended();

 private:
  bool reap(bool block);
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The real vornd on a pseudo-terminal, as an operator sees it, in colour.
inline const std::string kErrorColour = "\x1b[0;93;41m";  // yellow on red
std::unique_ptr<PtySession> start_pty_server(const fs::path& spool, const std::vector<std::string>& arguments,
                                             const fs::path& home = "/tmp");

// Runs vorn with the spool, in `directory`, standard input /dev/null.
ProgramResult run_vorn(const fs::path& spool, const std::vector<std::string>& arguments,
                       const fs::path& directory = "/tmp", std::optional<uid_t> user = std::nullopt,
                       std::optional<gid_t> group = std::nullopt);

// Every orphan of the processes this test starts (a job whose server was
// killed under it) comes to this process, which waits for them all at the
// end, so that nothing is still writing when the results are read.
class OrphanReaper {
 public:
  OrphanReaper();
  ~OrphanReaper();
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;
  // Waits for every child left. REQUIRES: no ServerProcess still running.
  void reap_all();
};

// The second, unprivileged user (made when missing). Empty when this test
// does not run as root; the caller skips then.
struct OtherUser {
  uid_t uid;
  gid_t gid;
};
std::optional<OtherUser> other_user();

// Names of the entries of a directory, sorted; empty when it is missing.
std::vector<std::string> names_in(const fs::path& directory);

}  // namespace reliability

}  // namespace vorn

#endif  // VORN_TESTS_RELIABILITY_HARNESS_H_
