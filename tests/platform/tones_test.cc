/*
 * Plays tones into a pipe instead of a terminal and records the sleeps instead of taking them, so
 * the tests can compare both the bells and the lengths exactly. Only the last test really sleeps.
 */
#include "server/platform/tones_linux.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/platform/clock_linux.h"
#include "server/platform/console_linux.h"

namespace vorn::server {

using queue::kNoError;

namespace {

class Tones : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(bell_), 0);
    // The pipe's read end serves as the console's input and its write end as both outputs, so what
    // the console writes can be read back.
    console_ = std::make_unique<LinuxConsole>(bell_[0], bell_[1], bell_[1], ConsoleStyle{});
  }
  void TearDown() override {
    close(bell_[0]);
    close(bell_[1]);
  }

  // Closes the write end first, as read would otherwise block once the pipe is empty instead of
  // reporting its end. No tone can ring after this call.
  std::string rung() {
    std::string heard;
    char buffer[64];
    close(bell_[1]);
    // TearDown then closes -1, which fails harmlessly, and not a descriptor number that may have
    // been reused.
    bell_[1] = -1;
    ssize_t n;
    while ((n = read(bell_[0], buffer, sizeof buffer)) > 0) {
      heard.append(buffer, static_cast<std::size_t>(n));
    }
    return heard;
  }

  LinuxToneService tones(bool ring_bell) {
    return LinuxToneService(*console_, ring_bell, [this](uint32_t ms) { slept_.push_back(ms); });
  }

  int bell_[2] = {-1, -1};
  std::unique_ptr<LinuxConsole> console_;
  std::vector<uint32_t> slept_;
};

TEST_F(Tones, EachToneRingsAndLastsItsLength) {
  LinuxToneService service = tones(true);
  for (uint32_t hz : {2000u, 1000u, 500u}) EXPECT_EQ(service.DosBeep(hz, 200), kNoError);
  EXPECT_EQ(service.DosBeep(2000, 0), kNoError);  // silent and instant
  EXPECT_EQ(rung(), "\a\a\a");
  EXPECT_EQ(slept_, (std::vector<uint32_t>{200, 200, 200}));
}

TEST_F(Tones, WithoutATerminalToRingTheyStillTakeTheirTime) {
  LinuxToneService service = tones(false);
  EXPECT_EQ(service.DosBeep(3000, 150), kNoError);
  EXPECT_EQ(rung(), "");
  EXPECT_EQ(slept_, std::vector<uint32_t>{150});
}

TEST(ToneSleep, WaitsAtLeastTheWholeLength) {
  auto start = std::chrono::steady_clock::now();
  sleep_milliseconds(30);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

}  // namespace

}  // namespace vorn::server
