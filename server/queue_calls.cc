/*
 * Turns the queue service's two-part answers, a Status and an outcome, into the single number the
 * server's loop compares. A failed Status wins and its code is passed on; the outcome counts only
 * after success. Nothing is kept here between calls, so a handle from DosReadQueue stays the
 * caller's to pass to DosFreeMem.
 */
#include "server/queue_calls.h"

namespace vorn::server {

using queue::ApiResult;
using queue::OpenOutcome;
using queue::QueueService;
using queue::RequestHandle;
using queue::Status;
using queue::Taken;
using queue::TakeOutcome;
using queue::kErrorInterrupt;
using queue::kErrorQueueDuplicate;
using queue::kNoError;

ApiResult DosCreateQueue(QueueService& queue, const char* queue_name) {
  OpenOutcome outcome = OpenOutcome::kOpened;
  const Status status = queue.open(queue_name, &outcome);
  if (!status.ok()) return status.result;
  switch (outcome) {
    case OpenOutcome::kOpened:
      break;
    case OpenOutcome::kServedElsewhere:
      return kErrorQueueDuplicate;
    // Shares its number with a take that has notices, so the caller shows them and opens again in
    // a loop.
    case OpenOutcome::kWaitingForStore:
      return kQueueNoticesWaiting;
    case OpenOutcome::kInterrupted:
      return kErrorInterrupt;
  }
  return kNoError;
}

ApiResult DosReadQueue(QueueService& queue, RequestHandle* request, uint8_t* priority, bool wait) {
  Taken taken;
  const Status status = queue.take(wait, &taken);
  if (!status.ok()) return status.result;
  // Only kTaken reaches the assignments below; after any other result *request and *priority still
  // hold what the caller put there.
  switch (taken.outcome) {
    case TakeOutcome::kTaken:
      break;
    case TakeOutcome::kEmpty:
      return kErrorQueueEmpty;
    case TakeOutcome::kWoken:
      return kQueueWoken;
    case TakeOutcome::kNoticesWaiting:
      return kQueueNoticesWaiting;
    case TakeOutcome::kInterrupted:
      return kErrorInterrupt;
  }
  *request = taken.request;
  *priority = taken.priority;
  return kNoError;
}

ApiResult DosFreeMem(QueueService& queue, RequestHandle request) { return queue.finish(request).result; }

ApiResult DosCloseQueue(QueueService& queue) { return queue.close().result; }

}  // namespace vorn::server
