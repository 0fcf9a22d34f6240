// A whole server over fake services, with real log files in a scratch
// directory.
#ifndef VORN_TESTS_SERVER_SERVER_FIXTURE_H_
#define VORN_TESTS_SERVER_SERVER_FIXTURE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "support/scratch_directory.h"

namespace vorn::server {

class ServerTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the server with these arguments after the program name; returns its exit code.
  int run(const std::vector<std::string>& arguments = {});
  // As run, with LOG= naming server_log_ in front.
  int run_logged(std::vector<std::string> arguments = {});

  // The texts of a log's lines, each line's time prefix checked against the
  // wall clock and cut off.
  std::vector<std::string> log_texts(const std::filesystem::path& file) const;

  FakePlatform fake_;
  ScratchDirectory scratch_{"server_test"};
  std::filesystem::path dir_;
  std::filesystem::path server_log_;
  std::filesystem::path job_log_;
};

// Runs a server over fake with these arguments after the program name.
int run_server_on(FakePlatform& fake, const std::vector<std::string>& arguments);

// The 79-column bar show_line draws for text.
std::string bar(const std::string& text);

// The title, one blank, and the maker's notice flush right at column 79.
std::string banner(const std::string& title);

}  // namespace vorn::server

#endif  // VORN_TESTS_SERVER_SERVER_FIXTURE_H_
