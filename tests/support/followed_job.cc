/*
 * Builds a shell job that stops halfway at a gate file, and checks that a follower shows each half
 * in its turn.
 */
#include "support/followed_job.h"

#include <gtest/gtest.h>

namespace vorn {

std::string followed_job(const std::string& gate) {
  return "echo first-line; while [ ! -e '" + gate + "' ]; do sleep 0.02; done; echo second-line; exit 3";
}

void expect_follow_of_followed_job(PtySession& follower, const std::function<void()>& open_gate) {
  EXPECT_TRUE(follower.wait_for("first-line")) << follower.output();
  // The gate must not exist yet, or the second line could already be here.
  EXPECT_EQ(follower.output().find("second-line"), std::string::npos);
  open_gate();
  EXPECT_TRUE(follower.wait_for("second-line")) << follower.output();
  EXPECT_EQ(follower.wait_exit(), 3) << follower.output();
}

}  // namespace vorn
