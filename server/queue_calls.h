// The system's queue calls, as the server's loop makes them: each is the
// store's seam (queue_service.h) beneath, and gives the number the console
// shows for what came of it ("DosReadQueue error. Error code: 30").
#ifndef VORN_SERVER_QUEUE_CALLS_H_
#define VORN_SERVER_QUEUE_CALLS_H_

#include <cstdint>

#include "queue/queue_service.h"
#include "queue/status.h"

namespace vorn::server {

// No failures, but what the system's calls give for a take that took
// nothing: nothing waits; a waiting take has notices to tell (tell them
// and take again); a waiting take was woken by the keyboard.
inline constexpr queue::ApiResult kErrorQueueEmpty = 342;
inline constexpr queue::ApiResult kQueueNoticesWaiting = 343;
inline constexpr queue::ApiResult kQueueWoken = 344;

// 0 opened; kErrorQueueDuplicate another live server holds it;
// kQueueNoticesWaiting the store is out of reach (tell the notices and call
// again); kErrorInterrupt a stop signal ended a standby's wait; else the
// failure's code.
queue::ApiResult DosCreateQueue(queue::QueueService& queue, const char* queue_name);
// 0 with *request held and *priority set; kErrorQueueEmpty, kQueueWoken,
// kQueueNoticesWaiting, kErrorInterrupt for a take that took nothing; else
// the failure's code.
queue::ApiResult DosReadQueue(queue::QueueService& queue, queue::RequestHandle* request, uint8_t* priority,
                              bool wait);
// Lets the request go: 0, or the failure's code.
queue::ApiResult DosFreeMem(queue::QueueService& queue, queue::RequestHandle request);
// Releases the queue: 0, or the failure's code.
queue::ApiResult DosCloseQueue(queue::QueueService& queue);

}  // namespace vorn::server

#endif  // VORN_SERVER_QUEUE_CALLS_H_
