// The real programs, run as a user meets them: the server on a
// pseudo-terminal, the client as a plain child process.
#ifndef VORN_TESTS_SUPPORT_PTY_SESSION_H_
#define VORN_TESTS_SUPPORT_PTY_SESSION_H_

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// How a child is started: its arguments, changes to the inherited
// environment (a null value removes the variable), its directory, its user.
struct ChildLaunch {
  std::vector<std::string> arguments;  // arguments[0] is the program's path
  std::map<std::string, std::optional<std::string>> environment;
  std::string directory;          // empty: the test's own
  std::optional<uid_t> user;      // run as this user (and its group), REQUIRES root
  std::optional<gid_t> group;
};

inline constexpr std::chrono::seconds kPatience{20};

// A program on the slave side of a new pseudo-terminal (80 columns), as its
// session leader and with the terminal as its controlling terminal.
class PtySession {
 public:
  explicit PtySession(const ChildLaunch& launch);
  // Kills the program if it still runs (SIGKILL to it alone) and reaps it.
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Reads the terminal until text appears after the previous match's end,
  // and moves past it. False when the time runs out or the program ends
  // without writing it.
  bool wait_for(std::string_view text, std::chrono::seconds patience = kPatience);
  // As wait_for, without moving past it.
  bool wait_for_output(std::string_view text, std::chrono::seconds patience = kPatience);
  // Bytes typed on the keyboard.
  void type(std::string_view bytes);
  // Waits for the program's end: its exit code, 128 + signal when a signal
  // ended it, or -1 when it did not end in time. Reads the terminal meanwhile.
  int wait_exit(std::chrono::seconds patience = kPatience);

  // Everything the program wrote so far.
  const std::string& output() const { return output_; }
  // The output after the last match.
  std::string rest() const { return output_.substr(cursor_); }
  pid_t pid() const { return pid_; }
  // The terminal's mode as the program left it (the master sees the slave's).
  termios terminal_mode() const;

 private:
  // Reads what is there within the time left; false once the terminal is closed.
  bool read_some(std::chrono::steady_clock::time_point deadline);
  bool find(std::string_view text, std::chrono::seconds patience, bool move);
  bool reap(bool wait);

  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string output_;
  std::size_t cursor_ = 0;
};

// Reaps the child once it has ended, waiting for that when wait is true:
// its wait status, or nothing while it still runs.
std::optional<int> reap_child(pid_t pid, bool wait);

// Waits until the process sleeps in a poll (the server waiting for its next
// request, say), watching /proc. False when the time runs out.
bool wait_until_polling(pid_t pid, std::chrono::seconds patience = kPatience);

struct ProgramResult {
  int exit_code = -1;  // as PtySession::wait_exit
  std::string out;
  std::string err;
};

// Runs a program to its end with no terminal, standard input /dev/null.
ProgramResult run_program(const ChildLaunch& launch, std::chrono::seconds patience = kPatience);

// The client vorn with these arguments after its name, on the spool, in the
// directory; as the launcher's own user unless the caller sets one.
ChildLaunch vorn_launch(const std::string& spool, const std::vector<std::string>& arguments,
                        const std::string& directory);

// The id of a post, from vorn's "posted <id> to queue N"; "" for a post
// that printed none. A post that failed is a test failure.
std::string posted_id(const ProgramResult& posted);

}  // namespace vorn

#endif  // VORN_TESTS_SUPPORT_PTY_SESSION_H_
