/*
 * Checks how the server treats requests whose command begins with two colons: it acts on them
 * itself and does not hand them to the command runner. Each test posts requests to the fake queue,
 * runs a server to its end, then compares screen, log, queue, tones and priority classes with what
 * is expected. Without a ::STOP, the run ends once the posted requests are used up.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/date_format.h"
#include "server_fixture.h"

namespace vorn::server {

using lib::format_log_time;

namespace {

using SpecialCommands = ServerTest;

TEST_F(SpecialCommands, StopSaysSoAndEndsWithoutAnnouncingOrReleasing) {
  fake_.queue.post(make_request("::STOP"), 9);
  fake_.queue.post(make_request("waiting behind"), 1);
  EXPECT_EQ(run_logged(), 0);
  EXPECT_EQ(log_texts(server_log_), std::vector<std::string>{"STOP command received"});
  EXPECT_TRUE(fake_.queue.freed.empty());
  // The element was taken but not released, so the queue still counts it as held when it is
  // closed.
  EXPECT_EQ(fake_.queue.held_commands(), std::vector<std::string>{"::STOP"});
  EXPECT_EQ(fake_.queue.closes, 1);
  EXPECT_EQ(fake_.queue.reads, 1);  // the request behind it stays queued
  EXPECT_EQ(fake_.queue.script.size(), 1u);
  EXPECT_TRUE(fake_.console.writes_in(kAttrRequest).empty());
  const std::vector<std::string> banners = fake_.console.writes_in(kAttrBanner);
  // Start-up accounts for the first two writes in this colour; the third is the stop line, so no
  // banner is redrawn after it.
  ASSERT_EQ(banners.size(), 3u);
  EXPECT_EQ(banners[2], bar("STOP command received"));
  EXPECT_EQ(fake_.console.text().find("Queue closing"), std::string::npos);
}

TEST_F(SpecialCommands, StopNameIgnoresCaseButNotColons) {
  fake_.queue.post(make_request("::stop"), 0);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(fake_.queue.held_commands(), std::vector<std::string>{"::stop"});

  // The first server has already run on fake_, so the second case gets a fresh platform. One colon
  // makes an ordinary job, which reaches the command runner unchanged.
  FakePlatform single_colon;
  single_colon.queue.post(make_request(":STOP"), 0);
  EXPECT_EQ(run_server_on(single_colon, {}), 0);
  ASSERT_EQ(single_colon.command.runs.size(), 1u);
  EXPECT_EQ(single_colon.command.runs[0].command, ":STOP");
}

TEST_F(SpecialCommands, EveryOtherRequestIsAnnouncedAndLogged) {
  fake_.queue.post(make_request("::Nop", "/ignored", job_log_.string(), 9), 4);
  EXPECT_EQ(run_logged(), 0);
  EXPECT_EQ(fake_.console.writes_in(kAttrRequest),
            (std::vector<std::string>{
                bar("TIME: " + std::string(format_log_time(fake_.clock.time)) + "   QUEUE PRIORITY: 4"),
                bar("Special cmd: \"::Nop\"")}));
  // The log drops the colons and pads the priority to two digits, 4 becoming 04, while the screen
  // keeps the colons and a plain 4.
  EXPECT_EQ(log_texts(server_log_).at(0), "P:04 Special cmd: \"Nop\" ");
  EXPECT_TRUE(fake_.console.writes_in(kAttrError).empty());
  // Neither the job log, the directory nor the class is looked at.
  EXPECT_FALSE(std::filesystem::exists(job_log_));
  EXPECT_EQ(fake_.directory.changes, std::vector<std::string>{});
  // The one class asked for is the server's own at start-up; the 9 in the request never gets
  // there.
  EXPECT_EQ(fake_.priority.requested, std::vector<uint32_t>{2});
  EXPECT_TRUE(fake_.command.runs.empty());
  EXPECT_EQ(fake_.queue.freed, std::vector<std::string>{"::Nop"});
  EXPECT_TRUE(fake_.queue.started.empty());
}

TEST_F(SpecialCommands, UnknownNamesDrawTheRedLineAfterTheAnnouncement) {
  // The trailing blank counts as part of the name, so the first is not a beep. The last shows that
  // a command's text is printed as it stands and not used as a format.
  const char* commands[] = {"::BEEP ", "::", "::HALT", "::%s%n"};
  for (const char* command : commands) fake_.queue.post(make_request(command), 0);
  EXPECT_EQ(run_logged(), 0);
  EXPECT_EQ(fake_.console.writes_in(kAttrError),
            std::vector<std::string>(std::size(commands), bar("Unknown special command")));
  EXPECT_TRUE(fake_.tones.tones.empty());
  const std::string trace = fake_.console.trace();
  EXPECT_LT(trace.find("Special cmd: \"::BEEP \""), trace.find("Unknown special command"));
  const std::vector<std::string> log = log_texts(server_log_);
  EXPECT_EQ(log.at(0), "P:00 Special cmd: \"BEEP \" ");
  EXPECT_EQ(log.at(1), "P:00 Special cmd: \"\" ");
  // Index 3 is the fourth request, so the red line adds nothing to the log between the
  // announcements.
  EXPECT_EQ(log.at(3), "P:00 Special cmd: \"%s%n\" ");
}

TEST_F(SpecialCommands, BeepPlaysNineRisingTonesTimeCriticalThenDropsBack) {
  for (const char* command : {"::beep", "::Beep"}) fake_.queue.post(make_request(command), 0);
  EXPECT_EQ(run({"PRTYC=1"}), 0);
  ASSERT_EQ(fake_.tones.tones.size(), 18u);
  const uint32_t rising[] = {2000, 2500, 3000};
  for (std::size_t i = 0; i < fake_.tones.tones.size(); ++i) {
    // Each beep plays the three tones three times over, so two beeps give 18; tone 4, for example,
    // is 4 % 3 = 1, or 2500.
    EXPECT_EQ(fake_.tones.tones[i].frequency, rising[i % 3]) << i;
    EXPECT_EQ(fake_.tones.tones[i].duration, 200u) << i;
    EXPECT_EQ(fake_.tones.tones[i].priority_class, 3) << i;
  }
  EXPECT_EQ(fake_.priority.current_class(), 1);
  // The first 1 is PRTYC at start-up, then each beep raises the class to 3 and returns to 1.
  EXPECT_EQ(fake_.priority.requested, (std::vector<uint32_t>{1, 3, 1, 3, 1}));
}

TEST_F(SpecialCommands, BeepSaysNothingWhenTheClassIsRefused) {
  fake_.priority.refused = {3};
  fake_.queue.post(make_request("::BEEP"), 0);
  EXPECT_EQ(run(), 0);
  // A refused class costs only the priority: all nine tones still sound.
  EXPECT_EQ(fake_.tones.tones.size(), 9u);
  EXPECT_TRUE(fake_.console.standard_output.empty());
}

TEST_F(SpecialCommands, ClsClearsSoTheBannerStandsAtTheTop) {
  fake_.queue.post(make_request("::CLS"), 0);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(fake_.console.clears(), 2);
  const std::string trace = fake_.console.trace();
  const std::size_t clear = trace.rfind("<CLS>");
  // Skips the five characters of the clear mark; the next four give the colour of whatever is
  // written first on the empty screen.
  EXPECT_EQ(trace.substr(clear + 5, 4), "[1B]");
}

}  // namespace

}  // namespace vorn::server
