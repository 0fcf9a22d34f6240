/*
 * Checks, against the machine's real accounts and files, that users are looked up correctly and
 * that the server can take a poster's rights and give them back. The fixture needs root and a
 * prepared test account, which it looks up once for the tests. Rights, current directory and the
 * log's retry wait belong to the whole process, so TearDown resets them for whatever test runs
 * next.
 */
#include "server/platform/accounts_linux.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lib/log.h"
#include "server/platform/directory_linux.h"
#include "support/scratch_directory.h"
#include "support/test_users.h"

namespace vorn::server {

using lib::append_log_line;
using lib::set_log_retry_wait;
using queue::kNoError;

namespace {

// Stands in for the log's retry wait and returns at once, whatever number it is given.
void no_wait(unsigned) {}

class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take another user's rights";
    std::string problem;
    // A failed ASSERT leaves SetUp, so the optional below is dereferenced only once the account is
    // known to exist.
    ASSERT_TRUE(find_test_user(kTeamMemberA, &problem)) << problem;
    member_ = *accounts_.find_user(kTeamMemberA);
    home_ = std::filesystem::current_path();
    set_log_retry_wait(no_wait);
  }
  void TearDown() override {
    // gtest calls TearDown after a failed ASSERT in the test body too, so root's rights come back
    // even if a test stopped between its two act_as calls.
    accounts_.act_as(nullptr);
    std::filesystem::current_path(home_);
    set_log_retry_wait(nullptr);
  }

  LinuxAccountService accounts_;
  JobUser member_;
  std::filesystem::path home_;
};

TEST_F(Accounts, AUserIsFoundByNameAndUidWithItsLoginGroupsHomeAndShell) {
  const std::optional<JobUser> by_uid = accounts_.find_user(member_.uid);
  ASSERT_TRUE(by_uid);
  EXPECT_EQ(by_uid->name, kTeamMemberA);
  EXPECT_EQ(member_.home, std::string("/home/") + kTeamMemberA);
  EXPECT_EQ(member_.shell, "/bin/sh");
  const group* posting = getgrnam("vornd");
  ASSERT_NE(posting, nullptr);
  EXPECT_NE(std::find(member_.groups.begin(), member_.groups.end(), posting->gr_gid), member_.groups.end());
  // The login group must be in the list as well, not just in gid.
  EXPECT_NE(std::find(member_.groups.begin(), member_.groups.end(), member_.gid), member_.groups.end());
  EXPECT_FALSE(accounts_.find_user("vornd-no-such-user"));
  EXPECT_EQ(accounts_.server_uid(), 0u);
}

// With a poster's rights the server enters and writes exactly what the
// poster could: not root's directory or file (a LOG=/etc/shadow stands for
// one), but its own and its group's, the log made the poster's, through its
// own link too;
// with its own rights back, root's again.
TEST_F(Accounts, WithAPostersRightsTheServerReachesWhatThePosterCouldAndNoMore) {
  ScratchDirectory scratch("accounts_test");
  // mkdtemp makes the directory with mode 0700; without this the member could not pass through it,
  // and even the permitted writes would fail.
  ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
  const std::string closed = scratch / "closed";
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  const std::string roots = scratch.write("roots.log", "root's\n");
  // The member may read this file but not write it, so the append refused below is refused for
  // writing alone.
  ASSERT_EQ(chmod(roots.c_str(), 0644), 0);
  const std::string mine = scratch / "mine";
  ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
  ASSERT_EQ(chown(mine.c_str(), member_.uid, member_.gid), 0);
  const std::string link = mine + "/link.log";
  ASSERT_EQ(symlink((mine + "/real.log").c_str(), link.c_str()), 0);
  // lchown changes the link itself; chown would follow it to real.log, which does not exist until
  // the append creates it.
  ASSERT_EQ(lchown(link.c_str(), member_.uid, member_.gid), 0);

  // A team's file, which its members write as members of its group.
  const std::string team = scratch.write("team.log", "");
  const group* posting = getgrnam("vornd");
  ASSERT_NE(posting, nullptr);
  ASSERT_EQ(chown(team.c_str(), 0, posting->gr_gid), 0);
  // Others get no rights and the owner is root, so the member's append can succeed only through
  // the group.
  ASSERT_EQ(chmod(team.c_str(), 0660), 0);

  LinuxDirectoryService directory;
  // From here to act_as(nullptr) the calls run with the member's rights. It is an ASSERT because
  // the refusals expected below would mean nothing if the process were still root.
  ASSERT_TRUE(accounts_.act_as(&member_));
  EXPECT_GT(append_log_line(team.c_str(), "as a member"), 0);
  EXPECT_NE(directory.change_directory(closed.c_str()), kNoError);
  EXPECT_EQ(append_log_line(roots.c_str(), "forged"), 0);
  EXPECT_GT(append_log_line((mine + "/job.log").c_str(), "QP:05"), 0);
  EXPECT_GT(append_log_line(link.c_str(), "through the link"), 0);
  ASSERT_TRUE(accounts_.act_as(nullptr));

  EXPECT_EQ(ScratchDirectory::read(roots), "root's\n");
  struct stat made{};
  ASSERT_EQ(stat((mine + "/job.log").c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, member_.uid);
  EXPECT_NE(ScratchDirectory::read(mine + "/real.log").find("through the link"), std::string::npos);
  // The same directory and file that were refused above are now accepted, which shows that the
  // rights made the difference. The process is left inside the scratch directory, and TearDown
  // moves it out.
  EXPECT_EQ(directory.change_directory(closed.c_str()), kNoError);
  EXPECT_GT(append_log_line(roots.c_str(), "root again"), 0);
}

}  // namespace

}  // namespace vorn::server
