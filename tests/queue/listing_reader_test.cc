#include "queue/spool/listing_reader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vorn::queue {

namespace {

constexpr std::size_t kBatch = ListingReader::kBatch;

// A request whose id is its index. Some batches are slow, so that later
// ones are read first and the order has to be restored.
ListedRequest request_at(std::size_t index) {
  if ((index / kBatch) % 3 == 0 && index % kBatch == 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ListedRequest listed;
  listed.id = std::to_string(index);
  return listed;
}

TEST(ListingReader, HandsEveryRequestOverOnceInOrderWithAnyNumberOfThreads) {
  const std::size_t counts[] = {0, 1, kBatch - 1, kBatch, kBatch + 1, 3000};
  // No thread at all: what a process at its limit of threads gets.
  const std::size_t thread_counts[] = {0, 1, 3, ListingReader::kThreads};
  for (const std::size_t count : counts) {
    for (const std::size_t threads : thread_counts) {
      ListingReader reader(count, request_at, threads);
      std::size_t expected = 0;
      ListedRequest listed;
      while (reader.next(&listed)) {
        ASSERT_EQ(listed.id, std::to_string(expected)) << count << " requests, " << threads << " threads";
        ++expected;
      }
      EXPECT_EQ(expected, count) << threads << " threads";
      EXPECT_FALSE(reader.next(&listed));
    }
  }
}

// However slow the one that lists them, the threads read only a few
// batches ahead of it: a listing of any depth holds that many at most.
TEST(ListingReader, ReadsOnlyAFewBatchesAheadOfTheListing) {
  const std::size_t count = 40 * kBatch;
  std::atomic<std::size_t> handed_over{0};
  std::atomic<std::size_t> farthest_ahead{0};
  ListingReader reader(count, [&](std::size_t index) {
    const std::size_t ahead = index - std::min(index, handed_over.load());
    std::size_t farthest = farthest_ahead.load();
    while (ahead > farthest && !farthest_ahead.compare_exchange_weak(farthest, ahead)) {
    }
    return request_at(index);
  });
  ListedRequest listed;
  while (reader.next(&listed)) {
    if (handed_over % kBatch == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    ++handed_over;
  }
  EXPECT_EQ(handed_over, count);
  EXPECT_LE(farthest_ahead, (ListingReader::kBatchesAhead + 1) * kBatch);
}

// A listing given up part of the way (its output gone, say) leaves no
// thread behind, nor waits for the rest to be read.
TEST(ListingReader, ALeftListingEndsItsThreads) {
  std::atomic<std::size_t> read{0};
  {
    ListingReader reader(100000, [&read](std::size_t index) {
      ++read;
      return request_at(index);
    });
    ListedRequest listed;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(reader.next(&listed));
  }
  EXPECT_LT(read, 100000u);
}

}  // namespace

}  // namespace vorn::queue
