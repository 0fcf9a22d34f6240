/*
 * Drives run_server in process over a FakePlatform and reads back the log it wrote. run_logged
 * puts the LOG= argument in front and goes through run to run_server_on, which builds the argv; a
 * test that needs a second server calls run_server_on with a fake of its own. bar and banner build
 * the full screen lines that tests compare with.
 */
#include "server_fixture.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "lib/date_format.h"
#include "lib/log.h"
#include "server/server.h"

namespace vorn::server {

using lib::CalendarTime;
using lib::format_log_time;
using lib::set_log_retry_wait;

namespace fs = std::filesystem;

namespace {

void no_wait(unsigned /*seconds*/) {}

}  // namespace

// The retry wait and the pending stop outlive a single test, so both are set anew here before a
// server runs.
void ServerTest::SetUp() {
  set_log_retry_wait(no_wait);
  FakeStopSignal::pending = false;
  dir_ = scratch_.path();
  server_log_ = dir_ / "server.log";
  job_log_ = dir_ / "job.log";
}

void ServerTest::TearDown() {
  set_log_retry_wait(nullptr);
}

int ServerTest::run(const std::vector<std::string>& arguments) { return run_server_on(fake_, arguments); }

int ServerTest::run_logged(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "LOG=" + server_log_.string());
  return run(arguments);
}

// A file that cannot be opened gives an empty list, not a failure.
std::vector<std::string> ServerTest::log_texts(const fs::path& file) const {
  // A line is stamped between the test's start and now; a minute may turn.
  const std::string now = format_log_time(static_cast<CalendarTime>(std::time(nullptr)));
  const std::string minute_ago = format_log_time(static_cast<CalendarTime>(std::time(nullptr) - 60));
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> texts;
  for (std::string line; std::getline(in, line);) {
    const std::string stamp = line.substr(0, now.size());
    EXPECT_TRUE(stamp == now || stamp == minute_ago) << "line: " << line << " expected " << now;
    EXPECT_EQ(line.substr(now.size(), 1), " ") << line;
    texts.push_back(line.substr(now.size() + 1));
  }
  return texts;
}

int run_server_on(FakePlatform& fake, const std::vector<std::string>& arguments) {
  std::vector<std::string> texts = {"vornd"};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  // The pointers lead into the strings of texts, so texts must not grow from here on; the closing
  // null is not counted in argc.
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  return run_server(static_cast<int>(texts.size()), argv.data(), fake.platform,
                    FakeStopSignal::requested);
}

std::string bar(const std::string& text) {
  std::string line = text.substr(0, 79);
  line.resize(79, ' ');
  return line;
}

std::string banner(const std::string& title) {
  const std::string notice = "(C) 1993 Harrowvane Software";
  std::string line = title + " ";
  // The notice takes 28 columns, so the title and its blank are padded or cut to 51.
  line.resize(79 - notice.size(), ' ');
  return line + notice;
}

}  // namespace vorn::server
