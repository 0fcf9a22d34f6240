/*
 * Checks how a spool is found, named and prepared on disk. The first tests are pure string work:
 * they pick the spool directory from the environment, map queue names to relative paths, and turn
 * element names into text and back, so that plain string order is delivery order. The later ones
 * run on a scratch spool whose queue already exists: they change one mode, owner or link, call
 * prepare_queue_directory again and look at both the result code and the text of the message.
 * Cases that need a foreign owner run only as root, and the looping tests undo each change so that
 * one case cannot decide the next.
 */
#include "queue/spool/spool_layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faulty_file_system.h"
#include "scratch_spool.h"
#include "support/test_users.h"

namespace vorn::queue {

namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class EnvironmentGuard {
 public:
  // An empty optional removes the variable, which is not the same as setting it to an empty
  // string. Calls may be repeated for one name; the destructor undoes them all at once.
  void set(const char* name, std::optional<std::string> value) {
    // Only the first call for a name records the old value. A later one would record what the test
    // itself had set, and the destructor would then restore that instead.
    if (saved_.count(name) == 0) {
      const char* old = std::getenv(name);
      // The text is copied at once, because the pointer from getenv may no longer be valid after
      // the setenv or unsetenv below.
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Runs also when a failed ASSERT returns from the test early, so later tests in the same process
  // see the environment they started with.
  ~EnvironmentGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // A key being present means the old value is recorded; an empty optional under it means the
  // variable was not set then.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(SpoolPaths, SpoolDirectoryComesFromTheEnvironmentInOrder) {
  // Any user but 0 will do: for 0 the expected directory below is a fixed one, although HOME is
  // still set at that point.
  constexpr uid_t kUser = 1000;
  EnvironmentGuard environment;
  environment.set("VORND_SPOOL", "/srv/spool");
  environment.set("XDG_STATE_HOME", "/state");
  environment.set("HOME", "/home/ann");
  EXPECT_EQ(spool_directory(kUser), "/srv/spool");

  // Taking the variables away one by one shows the order: VORND_SPOOL is used as it stands,
  // XDG_STATE_HOME gets "/vornd" added, and HOME gets "/.local/state/vornd".
  environment.set("VORND_SPOOL", std::nullopt);
  EXPECT_EQ(spool_directory(kUser), "/state/vornd");

  environment.set("XDG_STATE_HOME", "relative/state");  // invalid, so ignored
  EXPECT_EQ(spool_directory(kUser), "/home/ann/.local/state/vornd");

  environment.set("XDG_STATE_HOME", std::nullopt);
  EXPECT_EQ(spool_directory(kUser), "/home/ann/.local/state/vornd");
  // Root serves the machine's team queue.
  EXPECT_EQ(spool_directory(0), "/var/spool/vornd");

  // The server changes directory for every job: a relative spool is fixed
  // to where it was given.
  environment.set("VORND_SPOOL", "my-spool");
  EXPECT_EQ(spool_directory(kUser), fs::current_path().string() + "/my-spool");
}

TEST(SpoolPaths, QueueNamesMapToDirectoriesBelowTheSpool) {
  struct {
    const char* name;
    const char* relative;
  } cases[] = {
      {"\\queues\\job007.que", "queues/job007.que"},
      {"\\QUEUES\\JOB007.QUE", "queues/job007.que"},  // queue names ignore case
      {"/queues/job001.que", "queues/job001.que"},
      {"\\queues\\night\\job002.que", "queues/night/job002.que"},
  };
  for (const auto& c : cases) EXPECT_EQ(queue_relative_path(c.name), c.relative) << c.name;

  // Refusal is an empty string, not an error code. The names cover a missing last part, "." and
  // ".." as parts, an empty part between two separators, another root, no leading separator and a
  // trailing one.
  const char* refused[] = {"",          "\\queues\\",          "\\queues\\..",     "\\queues\\a\\..\\b",
                           "\\queues\\.", "\\queues\\\\job.que", "\\other\\job.que", "queues\\job.que",
                           "\\queues\\job.que\\"};
  for (const char* name : refused) EXPECT_EQ(queue_relative_path(name), "") << name;

  // The number is padded with zeros to three digits, so 7 becomes 007.
  EXPECT_EQ(queue_name_for_number(7), "\\queues\\job007.que");
  EXPECT_EQ(queue_name_for_number(255), "\\queues\\job255.que");
}

TEST(SpoolNames, NamesSortInDeliveryOrderAndParseBack) {
  // Listed in the order they should be delivered. The last poster number does not fit a signed
  // 32-bit integer, so parsing it back shows that the unsigned range is kept.
  const ElementName in_order[] = {
      {15, 900, 7},  // highest priority first, however late
      {7, 100, 9},
      {7, 101, 3},   // then oldest first
      {0, 5, 4000000000u},
  };
  std::vector<std::string> names;
  for (const ElementName& name : in_order) {
    names.push_back(format_element_name(name));
    ElementName parsed;
    ASSERT_TRUE(parse_element_name(names.back(), &parsed)) << names.back();
    EXPECT_EQ(parsed.priority, name.priority) << names.back();
    EXPECT_EQ(parsed.posted_nanoseconds, name.posted_nanoseconds) << names.back();
    EXPECT_EQ(parsed.poster, name.poster) << names.back();
  }
  // String order can stand for delivery order because the priority is written inverted and the
  // stamp has a fixed width of 16 hex digits. Without the padding, a longer stamp could sort
  // before a shorter, older one.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The first part is 255 minus the priority in hex: 255 - 15 = 240 = f0. The stamp 900 is 384 in
  // hex, and the poster stays decimal.
  EXPECT_EQ(names[0], "f0-0000000000000384-7");

  // Parsing is strict, so that one element has one spelling. 4294967296 is 2^32, one more than 32
  // bits can hold.
  const char* refused[] = {"",
                           "f0",
                           "f0-0000000000000384",
                           "f0-0000000000000384-",
                           "F0-0000000000000384-7",   // upper-case hex
                           "f0-000000000000384-7",    // short stamp
                           "f0-0000000000000384-07",  // leading zero
                           "f0-0000000000000384-7x",
                           "f0-0000000000000384-4294967296",
                           "f0_0000000000000384-7",
                           "zz-0000000000000384-7",
                           "f0-0000000000000384-7.1",
                           "f0-0000000000000384-7-f0",  // moved to where it was posted
                           "f0-0000000000000384-7-f",
                           "f0-0000000000000384-7-fff",
                           "f0-0000000000000384-7-",
                           "f0-0000000000000384-7-ff-fe"};
  for (const char* text : refused) {
    ElementName parsed;
    EXPECT_FALSE(parse_element_name(text, &parsed)) << text;
  }
}

// A moved element gets a new first part, and the inverted priority it was posted with is added at
// the end. Moved from 2 to 9, it starts with f6 (255 - 9) and ends with fd (255 - 2). The id is
// the name it was posted under, so it can be rebuilt from the moved name alone.
TEST(SpoolNames, AMovedElementSortsByItsNewPriorityAndKeepsItsId) {
  // Posted at 2 with stamp 0x100, then moved.
  const std::string id = "fd-0000000000000100-42";
  struct {
    int priority;
    const char* name;
  } moves[] = {{2, "fd-0000000000000100-42"}, {9, "f6-0000000000000100-42-fd"}, {0, "ff-0000000000000100-42-fd"}};
  for (const auto& m : moves) {
    // The fourth field is the priority at posting. Where it equals the current one, as in the
    // first case, no ending is written.
    const ElementName moved{static_cast<uint8_t>(m.priority), 0x100, 42, 2};
    EXPECT_EQ(format_element_name(moved), m.name) << m.priority;
    ElementName parsed;
    ASSERT_TRUE(parse_element_name(m.name, &parsed)) << m.name;
    EXPECT_EQ(parsed.priority, m.priority) << m.name;
    EXPECT_EQ(request_id_of(m.name), id) << m.name;
    // An id does not tell where the element was moved to, so the function returns every name it
    // could have now: one for each first part from f0 to ff, which makes 16.
    const std::vector<std::string> names = element_names_for_id(id);
    EXPECT_NE(std::find(names.begin(), names.end(), m.name), names.end()) << m.name;
  }
  EXPECT_EQ(element_names_for_id(id).size(), 16u);
  EXPECT_TRUE(element_names_for_id("f6-0000000000000100-42-fd").empty()) << "a moved name is no id";
  EXPECT_TRUE(element_names_for_id("stray").empty());
  // Text that is no element name comes back unchanged as its own id, while no candidate names are
  // made from it.
  EXPECT_EQ(request_id_of("stray"), "stray");

  // Among the requests of its new priority it keeps its arrival's place.
  const std::string before = format_element_name({9, 0xff, 7});
  // Stamps 0xff and 0x101 enclose the moved element's 0x100. The comparison is decided within the
  // stamp, so neither the poster nor the added ending affects the place.
  const std::string after = format_element_name({9, 0x101, 7});
  EXPECT_LT(before, "f6-0000000000000100-42-fd");
  EXPECT_LT("f6-0000000000000100-42-fd", after);
}

using SpoolLayoutTest = ScratchQueueTest;

TEST_F(SpoolLayoutTest, PrepareMakesEveryDirectoryPrivate) {
  // The fixture has already prepared this queue, so the loop only inspects the result.
  for (const std::string& path :
       {spool_.path(), spool_.path() + "/queues", queue_, area(SpoolArea::kTemporary), area(SpoolArea::kWaiting),
        area(SpoolArea::kTaken), area(SpoolArea::kStarted), area(SpoolArea::kInterrupted),
        area(SpoolArea::kSetAside)}) {
    struct stat info{};
    ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << path;
    // The mask 077 covers all the group's and others' bits: reading and searching must be denied
    // as well as writing.
    EXPECT_EQ(info.st_mode & 077, 0u) << path;
  }
  EXPECT_EQ(queue_, spool_.path() + "/queues/job001.que");
}

TEST_F(SpoolLayoutTest, PrepareMakesMissingParentsOfTheSpool) {
  std::string directory;
  Status status = prepare_queue_directory(spool_.path() + "/home/.local/state/vornd",
                                               "queues/job002.que", &directory);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_TRUE(fs::is_directory(directory + "/waiting"));

  // Once there, a post's preparation makes (and tries to make) nothing.
  FaultyFileSystem counting;
  // The same call as before, but through a file system that counts. An mkdir that merely failed
  // because the directory exists would be counted too.
  status = prepare_queue_directory(spool_.path() + "/home/.local/state/vornd", "queues/job002.que", &directory,
                                   counting);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(counting.calls(FaultyFileSystem::Call::kMkdir), 0);
}

TEST_F(SpoolLayoutTest, PrepareRefusesDirectoriesOthersCanChange) {
  struct {
    const char* what;
    std::string path;
    const char* says;
  } cases[] = {
      {"queue", queue_, "written by other users"},
      {"queues", spool_.path() + "/queues", "written by other users"},
      {"spool", spool_.path(), "written by other users"},
      {"area", area(SpoolArea::kWaiting), "written by other users"},
  };
  for (const auto& c : cases) {
    // Write permission for the group alone is enough to be refused; others get no rights here.
    ASSERT_EQ(chmod(c.path.c_str(), 0770), 0) << c.what;
    std::string directory;
    Status status = prepare_queue_directory(spool_.path(), "queues/job001.que", &directory);
    EXPECT_EQ(status.result, kErrorAccessDenied) << c.what;
    EXPECT_NE(status.message.find(c.path), std::string::npos) << c.what << ": " << status.message;
    EXPECT_NE(status.message.find(c.says), std::string::npos) << c.what << ": " << status.message;
    // Put back before the next case, so that the directory under test is the only one with a wrong
    // mode.
    chmod(c.path.c_str(), 0700);
  }
}

TEST_F(SpoolLayoutTest, PrepareRefusesAForeignOwnerAndLinksBelowTheSpool) {
  std::string directory;
  std::string other = spool_.path() + "/elsewhere";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  // The link's target is private and belongs to this user, so the refusal can only come from its
  // being a link.
  ASSERT_EQ(symlink(other.c_str(), (spool_.path() + "/queues/job003.que").c_str()), 0);
  Status status = prepare_queue_directory(spool_.path(), "queues/job003.que", &directory);
  EXPECT_EQ(status.result, kErrorAccessDenied);
  EXPECT_NE(status.message.find("symbolic link"), std::string::npos) << status.message;

  // GTEST_SKIP returns from the test, so the link checks, which any user can run, have to come
  // first.
  if (geteuid() != 0) GTEST_SKIP() << "a foreign owner needs root to make";
  ASSERT_EQ(chown(queue_.c_str(), 65534, 65534), 0);
  status = prepare_queue_directory(spool_.path(), "queues/job001.que", &directory);
  EXPECT_EQ(status.result, kErrorAccessDenied);
  EXPECT_NE(status.message.find("belongs to user 65534"), std::string::npos) << status.message;
}

TEST_F(SpoolLayoutTest, TheSpoolItselfMayBeALink) {
  std::string link = spool_.path() + "-link";
  ASSERT_EQ(symlink(spool_.path().c_str(), link.c_str()), 0);
  std::string directory;
  Status status = prepare_queue_directory(link, "queues/job001.que", &directory);
  // The link lies beside the scratch spool, not inside it, so it is removed here, before the
  // result is checked.
  unlink(link.c_str());
  EXPECT_TRUE(status.ok()) << status.message;
}

// A symbolic link on the spool's way is followed only when root or this
// user owns it: another user's, in a sticky directory as /tmp is, could be
// pointed elsewhere and send later posts to a queue no server serves. The
// kernel's own guard against following it (fs.protected_symlinks) is not
// relied on: the code's own check refuses it first, and nothing is made
// through it.
TEST_F(SpoolLayoutTest, NoLinkOfAnotherUserIsFollowedOnTheSpoolsWay) {
  if (geteuid() != 0) GTEST_SKIP() << "a link of another user needs root to make";
  std::string problem;
  const std::optional<TestUser> other = find_test_user(kReliabilityUser, &problem);
  if (!other) GTEST_SKIP() << problem;
  const std::string sticky = spool_.path() + "/sticky";
  const std::string target = spool_.path() + "/target";
  ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
  // A separate chmod, because the mode given to mkdir is reduced by the umask.
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  const std::string link = sticky + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const struct {
    const char* what;
    std::string spool;
  } ways[] = {
      {"the spool itself", link},
      {"a directory above it", link + "/state/vornd"},
      {"a link to the link", sticky + "/own"},
  };
  // This outer link belongs to root and would be accepted by itself. The refusal must therefore
  // come from the second link, found while following the first.
  ASSERT_EQ(symlink(link.c_str(), (sticky + "/own").c_str()), 0);
  for (const auto& way : ways) {
    std::string directory;
    // lchown changes the link itself; chown would follow it and change the target's owner.
    ASSERT_EQ(lchown(link.c_str(), other->uid, other->gid), 0);
    Status status = prepare_queue_directory(way.spool, "queues/job001.que", &directory);
    EXPECT_EQ(status.result, kErrorAccessDenied) << way.what;
    EXPECT_NE(status.message.find(link + " is a symbolic link of user " + std::to_string(other->uid)),
              std::string::npos)
        << way.what << ": " << status.message;
    EXPECT_TRUE(fs::is_empty(target)) << way.what << ": something was made through the link";

    // The same link of root's own is followed.
    ASSERT_EQ(lchown(link.c_str(), 0, 0), 0);
    status = prepare_queue_directory(way.spool, "queues/job001.que", &directory);
    EXPECT_TRUE(status.ok()) << way.what << ": " << status.message;
    // The accepted call has made directories in the target. It is emptied for the next way, whose
    // check that nothing was made there would fail otherwise.
    fs::remove_all(target);
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  }
}

// Whoever can replace a directory above the spool can swap the spool under
// a running server: such a spool is refused, but one below a sticky
// directory (as /tmp is) is the user's own.
TEST_F(SpoolLayoutTest, PrepareRefusesASpoolBelowADirectoryAnotherUserCanChange) {
  const struct {
    const char* what;
    mode_t mode;
    bool foreign_owner;
    const char* says;  // "" when the spool is safe
  } cases[] = {
      {"writable by all", 0777, false, "can be written by other users (mode 0777)"},
      {"writable by its group", 0770, false, "can be written by other users (mode 0770)"},
      {"sticky and writable by all", 01777, false, ""},
      {"another user's", 0755, true, "belongs to user 65534"},
  };
  for (const auto& c : cases) {
    // Skips this one case with a continue, since GTEST_SKIP would end the test along with any
    // cases after it.
    if (c.foreign_owner && geteuid() != 0) {
      std::cout << "skipped \"" << c.what << "\": a foreign owner needs root to make\n";
      continue;
    }
    const std::string parent = spool_.path() + "/shared";
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0) << c.what;
    // Needed to get the exact mode: with a umask of 022, mkdir would turn 0777 into 0755 and the
    // case would test nothing.
    ASSERT_EQ(chmod(parent.c_str(), c.mode), 0) << c.what;
    if (c.foreign_owner) {
      ASSERT_EQ(chown(parent.c_str(), 65534, 65534), 0) << c.what;
    }
    std::string directory;
    // The spool does not exist yet, so in the sticky case this also shows that it can be made
    // there.
    Status status = prepare_queue_directory(parent + "/spool", "queues/job001.que", &directory);
    if (*c.says == '\0') {
      EXPECT_TRUE(status.ok()) << c.what << ": " << status.message;
    } else {
      EXPECT_EQ(status.result, kErrorAccessDenied) << c.what;
      // The blank after the path makes sure that the parent itself is named; "/shared/spool" would
      // not match.
      EXPECT_NE(status.message.find(parent + " "), std::string::npos) << c.what << ": " << status.message;
      EXPECT_NE(status.message.find(c.says), std::string::npos) << c.what << ": " << status.message;
      EXPECT_NE(status.message.find("could replace the spool"), std::string::npos) << status.message;
    }
    // The next case makes the same directory again, and its mkdir would fail if this one were
    // left.
    fs::remove_all(parent);
  }
}

}  // namespace

}  // namespace vorn::queue
