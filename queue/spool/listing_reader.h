// Reads the requests of a listing on a few threads, ahead of the thread that
// lists them: on a deep queue the file calls of one element (open, examine,
// read, close) are most of a listing's time, and they overlap well. The
// requests are still handed over one at a time in their order, and only a
// few batches of them are held at a time, at any depth.
#ifndef VORN_QUEUE_SPOOL_LISTING_READER_H_
#define VORN_QUEUE_SPOOL_LISTING_READER_H_

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "queue/store.h"

namespace vorn::queue {

class ListingReader {
 public:
  static constexpr std::size_t kThreads = 8;
  // Requests read at a time by one thread, and batches read but not yet
  // handed over: some 500 requests at most, under half a megabyte.
  static constexpr std::size_t kBatch = 32;
  static constexpr std::size_t kBatchesAhead = 2 * kThreads;
  // A read needs a few kilobytes of stack; eight threads of the usual
  // 8 MiB would take 64 MiB of the address space a limit (ulimit -v)
  // allows the process.
  static constexpr std::size_t kStackBytes = 256 * 1024;

  // Reads the request at each index below count with read_one, which is
  // called from several threads at once and must allow that. Starts at
  // most `threads` threads (none for a listing of one batch or less);
  // should none start (the process may be at its limit), each batch is
  // read when it is asked for.
  ListingReader(std::size_t count, std::function<ListedRequest(std::size_t index)> read_one,
                std::size_t threads = kThreads);
  // Waits for the threads, each ending after the batch it reads.
  ~ListingReader();
  ListingReader(const ListingReader&) = delete;
  ListingReader& operator=(const ListingReader&) = delete;

  // Moves the next request, in index order, into *listed; false after
  // the last.
  bool next(ListedRequest* listed);

 private:
  struct Batch {
    std::vector<ListedRequest> requests;
    bool ready = false;
  };

  // Reads batch `number` into *requests, in place of what it held.
  void read_batch(std::size_t number, std::vector<ListedRequest>* requests);
  static void* run_thread(void* reader);
  void start_threads(std::size_t wanted);
  void read_ahead();
  void take_batch();

  const std::size_t count_;
  const std::size_t batches_;
  const std::function<ListedRequest(std::size_t index)> read_one_;
  std::mutex mutex_;
  std::condition_variable batch_read_;  // a thread has put a batch in place
  std::condition_variable room_;        // a place for one more batch is free, or the reader stops
  std::vector<Batch> ahead_;            // batch n in ahead_[n % kBatchesAhead]
  std::size_t claimed_ = 0;             // batches a thread has taken to read
  std::size_t taken_ = 0;               // batches handed over to current_
  bool stopping_ = false;
  std::vector<ListedRequest> current_;  // the batch being handed over
  std::size_t next_ = 0;                // the index next() hands over next
  std::vector<pthread_t> threads_;
};

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_LISTING_READER_H_
