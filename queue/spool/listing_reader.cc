#include "queue/spool/listing_reader.h"

#include <algorithm>
#include <utility>

namespace vorn::queue {

ListingReader::ListingReader(std::size_t count, std::function<ListedRequest(std::size_t index)> read_one,
                             std::size_t threads)
    : count_(count),
      batches_((count + kBatch - 1) / kBatch),
      read_one_(std::move(read_one)),
      ahead_(kBatchesAhead) {
  // A thread costs more than reading a single batch on the spot.
  start_threads(batches_ > 1 ? std::min(threads, batches_) : 0);
}

// Those that start read every batch; with none, next() reads them.
void ListingReader::start_threads(std::size_t wanted) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  if (pthread_attr_setstacksize(&attributes, kStackBytes) == 0) {
    threads_.reserve(wanted);
    pthread_t thread;
    while (threads_.size() < wanted && pthread_create(&thread, &attributes, &ListingReader::run_thread, this) == 0) {
      threads_.push_back(thread);
    }
  }
  pthread_attr_destroy(&attributes);
}

void* ListingReader::run_thread(void* reader) {
  static_cast<ListingReader*>(reader)->read_ahead();
  return nullptr;
}

ListingReader::~ListingReader() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  room_.notify_all();
  for (const pthread_t thread : threads_) pthread_join(thread, nullptr);
}

bool ListingReader::next(ListedRequest* listed) {
  if (next_ == count_) return false;
  if (next_ % kBatch == 0) take_batch();
  *listed = std::move(current_[next_ % kBatch]);
  ++next_;
  return true;
}

void ListingReader::read_batch(std::size_t number, std::vector<ListedRequest>* requests) {
  requests->clear();
  const std::size_t end = std::min(count_, (number + 1) * kBatch);
  for (std::size_t index = number * kBatch; index < end; ++index) requests->push_back(read_one_(index));
}

// A thread's work: the next batch not yet claimed, whenever its place
// ahead is free (the batch kBatchesAhead before it has been handed over).
void ListingReader::read_ahead() {
  std::unique_lock lock(mutex_);
  for (;;) {
    room_.wait(lock, [this] { return stopping_ || claimed_ == batches_ || claimed_ < taken_ + kBatchesAhead; });
    if (stopping_ || claimed_ == batches_) return;
    const std::size_t number = claimed_++;
    // Its place is this thread's alone until it is ready.
    Batch& batch = ahead_[number % kBatchesAhead];
    lock.unlock();
    read_batch(number, &batch.requests);
    lock.lock();
    batch.ready = true;
    batch_read_.notify_one();
  }
}

// Makes the batch of next_ the current one, once it is read.
void ListingReader::take_batch() {
  if (threads_.empty()) {
    read_batch(taken_++, &current_);
    return;
  }
  std::unique_lock lock(mutex_);
  Batch& batch = ahead_[taken_ % kBatchesAhead];
  batch_read_.wait(lock, [&batch] { return batch.ready; });
  // The batch handed over before goes back to be filled again.
  current_.swap(batch.requests);
  batch.ready = false;
  ++taken_;
  lock.unlock();
  room_.notify_one();
}

}  // namespace vorn::queue
