/*
 * Forks children for the tests, turns their wait status into one number, and looks into /proc
 * every millisecond, up to 10000 times, until a task sleeps where the test needs it.
 */
#include "support/processes.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace vorn {

int exit_code_of_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

pid_t run_in_child(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  return child;
}

int exit_code_of(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return exit_code_of_status(status);
}

bool falls_asleep(const std::string& stat_path) {
  for (int look = 0; look < 10000; ++look) {
    std::ifstream in(stat_path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The state follows the command name, which may itself hold ") ".
    const std::size_t end = text.rfind(')');
    // A blank parts the ')' from the state letter: in "12 (sh) S 1" they are at 6 and 8.
    if (end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool waits_in_ppoll(const std::string& task_path) {
  // The blank keeps a longer call number that begins with the same digits from matching.
  const std::string ppoll = std::to_string(SYS_ppoll) + " ";
  for (int look = 0; look < 10000; ++look) {
    std::ifstream in(task_path + "/syscall");
    std::string call;
    std::getline(in, call);
    if (call.rfind(ppoll, 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace vorn
