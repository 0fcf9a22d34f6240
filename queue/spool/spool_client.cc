#include "queue/spool/spool_client.h"

#include <utility>

#include "queue/spool/history_file.h"
#include "queue/spool/spool.h"

SpoolClient::SpoolClient(std::string queue_directory) : directory_(std::move(queue_directory)) {}

PostOutcome SpoolClient::post(const JobRequest& request, uint8_t priority) {
  return post_request(directory_, request, priority);
}

Status SpoolClient::list(QueueListing* listing) { return list_queue(directory_, listing); }

Status SpoolClient::count_waiting(std::size_t* count) { return ::count_waiting(directory_, count); }

CancelResult SpoolClient::cancel(const std::string& id, Status* status) {
  return cancel_request(directory_, id, status);
}

bool SpoolClient::is_served() { return queue_is_served(directory_); }

Status SpoolClient::read_history(std::size_t newest, HistoryReading* reading) {
  return ::read_history(directory_, newest, reading);
}

std::unique_ptr<QueueClient> open_spool_client(const std::string& spool, unsigned queue,
                                               Status* status) {
  std::string directory;
  *status = prepare_queue_directory(spool, queue_relative_path(queue_name_for_number(queue)),
                                    &directory);
  if (!status->ok()) return nullptr;
  return std::make_unique<SpoolClient>(std::move(directory));
}
