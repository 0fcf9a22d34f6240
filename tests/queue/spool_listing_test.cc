#include "queue/spool/end_requests.h"
#include "queue/spool/kept_aside.h"
#include "queue/spool/spool.h"
#include "queue/spool/spool_cancel.h"
#include "queue/spool/spool_listing.h"
#include "queue/spool/spool_move.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "faulty_file_system.h"
#include "queue/spool/history_file.h"
#include "queue/spool/spool_client.h"
#include "scratch_spool.h"

namespace vorn::queue {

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

// The elements of a deep queue are read on several threads: handed over
// as they are read, each still comes in delivery order with its own
// element, a malformed one among them too.
TEST_F(SpoolListingTest, ADeepQueueStreamsInDeliveryOrderWithAMalformedElementInTheMiddle) {
  constexpr int kElements = 3000;
  constexpr int kMalformed = 1500;
  std::vector<std::string> names;
  for (int i = 0; i < kElements; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "f0-%016llx-1", 0x18f0000000000000ull + static_cast<unsigned>(i));
    names.push_back(name);
    std::ofstream element(area(SpoolArea::kWaiting) + "/" + name, std::ios::binary);
    if (i == kMalformed) {
      element << "short";
    } else {
      const JobRequest request = make_request("echo " + std::to_string(i));
      element.write(reinterpret_cast<const char*>(&request), sizeof request);
    }
  }
  const std::string taken = post(queue_, "echo taken");
  ASSERT_TRUE(move_element(queue_, taken, SpoolArea::kWaiting, SpoolArea::kTaken).ok());

  class Recorder : public ListingVisitor {
   public:
    void start_section(ListingSection section, std::size_t count) override {
      sections.emplace_back(section, count);
    }
    void visit(const ListedRequest& listed) override {
      ids.push_back(listed.id);
      commands.push_back(listed.readable ? listed.request.command : "unreadable: " + listed.reason);
    }
    std::vector<std::pair<ListingSection, std::size_t>> sections;
    std::vector<std::string> ids;
    std::vector<std::string> commands;
  } recorder;
  ASSERT_TRUE(visit_queue(queue_, recorder).ok());

