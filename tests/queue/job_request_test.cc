/*
 * Checks how raw bytes become a JobRequest and how its command is classed as special. The decoder
 * is fed buffers built by hand, with texts, sizes and versions varied, and judged by the fault it
 * returns together with what it leaves in the request. Size and version act together: an element
 * longer than the record is refused for the current version but decoded for another.
 */
#include "queue/job_request.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::queue {

namespace {

TEST(JobRequest, DecodesTheByteLayoutWithTheClassUnaligned) {
  // The offsets are written as numbers so that a changed struct layout fails here: 4 bytes of
  // version, 255 of command up to 259, 260 of directory up to 519, 260 of log file up to 779, then
  // 4 of class, 783 in all. The zero fill ends the texts, which are copied without a terminator.
  std::vector<unsigned char> bytes(sizeof(JobRequest), 0);
  bytes[0] = 3;
  std::memcpy(&bytes[4], "make all", 8);
  std::memcpy(&bytes[259], "/work", 5);
  std::memcpy(&bytes[519], "job.log", 7);
  const unsigned char klass[] = {0x04, 0x03, 0x02, 0x01};  // little-endian 0x01020304
  std::memcpy(&bytes[779], klass, 4);

  JobRequest request;
  ASSERT_EQ(decode_job_request(bytes.data(), bytes.size(), &request), ElementFault::kNone);
  EXPECT_EQ(request.version, 3u);
  EXPECT_STREQ(request.command, "make all");
  EXPECT_STREQ(request.directory, "/work");
  EXPECT_STREQ(request.log_file, "job.log");
  int32_t priority_class = request.priority_class;  // packed: copied, never referenced
  EXPECT_EQ(priority_class, 0x01020304);
}

TEST(JobRequest, CutsUnterminatedTextsAtTheirFieldsEnd) {
  // No byte is zero, so each text fills its field and the decoder must put the end in itself: the
  // 255-byte command keeps 254 characters.
  std::vector<unsigned char> bytes(sizeof(JobRequest), 'A');
  JobRequest request;
  ASSERT_EQ(decode_job_request(bytes.data(), bytes.size(), &request), ElementFault::kNone);
  EXPECT_EQ(std::strlen(request.command), sizeof request.command - 1);
  EXPECT_EQ(std::strlen(request.directory), sizeof request.directory - 1);
  EXPECT_EQ(std::strlen(request.log_file), sizeof request.log_file - 1);
}

TEST(JobRequest, RefusesShortAndLongElementsAndLeavesTheRequestZeroed) {
  struct {
    std::size_t size;
    ElementFault expected;
  } cases[] = {{0, ElementFault::kShort},
               {782, ElementFault::kShort},
               {784, ElementFault::kLong},
               {4096, ElementFault::kLong}};
  for (const auto& c : cases) {
    std::vector<unsigned char> bytes(c.size, 'x');
    // A long one is of this version: another version is judged by it first.
    if (c.size >= sizeof kJobRequestVersion) std::memcpy(bytes.data(), &kJobRequestVersion, sizeof kJobRequestVersion);
    JobRequest request;
    // Filled with a nonzero pattern, so the zeros checked below can only have come from the
    // decoder.
    std::memset(&request, 0x55, sizeof request);
    EXPECT_EQ(decode_job_request(bytes.data(), bytes.size(), &request), c.expected) << c.size;
    EXPECT_EQ(request.version, 0u) << c.size;
    EXPECT_EQ(request.command[0], '\0') << c.size;
    EXPECT_STRNE(element_fault_text(c.expected), "") << c.size;
  }
}

TEST(JobRequest, AnotherVersionOfAtLeastTheRecordsSizeIsDecodedForTheServerToRefuse) {
  for (uint32_t version : {2u, 4u}) {
    // The record's exact size and 117 bytes more, 900 in all. With the current version the longer
    // one would be kLong; here it passes, so that the version can still be read from the request.
    for (std::size_t size : {sizeof(JobRequest), sizeof(JobRequest) + 117}) {
      std::vector<unsigned char> bytes(size, 'x');
      std::memcpy(bytes.data(), &version, sizeof version);
      JobRequest request;
      ASSERT_EQ(decode_job_request(bytes.data(), bytes.size(), &request), ElementFault::kNone) << size;
      EXPECT_EQ(request.version, version) << size;
      EXPECT_EQ(std::strlen(request.command), sizeof request.command - 1) << size;
    }
  }
}

TEST(JobRequest, SpecialCommandsAreTwoColonsThenAName) {
  struct {
    const char* command;
    bool special;
  } cases[] = {{"::STOP", true}, {"::stop", true}, {"::", true},
               {":STOP", false}, {"", false},      {"a::STOP", false}};
  for (const auto& c : cases) {
    JobRequest request{};
    std::strncpy(request.command, c.command, sizeof request.command - 1);
    EXPECT_EQ(is_special_command(request), c.special) << c.command;
  }
}

}  // namespace

}  // namespace vorn::queue
