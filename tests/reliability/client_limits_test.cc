// The real vorn refuses every value that does not fit a request or its
// range, says why, and posts nothing; values just at the limit are posted
// whole.
#include <unistd.h>

#include <gtest/gtest.h>

#include "reliability/harness.h"
#include "queue/spool/spool_listing.h"

namespace vorn {

using queue::ListedRequest;
using queue::QueueListing;
using queue::list_queue;

namespace reliability {
namespace {

TEST(ClientLimits, EveryOverLongOrOutOfRangeValueIsRefusedAndNothingPosted) {
  Scratch scratch;
  const fs::path spool = scratch / "spool";
  const std::string work = scratch.path().string();
  // The slash and 259 letters make 260 characters, one more than the longest path the next test
  // posts.
  const std::string absolute_260 = "/" + std::string(259, 'd');
  // A relative name is made absolute from the current directory first.
  const std::string relative_too_long(259 - work.size(), 'r');
  // 4294967297 is 2^32 + 1 and would pass for queue 1 if cut to 32 bits; 4294967296 would likewise
  // turn into class 0.
  const std::vector<std::string> refused[] = {
      {},
      {"QUEUE=0", "make"},
      {"QUEUE=256", "make"},
      {"QUEUE=4294967297", "make"},
      {"QUEUE=99999999999999999999999999", "make"},
      {"QUEUE=-1", "make"},
      {"QUEUE=", "make"},
      {"QUEUE=1x", "make"},
      {"PRTY=16", "make"},
      {"PRTY=-1", "make"},
      {"PRTY=1e3", "make"},
      {"PRTYC=5", "make"},
      {"PRTYC=4294967296", "make"},
      {"echo", std::string(250, 'x')},  // 255 characters with the blank
      {std::string(255, 'x')},
      {"   "},
      {"::STOP", "now"},
      {"DIR=" + absolute_260, "make"},
      {"DIR=" + relative_too_long, "make"},
      {"LOG=/" + std::string(259, 'l'), "make"},
      {"LOG=" + relative_too_long, "make"},
      {"DIR=", "make"},
      {"LOG=", "make"},
      {"LIST", "now"},
      {"CANCEL="},
  };
  for (const auto& arguments : refused) {
    const std::string shown = arguments.empty() ? "(nothing)" : arguments.front().substr(0, 40);
    // Running in the work directory is what gives the relative names their computed length.
    const ProgramResult result = run_vorn(spool, arguments, work);
    EXPECT_EQ(result.exit_code, 1) << shown;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_EQ(result.err.rfind("vorn: ", 0), 0u) << shown << ": " << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << shown << ": " << result.err;
  }
  // All runs share one spool, so a single look at the end, over whichever queues exist, catches a
  // post by any of them.
  for (const std::string& queue : names_in(spool / "queues")) {
    EXPECT_TRUE(names_in(spool / "queues" / queue / "waiting").empty()) << queue;
  }
}

TEST(ClientLimits, ValuesAtTheLimitArePostedWhole) {
  Scratch scratch;
  const fs::path spool = scratch / "spool";
  // With its terminating null the command takes 255 bytes, and each path below, at 259 characters,
  // takes 260.
  const std::string command(254, 'c');
  const std::string directory = "/" + std::string(258, 'd');
  const std::string log_file = "/" + std::string(258, 'l');
  // The hundred leading zeros show that a number is judged by its value and not by its count of
  // digits.
  const ProgramResult posted =
      run_vorn(spool, {"QUEUE=" + std::string(100, '0') + "255", "PRTY=15", "PRTYC=4", "DIR=" + directory,
                       "LOG=" + log_file, command},
               scratch.path());
  ASSERT_EQ(posted.exit_code, 0) << posted.err;
  QueueListing listing;
  ASSERT_TRUE(list_queue(prepare_queue(spool, 255), &listing).ok());
  ASSERT_EQ(listing.waiting.size(), 1u);
  const ListedRequest& listed = listing.waiting[0];
  // Stops here with the reason if the element did not read back, before its fields are compared.
  ASSERT_TRUE(listed.readable) << listed.reason;
  EXPECT_EQ(listed.priority, 15);
  EXPECT_EQ(listed.request.command, command);
  EXPECT_EQ(listed.request.directory, directory);
  EXPECT_EQ(listed.request.log_file, log_file);
  // EXPECT_EQ takes its arguments by reference, which a packed field cannot be bound to.
  const int32_t priority_class = listed.request.priority_class;  // packed: copied
  EXPECT_EQ(priority_class, 4);
}

}  // namespace
}  // namespace reliability

}  // namespace vorn
