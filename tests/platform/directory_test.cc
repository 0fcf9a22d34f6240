/*
 * Checks how paths with a drive letter are turned into Linux directories and how the process then
 * moves into them. The DriveLetters tests call resolve_directory alone, with the VORND_DRIVE_
 * variables set for the length of one test. The ChangeDirectory tests run LinuxDirectoryService
 * against a scratch directory. They move the working directory of the whole test process, so the
 * fixture notes where it started and returns there after each test.
 */
#include "server/platform/directory_linux.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_directory.h"
#include "support/scoped_environment.h"

namespace vorn::server {

using queue::ApiResult;
using queue::kErrorInvalidParameter;
using queue::kErrorPathNotFound;
using queue::kNoError;

namespace {

// Backslashes become slashes only behind a drive letter; in "/tmp/odd\\name" the backslash is part
// of the name. The join yields exactly one slash: "/srv/e/" and "E:\\x" give "/srv/e/x", while a
// bare "D:\\" gives "/srv/d" with none at the end.
TEST(DriveLetters, MapToTheDirectoriesTheEnvironmentNames) {
  ScopedEnvironment drives({{"VORND_DRIVE_D", "/srv/d"}, {"VORND_DRIVE_E", "/srv/e/"}});
  struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"D:\\DATA", "/srv/d/DATA"},
      {"d:\\DATA", "/srv/d/DATA"},
      {"D:/DATA/sub", "/srv/d/DATA/sub"},
      {"D:DATA\\sub", "/srv/d/DATA/sub"},  // no current directory per drive: from the root
      {"D:", "/srv/d"},
      {"D:\\", "/srv/d"},
      {"E:\\x", "/srv/e/x"},
      {"/home/ola/jobs", "/home/ola/jobs"},  // Linux paths as they are
      {"/tmp/odd\\name", "/tmp/odd\\name"},
      {"relative/dir", "relative/dir"},
      {"1:x", "1:x"},  // not a letter, so no drive
  };
  for (const auto& c : cases) {
    std::string resolved;
    EXPECT_EQ(resolve_directory(c.path, &resolved), kNoError) << c.path;
    EXPECT_EQ(resolved, c.expected) << c.path;
  }
}

TEST(DriveLetters, UnmappedDrivesAndEmptyPathsCannotBeEntered) {
  ScopedEnvironment drives({{"VORND_DRIVE_Q", nullptr}, {"VORND_DRIVE_R", ""}});
  for (const char* path : {"", "Q:\\DATA", "q:", "R:\\x"}) {
    // A marker value, to prove that a failed lookup leaves the caller's string alone.
    std::string resolved = "untouched";
    EXPECT_EQ(resolve_directory(path, &resolved), kErrorPathNotFound) << path;
    EXPECT_EQ(resolved, "untouched") << path;
  }
}

class ChangeDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::current_path();
    std::filesystem::create_directory(scratch_.path() / "DATA");
  }
  // Runs before the members are destroyed, so the process has left scratch_ by the time that
  // object goes.
  void TearDown() override { std::filesystem::current_path(home_); }

  std::string current() {
    char buffer[4096];
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return
    // a string.
    EXPECT_EQ(directory_.current_directory(buffer, sizeof buffer), kNoError);
    return buffer;
  }

  ScratchDirectory scratch_{"vorn-directory"};
  std::filesystem::path home_;
  LinuxDirectoryService directory_;
};

TEST_F(ChangeDirectory, EntersDrivePathsAndLinuxPaths) {
  ScopedEnvironment drive({{"VORND_DRIVE_D", scratch_.path().c_str()}});
  ASSERT_EQ(directory_.change_directory("D:\\DATA"), kNoError);
  EXPECT_EQ(current(), scratch_ / "DATA");
  ASSERT_EQ(directory_.change_directory(home_.c_str()), kNoError);
  EXPECT_EQ(current(), home_.string());
}

TEST_F(ChangeDirectory, AFailureSaysSoAndStaysWhereItWas) {
  // D is mapped here, so "D:\\MISSING" fails for its directory and not for its drive.
  ScopedEnvironment drive({{"VORND_DRIVE_D", scratch_.path().c_str()}, {"VORND_DRIVE_Z", nullptr}});
  std::string file = scratch_.write("plain-file", "x");
  const std::string before = current();
  struct {
    std::string path;
    ApiResult expected;
  } cases[] = {
      {"", kErrorPathNotFound},
      {"Z:\\DATA", kErrorPathNotFound},
      {"D:\\MISSING", kErrorPathNotFound},
      {scratch_ / "missing", kErrorPathNotFound},
      {file, kErrorPathNotFound},  // not a directory
  };
  for (const auto& c : cases) {
    EXPECT_EQ(directory_.change_directory(c.path.c_str()), c.expected) << c.path;
    EXPECT_EQ(current(), before) << c.path;
  }
}

TEST_F(ChangeDirectory, ADirectoryThatDoesNotFitTheBufferIsRefused) {
  ASSERT_EQ(directory_.change_directory(scratch_.path().c_str()), kNoError);
  const std::string here = scratch_.path().string();
  char exact[4096];
  ASSERT_LT(here.size(), sizeof exact);
  // The exact fit: a path of 20 characters needs 21 bytes, the last for the terminating NUL.
  EXPECT_EQ(directory_.current_directory(exact, here.size() + 1), kNoError);
  EXPECT_EQ(std::string(exact), here);

  // Starts non-empty, so the '\0' checked below can only come from the refused call.
  char small[8] = "garbage";
  // A path of 8 or more characters needs at least 9 bytes, so it cannot fit in small.
  ASSERT_GE(here.size(), sizeof small);
  EXPECT_EQ(directory_.current_directory(small, sizeof small), kErrorInvalidParameter);
  EXPECT_EQ(small[0], '\0');
}

}  // namespace

}  // namespace vorn::server