  const std::vector<std::pair<ListingSection, std::size_t>> sections = {
      {ListingSection::kWaiting, kElements},
      {ListingSection::kInHand, 1},
      {ListingSection::kInterrupted, 0},
      {ListingSection::kSetAside, 0}};
  EXPECT_EQ(recorder.sections, sections);
  names.push_back(taken);
  EXPECT_EQ(recorder.ids, names);
  ASSERT_EQ(recorder.commands.size(), names.size());
  for (int i = 0; i < kElements; ++i) {
    const std::string expected = i == kMalformed ? "unreadable: will be set aside: element shorter than 783 bytes"
                                                 : "echo " + std::to_string(i);
    ASSERT_EQ(recorder.commands[static_cast<std::size_t>(i)], expected) << names[static_cast<std::size_t>(i)];
  }
  EXPECT_EQ(recorder.commands.back(), "echo taken");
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
  ASSERT_TRUE(set_element_aside(queue_, aside, SpoolArea::kWaiting, SpoolArea::kSetAside, "why").ok());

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

// A cancel and a discard each take what is kept beside the request (its
// short id, its notes) with it, and leave the others' alone.
TEST_F(SpoolListingTest, ARemovedRequestsNotesGoWithIt) {
  const std::string cancelled = post(queue_, "echo a");
  const std::string discarded = post(queue_, "echo b");
  const std::string kept = post(queue_, "echo c");
  ASSERT_TRUE(set_element_aside(queue_, discarded, SpoolArea::kWaiting, SpoolArea::kSetAside, "why").ok());
  Status status;
  ASSERT_EQ(cancel_request(queue_, cancelled, &status), CancelResult::kCancelled);
  ASSERT_EQ(discard_request(queue_, discarded, &status), DiscardResult::kDiscarded);
  EXPECT_EQ(names_in(area(SpoolArea::kNumbers)), std::vector<std::string>{"3"});
  EXPECT_EQ(names_in(area(SpoolArea::kNotes)), std::vector<std::string>{kept});
}

// A server quick enough to act on a cancel before the canceller looks
// again: the moment the end is asked for, the job's record is written and
// the element freed, as the server does.
class QuickServerFileSystem : public FaultyFileSystem {
 public:
  int open_at(int at, const std::string& path, int flags, mode_t mode, int* fd) override {
    const int result = FaultyFileSystem::open_at(at, path, flags, mode, fd);
    if (path.find("/cancel/") != std::string::npos && on_ask) std::exchange(on_ask, nullptr)();
    return result;
  }
  std::function<void()> on_ask;
};

TEST_F(SpoolListingTest, ACancelTheServerActedOnAtOnceIsReportedAsAskedNotFinished) {
  struct {
    HistoryOutcome outcome;  // how the job ended the moment its end was asked
    CancelResult result;
  } cases[] = {
      {HistoryOutcome::kCancelled, CancelResult::kInHand},  // by this cancel
      {HistoryOutcome::kExited, CancelResult::kFinished},   // by itself
  };
  for (const auto& c : cases) {
    const std::string id = post(queue_, "sleep 60");
    ASSERT_TRUE(move_element(queue_, id, SpoolArea::kWaiting, SpoolArea::kTaken).ok());
    ASSERT_TRUE(move_element(queue_, id, SpoolArea::kTaken, SpoolArea::kStarted).ok());
    QuickServerFileSystem fs;
    fs.on_ask = [&] {
      HistoryRecord record;
      record.id = id;
      record.outcome = c.outcome;
      ASSERT_TRUE(append_history(queue_, record).ok());
      ASSERT_TRUE(remove_element(queue_, id, SpoolArea::kStarted).ok());
      forget_end_request(queue_, id);
    };
    Status status;
    EXPECT_EQ(cancel_request(queue_, id, &status, fs), c.result) << static_cast<int>(c.outcome);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_TRUE(names_in(area(SpoolArea::kEndRequests)).empty());
  }
}

// A wait for one request is not woken by the rest of a busy queue (posts,
// moves and takes of others), only by what concerns it: here its record.
TEST_F(SpoolListingTest, AWaitForOneRequestSleepsThroughOtherRequestsChanges) {
  SpoolClient client(queue_);
  const std::string id = post(queue_, "echo waited for");
  ASSERT_TRUE(client.wait_for_request_change(id, -1).ok());
  auto woken = std::async(std::launch::async, [&] { return client.wait_for_request_change(id, 60 * 1000); });
  std::vector<std::string> others;
  for (int other = 0; other < 20; ++other) others.push_back(post(queue_, "echo other"));
  Status status;
  EXPECT_EQ(move_request(queue_, others[0], 9, &status), MoveResult::kMoved);
  // Another taken, as a server takes it.
  std::filesystem::rename(std::filesystem::path(area_path(queue_, SpoolArea::kWaiting)) / others[1],
                          std::filesystem::path(area_path(queue_, SpoolArea::kTaken)) / others[1]);
  EXPECT_EQ(woken.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  HistoryRecord record;
  record.id = id;
  record.outcome = HistoryOutcome::kExited;
  ASSERT_TRUE(append_history(queue_, record).ok());
  ASSERT_EQ(woken.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(woken.get().ok());
}

// A follower of the history reads each line once, finds the newest record
// of its id, and reads a history replaced by a shorter one from its start.
TEST_F(SpoolListingTest, AFollowerOfTheHistoryReadsOnlyWhatIsNewAndAReplacedOneWhole) {
  const auto record_of = [](const std::string& id, int value) {
    HistoryRecord record;
    record.id = id;
    record.outcome = HistoryOutcome::kExited;
    record.value = value;
    record.command = std::string(200, 'c');
    return record;
  };
  const std::size_t limit = 4096;
  for (int value = 0; value < 3; ++value) ASSERT_TRUE(append_history(queue_, record_of("other", value), real_file_system(), limit).ok());
  HistoryCursor cursor;
  HistoryRecord found_record;
  bool found = false;
  ASSERT_TRUE(find_in_history(queue_, "wanted", &cursor, &found_record, &found).ok());
  EXPECT_FALSE(found);
  const uint64_t after_others = cursor.offset;
  EXPECT_EQ(after_others, std::filesystem::file_size(history_path(queue_)));
  ASSERT_TRUE(append_history(queue_, record_of("wanted", 1), real_file_system(), limit).ok());
  ASSERT_TRUE(append_history(queue_, record_of("wanted", 2), real_file_system(), limit).ok());
  ASSERT_TRUE(find_in_history(queue_, "wanted", &cursor, &found_record, &found).ok());
  ASSERT_TRUE(found);
  EXPECT_EQ(found_record.value, 2);
  EXPECT_GT(cursor.offset, after_others);
  // Passed the limit: replaced by its newest half, which holds a newer one.
  for (int value = 3; value < 20; ++value) {
    ASSERT_TRUE(append_history(queue_, record_of(value == 19 ? "wanted" : "other", value), real_file_system(), limit).ok());
  }
  found = false;
  ASSERT_TRUE(find_in_history(queue_, "wanted", &cursor, &found_record, &found).ok());
  ASSERT_TRUE(found);
  EXPECT_EQ(found_record.value, 19);
  EXPECT_EQ(cursor.offset, std::filesystem::file_size(history_path(queue_)));
  found = false;
  ASSERT_TRUE(find_in_history(queue_, "wanted", &cursor, &found_record, &found).ok());
  EXPECT_FALSE(found);  // nothing new
}

}  // namespace

}  // namespace vorn::queue
