#include "queue/spool/spool_listing.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_spool.h"

namespace {

using SpoolListingTest = ScratchQueueTest;

// Names are held in blocks of their bytes: thousands of them, of many
// lengths, fill several, and each comes back whole and in order.
TEST_F(SpoolListingTest, ThousandsOfNamesOfManyLengthsAreListedWholeAndInOrder) {
  std::vector<std::string> names;
  for (int i = 0; i < 4000; ++i) {
    names.push_back("f0-" + std::string(static_cast<std::size_t>(i % 40), 'a' + static_cast<char>(i % 26)) +
                    std::to_string(i));
    std::ofstream(area(SpoolArea::kWaiting) + "/" + names.back()) << "short";
  }
  std::sort(names.begin(), names.end());

  QueueListing listing;
  ASSERT_TRUE(list_queue(queue_, &listing).ok());
  std::vector<std::string> listed;
  for (const ListedRequest& entry : listing.waiting) listed.push_back(entry.id);
  EXPECT_EQ(listed, names);
}

TEST_F(SpoolListingTest, ListShowsEachAreaInDeliveryOrder) {
  std::string low = post(queue_, "echo low", 1);
  std::string high = post(queue_, "echo high", 9);
  std::string middle = post(queue_, "echo middle", 4);
  std::string running = post(queue_, "sleep 60", 0);
  ASSERT_TRUE(move_element(queue_, running, SpoolArea::kWaiting, SpoolArea::kTaken).ok());
  std::ofstream(area(SpoolArea::kWaiting) + "/f0-0000000000000001-1") << "short";
  std::string aside = post(queue_, "echo aside", 0);
  ASSERT_TRUE(set_element_aside(queue_, aside, SpoolArea::kWaiting, SpoolArea::kInterrupted,
                                "its server stopped while it ran")
                  .ok());

  QueueListing listing;
  ASSERT_TRUE(list_queue(queue_, &listing).ok());
  ASSERT_EQ(listing.waiting.size(), 4u);
  EXPECT_EQ(listing.waiting[0].id, "f0-0000000000000001-1");
  EXPECT_FALSE(listing.waiting[0].readable);
  EXPECT_NE(listing.waiting[0].reason.find("shorter than 783"), std::string::npos) << listing.waiting[0].reason;
  EXPECT_EQ(listing.waiting[1].id, high);
  EXPECT_EQ(listing.waiting[2].id, middle);
  EXPECT_EQ(listing.waiting[3].id, low);
  EXPECT_STREQ(listing.waiting[1].request.command, "echo high");
  EXPECT_EQ(listing.waiting[1].priority, 9);
  EXPECT_NEAR(static_cast<double>(listing.waiting[1].posted_seconds), static_cast<double>(time(nullptr)), 60);

  ASSERT_EQ(listing.in_hand.size(), 1u);
  EXPECT_EQ(listing.in_hand[0].id, running);
  EXPECT_EQ(listing.in_hand[0].reason, "taken, about to start");
  ASSERT_EQ(listing.interrupted.size(), 1u);
  EXPECT_EQ(listing.interrupted[0].id, aside);
  EXPECT_STREQ(listing.interrupted[0].request.command, "echo aside");
  EXPECT_EQ(listing.interrupted[0].reason, "its server stopped while it ran");
  EXPECT_TRUE(listing.set_aside.empty());
}

TEST_F(SpoolListingTest, CancelRemovesOnlyWhatWaits) {
  std::string waiting = post(queue_, "echo a");
  std::string taken = post(queue_, "echo b");
  std::string aside = post(queue_, "echo c");
  ASSERT_TRUE(move_element(queue_, taken, SpoolArea::kWaiting, SpoolArea::kTaken).ok());
  ASSERT_TRUE(set_element_aside(queue_, aside, SpoolArea::kWaiting, SpoolArea::kRejected, "why").ok());

  struct {
    std::string id;
    CancelResult expected;
  } cases[] = {
      // Cancelled, it is in the history: it has ended.
      {waiting, CancelResult::kCancelled}, {waiting, CancelResult::kFinished},
      {taken, CancelResult::kInHand},      {aside, CancelResult::kAside},
      {"", CancelResult::kNotFound},       {"..", CancelResult::kNotFound},
      {"../taken/" + taken, CancelResult::kNotFound},
  };
  for (const auto& c : cases) {
    Status status;
    EXPECT_EQ(cancel_request(queue_, c.id, &status), c.expected) << c.id;
  }
  EXPECT_TRUE(names_in(area(SpoolArea::kWaiting)).empty());
  EXPECT_EQ(names_in(area(SpoolArea::kTaken)), std::vector<std::string>{taken});
}

}  // namespace
