/*
 * Checks how a uid becomes a poster with a name and an operator flag, and who owns the output kept
 * for a job. The first test looks up real accounts and skips without them; the second needs root,
 * since it writes files for another user and then reads their owner, mode and link count from the
 * disk.
 */
#include "queue/spool/spool_poster.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "queue/spool/spool_output.h"
#include "scratch_spool.h"
#include "support/test_users.h"

namespace vorn::queue {

namespace {

TEST(SpoolPoster, AnElementsOwnerIsNamedAndOperatorsAreRootTheServersUserAndTheGroup) {
  std::string problem;
  const std::optional<TestUser> member = find_test_user(kTeamMemberA, &problem);
  const std::optional<TestUser> boss = find_test_user(kTeamOperator, &problem);
  if (!member || !boss) GTEST_SKIP() << problem;
  struct {
    uid_t uid;
    const char* name;
    bool is_operator;
  } cases[] = {
      {member->uid, kTeamMemberA, false},
      {boss->uid, kTeamOperator, true},  // a member of vornd-operators
      {0, "root", true},
  };
  for (const auto& c : cases) {
    const Poster poster = spool_poster(c.uid);
    EXPECT_EQ(poster.uid, std::optional<uid_t>(c.uid)) << c.name;
    EXPECT_EQ(poster.name, c.name);
    EXPECT_EQ(poster.is_operator, c.is_operator) << c.name;
  }
  const Poster own = spool_poster(geteuid());
  // The test process stands in for the server, so its own uid counts as an operator whichever
  // account runs it.
  EXPECT_TRUE(own.is_operator);
  // A uid without an account still gives a poster, with an empty name and no operator rights.
  const Poster nobody = spool_poster(3999999);
  EXPECT_EQ(nobody.name, "");
  EXPECT_FALSE(nobody.is_operator);
}

struct stat stat_of(const std::string& path) {
  struct stat info{};
  // A failed lstat does not end the test: the zeroed info is returned, and its st_uid of 0 reads
  // as root.
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info;
}

// A poster reads its own job's output, and nobody else does: the file is
// the poster's, 0600, a silent job's too (not the area's shared empty file).
TEST(SpoolPoster, AJobsKeptOutputIsItsPostersAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to keep output for another user";
  std::string problem;
  const std::optional<TestUser> member = find_test_user(kTeamMemberA, &problem);
  ASSERT_TRUE(member) << problem;
  ScratchSpool spool;
  const std::string queue = spool.queue_directory();
  SpoolOutputWriter writer(real_file_system());
  ASSERT_TRUE(writer.open(queue).ok());
  ASSERT_TRUE(writer.append("loud", "output\n", member->uid).ok());
  ASSERT_TRUE(writer.complete("loud", member->uid).ok());
  // Completed with no append before it, which makes this the silent job.
  ASSERT_TRUE(writer.complete("silent", member->uid).ok());
  ASSERT_TRUE(writer.complete("own", geteuid()).ok());
  const std::string area = area_path(queue, SpoolArea::kOutput);
  for (const char* name : {"loud", "silent"}) {
    const struct stat info = stat_of(area + "/" + name);
    EXPECT_EQ(info.st_uid, member->uid) << name;
    EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
    // A hard link to a shared file would count at least 2.
    EXPECT_EQ(info.st_nlink, 1u) << name;
  }
  EXPECT_EQ(stat_of(area + "/own").st_uid, geteuid());
}

}  // namespace

}  // namespace vorn::queue
