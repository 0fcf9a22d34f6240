// Nobody but the server's user gets into its queues, and nothing from a
// request reaches a shell or a format other than the job's own command line.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>

#include "reliability/harness.h"
#include "queue/spool/spool_post.h"

namespace vorn {

using queue::PostOutcome;
using queue::SpoolArea;
using queue::area_path;
using queue::post_request;

namespace reliability {
namespace {

constexpr mode_t kOthersBits = 0077;

void expect_private(const fs::path& path) {
  struct stat info {};
  ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
  EXPECT_TRUE(S_ISDIR(info.st_mode)) << path;
  EXPECT_EQ(info.st_uid, geteuid()) << path;
  EXPECT_EQ(info.st_mode & kOthersBits, 0u) << path;
}

TEST(Security, TheSpoolAndEveryQueueDirectoryArePrivate) {
  Scratch scratch;
  const fs::path spool = scratch / "deeper" / "spool";
  ASSERT_EQ(run_vorn(spool, {"QUEUE=7", "true"}).exit_code, 0);
  ServerProcess server(spool, scratch / "console", {"QUEUE=9"});
  const fs::path served = spool / "queues" / "job009.que";
  // The socket is the last the server makes as it opens the queue.
  ASSERT_TRUE(wait_until([&] { return fs::exists(served / "post.sock"); }));
  for (const fs::path& directory : {spool, spool / "queues"}) expect_private(directory);
  for (const char* queue : {"job007.que", "job009.que"}) {
    expect_private(spool / "queues" / queue);
    for (const std::string& area : names_in(spool / "queues" / queue)) {
      const bool file = area == "lock" || area == "sequence" || area == "server" || area == "journal" ||
                        area == "post.sock" || area.find("history") != std::string::npos;
      if (!file) expect_private(spool / "queues" / queue / area);
    }
  }
  // What the server alone writes, and the socket posters reach it by.
  for (const char* name : {"journal", "post.sock"}) {
    struct stat info {};
    ASSERT_EQ(lstat((served / name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_uid, geteuid()) << name;
    EXPECT_EQ(info.st_mode & kOthersBits, 0u) << name;
  }
}

// The real server, given a queue directory that is not safely its own, says
// why and ends without running anything from it.
TEST(Security, AServerRefusesAQueueDirectoryOthersOwnOrCanWrite) {
  const std::optional<OtherUser> other = other_user();
  struct {
    const char* what;
    std::function<void(const fs::path& spool, const fs::path& queue)> spoil;
    const char* said;
    bool needs_root;
  } cases[] = {
      {"queue writable by its group", [](const fs::path&, const fs::path& q) { fs::permissions(q, fs::perms(0770)); },
       "can be written by other users", false},
      {"waiting area writable by all",
       [](const fs::path&, const fs::path& q) { fs::permissions(q / "waiting", fs::perms(0777)); },
       "can be written by other users", false},
      {"spool writable by all", [](const fs::path& s, const fs::path&) { fs::permissions(s, fs::perms(0777)); },
       "can be written by other users", false},
      {"waiting area a symbolic link",
       [](const fs::path&, const fs::path& q) {
         fs::rename(q / "waiting", q / "elsewhere");
         fs::create_directory_symlink(q / "elsewhere", q / "waiting");
       },
       "is a symbolic link", false},
      {"queue owned by another user",
       [&](const fs::path&, const fs::path& q) { ASSERT_EQ(chown(q.c_str(), other->uid, other->gid), 0); },
       "belongs to user", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !other) {
      std::cout << "skipped \"" << c.what << "\": needs root to make another user's directory\n";
      continue;
    }
    Scratch scratch;
    const fs::path spool = scratch / "spool";
    const fs::path trap = scratch / "trap";
    ASSERT_EQ(run_vorn(spool, {"touch", trap.string()}).exit_code, 0);
    c.spoil(spool, spool / "queues" / "job001.que");
    ServerProcess server(spool, scratch / "console", {"LOG=" + (scratch / "server.log").string()});
    EXPECT_EQ(server.wait_exit(), 2);
    // The console's bar may cut a long path's reason short; the log has it whole.
    const std::string console = read_file(scratch / "console");
    EXPECT_NE(read_file(scratch / "server.log").find(c.said), std::string::npos) << console;
    EXPECT_NE(console.find("DosCreateQueue error. Error code: 5"), std::string::npos) << console;
    EXPECT_FALSE(fs::exists(trap));
  }
}

// A second, unprivileged user: it cannot post into or list another user's
// queue, and a server run by it never runs an element it does not own.
TEST(Security, AnotherUserCanNeitherPostNorListNorSlipInAnElement) {
  const std::optional<OtherUser> other = other_user();
  if (!other) GTEST_SKIP() << "needs root to run as a second user";
  Scratch scratch;
  ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
  const fs::path spool = scratch / "spool";
  ASSERT_EQ(run_vorn(spool, {"true"}).exit_code, 0);
  const std::string queue = prepare_queue(spool);

  // Into root's queue: refused at the door, nothing posted, nothing shown.
  const ProgramResult post = run_vorn(spool, {"echo", "intruder"}, "/tmp", other->uid, other->gid);
  EXPECT_EQ(post.exit_code, 2) << post.out << post.err;
  EXPECT_NE(post.err.find("vorn: "), std::string::npos) << post.err;
  const ProgramResult list = run_vorn(spool, {"LIST"}, "/tmp", other->uid, other->gid);
  EXPECT_EQ(list.exit_code, 2) << list.out;
  EXPECT_EQ(list.out.find("true"), std::string::npos) << list.out;
  EXPECT_EQ(names_in(area_path(queue, SpoolArea::kWaiting)).size(), 1u);

  // The other user's own server, with an element of root's slipped in.
  const fs::path home = scratch / "other";
  fs::create_directory(home);
  ASSERT_EQ(chown(home.c_str(), other->uid, other->gid), 0);
  const fs::path other_spool = home / "spool";
  const fs::path trap = home / "trap";
  ASSERT_EQ(run_vorn(other_spool, {"echo", "own"}, home, other->uid, other->gid).exit_code, 0);
  const std::string other_queue = (other_spool / "queues" / "job001.que").string();
  const PostOutcome slipped = post_request(other_queue, job("touch '" + trap.string() + "'"), 15);
  ASSERT_TRUE(slipped.status.ok()) << slipped.status.message;
  ASSERT_EQ(run_vorn(other_spool, {"touch", (home / "own-ran").string()}, home, other->uid, other->gid).exit_code, 0);
  ASSERT_EQ(run_vorn(other_spool, {"::STOP"}, home, other->uid, other->gid).exit_code, 0);
  ServerProcess server(other_spool, scratch / "console", {}, home, other->uid, other->gid);
  EXPECT_EQ(server.wait_exit(), 0) << read_file(scratch / "console");
  EXPECT_TRUE(fs::exists(home / "own-ran"));
  EXPECT_FALSE(fs::exists(trap)) << "an element of another user ran";
  EXPECT_NE(read_file(scratch / "console").find("Set " + slipped.id + " aside: it belongs to user 0"),
            std::string::npos)
      << read_file(scratch / "console");
}

// Formats and shell syntax in every field of a request: the command is the
// job's and runs as a command line; the directory and log names are names,
// used as they are; nothing is a format anywhere.
TEST(Security, RequestFieldsAreNeverShellNorFormat) {
  Scratch scratch;
  const fs::path spool = scratch / "spool";
  const fs::path server_log = scratch / "server %n%s.log";
  // (No backslash: directories take it for a slash, as drive forms need.)
  const std::string hostile = "%n%s%x%p $(touch pwned) `touch pwned2` ; touch pwned3 ' \"";
  const fs::path directory = scratch / ("dir " + hostile);
  const fs::path job_log = scratch / ("log " + hostile);
  fs::create_directory(directory);
  ASSERT_EQ(run_vorn(spool, {"DIR=" + directory.string(), "LOG=" + job_log.string(), "pwd", ">", "where;", "echo",
                             "'%n%s%n'", ">", "said"}).exit_code, 0);
  ASSERT_EQ(run_vorn(spool, {"::%n%s%n"}).exit_code, 0);
  ASSERT_EQ(run_vorn(spool, {"DIR=" + (scratch / "missing %n%s $(touch pwned4)").string(), "true"}).exit_code, 0);
  ASSERT_EQ(run_vorn(spool, {"::STOP"}).exit_code, 0);
  auto server = start_pty_server(spool, {"LOG=" + server_log.string()}, scratch.path());
  EXPECT_EQ(server->wait_exit(), 0) << server->output();

  EXPECT_EQ(read_file(directory / "where"), directory.string() + "\n");
  EXPECT_EQ(read_file(directory / "said"), "%n%s%n\n");
  for (const fs::path& place : {scratch.path(), directory, fs::path("/tmp")}) {
    for (const char* name : {"pwned", "pwned2", "pwned3", "pwned4"}) EXPECT_FALSE(fs::exists(place / name)) << place / name;
  }
  const std::vector<std::string> job_lines = log_texts(job_log);
  ASSERT_EQ(job_lines.size(), 2u) << read_file(job_log);
  EXPECT_NE(job_lines[0].find("D:\"" + directory.string() + "\""), std::string::npos) << job_lines[0];
  const std::string log = read_file(server_log);
  EXPECT_NE(log.find("Special cmd: \"%n%s%n\""), std::string::npos) << log;
  EXPECT_NE(log.find("ChDir error"), std::string::npos) << log;
  const std::string console = server->output();
  EXPECT_NE(console.find("Special cmd: \"::%n%s%n\""), std::string::npos) << console;
  EXPECT_NE(console.find("Unknown special command"), std::string::npos) << console;
  EXPECT_NE(console.find("DIR:  \"" + directory.string().substr(0, 40)), std::string::npos) << console;
}

}  // namespace
}  // namespace reliability

}  // namespace vorn
