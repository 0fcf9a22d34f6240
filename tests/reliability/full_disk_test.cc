// A spool on a small file system of its own that fills up: vorn says so and
// posts nothing, nothing waiting is harmed, and the server goes on serving.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>

#include "reliability/harness.h"
#include "support/posted_line.h"

namespace vorn {

using queue::SpoolArea;
using queue::area_path;

namespace reliability {
namespace {

// A tmpfs of 64 pages and 64 inodes, unmounted at the end.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& where) : where_(where) {
    fs::create_directory(where_);
    if (mount("tmpfs", where_.c_str(), "tmpfs", 0, "size=256k,nr_inodes=64,mode=0700") != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (error_.empty()) umount2(where_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  const std::string& error() const { return error_; }

 private:
  fs::path where_;
  std::string error_;
};

// Fills the disk's free pages with one file.
void fill_pages(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  const std::string page(4096, 'f');
  for (int i = 0; i < 1000 && out; ++i) out.write(page.data(), page.size()).flush();
}

// Uses up the disk's free inodes with empty files.
void fill_inodes(const fs::path& directory) {
  fs::create_directory(directory);
  for (int i = 0; i < 1000; ++i) {
    const int fd = creat((directory / std::to_string(i)).c_str(), 0600);
    if (fd < 0) return;
    close(fd);
  }
}

// A spool on a small disk of its own, and a ledger beside it.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system for the spool needs root";
    small_ = std::make_unique<SmallDisk>(disk);
    if (!small_->error().empty()) GTEST_SKIP() << "cannot mount a small file system here: " << small_->error();
  }

  Scratch scratch;
  const fs::path disk = scratch / "disk";
  const fs::path spool = disk / "spool";
  const fs::path ledger = scratch / "ledger";

 private:
  std::unique_ptr<SmallDisk> small_;
};

TEST_F(FullDisk, VornSaysSoAndPostsNothingAndTheServerGoesOn) {
  const std::string queue = prepare_queue(spool);
  ASSERT_EQ(run_vorn(spool, {ledger_command("before", ledger)}).exit_code, 0);
  const std::vector<std::string> waiting_before = names_in(area_path(queue, SpoolArea::kWaiting));
  const std::string element_before =
      read_file(fs::path(area_path(queue, SpoolArea::kWaiting)) / waiting_before.at(0));

  struct {
    const char* what;
    std::function<void()> fill;
  } ways[] = {
      {"no free page", [&] { fill_pages(disk / "filler"); }},
      {"no free inode", [&] { fill_inodes(disk / "fillers"); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    way.fill();
    for (int attempt = 0; attempt < 3; ++attempt) {
      const ProgramResult refused = run_vorn(spool, {ledger_command("never", ledger)});
      EXPECT_EQ(refused.exit_code, 2) << refused.out;
      EXPECT_NE(refused.err.find("vorn: nothing posted to queue 1: "), std::string::npos) << refused.err;
      EXPECT_NE(refused.err.find(std::strerror(ENOSPC)), std::string::npos) << refused.err;
    }
    EXPECT_EQ(names_in(area_path(queue, SpoolArea::kWaiting)), waiting_before);
    EXPECT_TRUE(names_in(area_path(queue, SpoolArea::kTemporary)).empty());
    EXPECT_EQ(read_file(fs::path(area_path(queue, SpoolArea::kWaiting)) / waiting_before.at(0)), element_before);
    std::error_code ignored;
    fs::remove_all(disk / "filler", ignored);
    fs::remove_all(disk / "fillers", ignored);
  }

  // On a full disk the server still starts and serves what waits.
  fill_pages(disk / "filler");
  ServerProcess server(spool, scratch / "console", {"LOG=" + (scratch / "server.log").string()});
  ASSERT_TRUE(wait_until([&] { return read_lines(ledger).size() == 1; })) << read_file(scratch / "console");
  fs::remove(disk / "filler");
  ASSERT_EQ(run_vorn(spool, {ledger_command("after", ledger)}).exit_code, 0);
  ASSERT_EQ(run_vorn(spool, {"::STOP"}).exit_code, 0);
  EXPECT_EQ(server.wait_exit(), 0) << read_file(scratch / "console");
  EXPECT_EQ(read_lines(ledger), (std::vector<std::string>{"before", "after"}));
}

// A job whose output meets a full disk: OUTPUT prints what could be kept
// (here little or nothing), says on standard error that it is not all, and
// exits 4; the job and the next are not harmed. The job writes more than
// the whole disk holds, so that no page the server frees meanwhile lets it
// all in.
TEST_F(FullDisk, OutputThatCouldNotBeKeptIsMarkedAsLost) {
  const fs::path gate = scratch / "gate";
  prepare_queue(spool);
  const ProgramResult posted = run_vorn(
      spool, {"while [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done; head -c 300000 /dev/zero | tr '\\0' y; " +
              ledger_command("wrote", ledger)});
  ASSERT_EQ(posted.exit_code, 0) << posted.err;
  const std::string id = parse_posted_line(posted.out).id;
  ServerProcess server(spool, scratch / "console", {"LOG=" + (scratch / "server.log").string()});
  ASSERT_TRUE(wait_until([&] { return !names_in(area_path(prepare_queue(spool), SpoolArea::kStarted)).empty(); }));
  fill_pages(disk / "filler");
  std::ofstream(gate) << "go\n";
  ASSERT_TRUE(wait_until([&] { return read_lines(ledger).size() == 1; })) << read_file(scratch / "console");
  fs::remove(disk / "filler");
  ASSERT_EQ(run_vorn(spool, {ledger_command("after", ledger)}).exit_code, 0);
  ASSERT_EQ(run_vorn(spool, {"::STOP"}).exit_code, 0);
  EXPECT_EQ(server.wait_exit(), 0) << read_file(scratch / "console");
  EXPECT_EQ(read_lines(ledger), (std::vector<std::string>{"wrote", "after"}));

  const ProgramResult output = run_vorn(spool, {"OUTPUT=" + id});
  EXPECT_EQ(output.exit_code, 4) << output.out << output.err;
  EXPECT_LT(output.out.size(), 300000u);
  EXPECT_EQ(output.out, std::string(output.out.size(), 'y'));
  EXPECT_NE(output.err.find("could not keep all the output of " + id), std::string::npos) << output.err;
}

}  // namespace
}  // namespace reliability

}  // namespace vorn
