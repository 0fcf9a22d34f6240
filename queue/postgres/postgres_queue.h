// The server's face of the database backend (schema.cc describes the
// tables): a queue is the rows of its number, served by the session that
// holds the queue's advisory lock.
#ifndef VORN_QUEUE_POSTGRES_POSTGRES_QUEUE_H_
#define VORN_QUEUE_POSTGRES_POSTGRES_QUEUE_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "queue/postgres/connection.h"
#include "queue/store.h"

class PostgresQueueService : public QueueService {
 public:
  // How many history records a queue keeps at least; the oldest beyond it
  // go once this server has written kHistoryTrimEvery more.
  static constexpr std::size_t kHistoryRecords = 10000;
  static constexpr std::size_t kHistoryTrimEvery = 1000;

  // Serves queues of the database that uri names (masked in every message).
  PostgresQueueService(std::string uri, StopWatch stop);
  ~PostgresQueueService() override;  // closes the queue as DosCloseQueue does
  PostgresQueueService(const PostgresQueueService&) = delete;
  PostgresQueueService& operator=(const PostgresQueueService&) = delete;

  // Connects, makes the schema where missing, takes the queue's advisory
  // lock (trying again for a second, while a killed server's session ends),
  // then recovers what a dead server left: what it had taken goes back in
  // line; what it had started is told of now and kept aside as interrupted
  // (with its history record) at the first read. Only names of the form
  // "\queues\jobNNN.que" with NNN in 1..255 are queues here.
  ApiResult DosCreateQueue(const char* queue_name) override;
  // Waits on the session's socket for a post's notification, under the stop
  // watch's mask. A request another role posted, or one that is not whole,
  // is set aside (a notice each) and the next one is tried.
  ApiResult DosReadQueue(JobRequest** element, uint8_t* priority, bool wait) override;
  // Commits the start before returning.
  ApiResult mark_started(JobRequest* element) override;
  ApiResult DosFreeMem(JobRequest* element) override;
  // Releases what is held as the contract says, then the session and with
  // it the lock.
  ApiResult DosCloseQueue() override;
  std::vector<QueueNotice> take_notices() override;
  std::string element_id(const JobRequest* element) const override;
  ApiResult record_history(const HistoryRecord& record) override;

 private:
  struct Held {
    std::string id;
    bool started = false;
    std::unique_ptr<JobRequest> request;
  };
  enum class TakeResult { kTaken, kNone, kGone, kFailed };

  ApiResult fail(const Status& status);
  Status lock_queue(int number, bool* locked);
  Status recover_taken();
  ApiResult keep_started_aside_once_told();
  TakeResult take_next(JobRequest** element, uint8_t* priority, ApiResult* result);
  void set_aside(const std::string& id, const std::string& reason);
  ApiResult wait_for_post();
  Status release_held(const Held& held);
  Status trim_history();

  std::string uri_;
  StopWatch stop_;
  PgConnection connection_;
  int queue_ = 0;  // the queue served; 0 while none
  std::string role_;
  std::vector<Held> held_;
  bool started_untold_ = false;
  std::size_t history_since_trim_ = 0;
  std::vector<QueueNotice> notices_;
};

#endif  // VORN_QUEUE_POSTGRES_POSTGRES_QUEUE_H_
