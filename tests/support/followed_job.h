// Test helper: a slow job whose output a `vorn FOLLOW` watches, the same on
// every store.
#ifndef VORN_TESTS_SUPPORT_FOLLOWED_JOB_H_
#define VORN_TESTS_SUPPORT_FOLLOWED_JOB_H_

#include <functional>
#include <string>

#include "support/pty_session.h"

namespace vorn {

// The job's command: prints "first-line", waits until the file gate is
// there, prints "second-line" and exits 3.
std::string followed_job(const std::string& gate);

// Checks a FOLLOW of that job: the first line shows before open_gate makes
// the gate, the second after, and FOLLOW exits 3 as the job did.
void expect_follow_of_followed_job(PtySession& follower, const std::function<void()>& open_gate);

}  // namespace vorn

#endif  // VORN_TESTS_SUPPORT_FOLLOWED_JOB_H_
