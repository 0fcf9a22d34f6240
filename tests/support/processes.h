// Test helper: child processes, as the tests fork and watch them.
#ifndef VORN_TESTS_SUPPORT_PROCESSES_H_
#define VORN_TESTS_SUPPORT_PROCESSES_H_

#include <sys/types.h>

#include <functional>
#include <string>

namespace vorn {

// A wait status as a shell tells it: the exit code, 128 + the signal that
// ended the process, or -1 for any other status.
int exit_code_of_status(int status);

// Runs body in a forked child, which exits with body's result at once (no
// destructors, no atexit handlers of the test).
pid_t run_in_child(const std::function<int()>& body);

// Waits for the child to end: its exit code as exit_code_of_status gives
// it, or -1 when it cannot be waited for.
int exit_code_of(pid_t child);

// True once the task behind stat_path (/proc/<pid>/stat, or a thread's
// /proc/self/task/<tid>/stat) sleeps in the kernel, as a waiting take does;
// false after some ten seconds.
bool falls_asleep(const std::string& stat_path);

// True once the task behind task_path (/proc/<pid>, or a thread's
// /proc/self/task/<tid>) sleeps in ppoll, where a waiting take waits for
// the store: a sleep alone may be a round trip to a database on the way
// there, and a fork meanwhile could copy a lock that thread holds an
// instant later. False after some ten seconds.
bool waits_in_ppoll(const std::string& task_path);

}  // namespace vorn

#endif  // VORN_TESTS_SUPPORT_PROCESSES_H_
