// The queue seam: what the server needs of its queue, under the names of the
// operations it was first written against. LinuxQueueService (spool_queue.h)
// is the real one; tests use a fake; a broker backend could take its place.
#ifndef VORN_SERVER_PLATFORM_QUEUE_SERVICE_H_
#define VORN_SERVER_PLATFORM_QUEUE_SERVICE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "server/platform/api_result.h"
#include "server/platform/job_request.h"

struct HistoryRecord;  // history.h

// Something the queue did on its own that the server must tell its operator:
// an element set aside as unreadable or foreign, a request put back in line
// after a server died before starting it, or one found interrupted.
struct QueueNotice {
  enum class Kind { kSetAside, kRequeued, kInterrupted };
  Kind kind;
  std::string id;    // the request's id as `vorn LIST` shows it
  std::string text;  // one line for the console and the server log
};

class QueueService {
 public:
  virtual ~QueueService() = default;

  // Opens the queue named like "\queues\job007.que" for this server alone,
  // delivering the highest element priority first, oldest first within one.
  // Returns 0, kErrorQueueDuplicate while another live server holds it, or
  // another code when the queue cannot be made or is unsafe to use.
  virtual ApiResult DosCreateQueue(const char* queue_name) = 0;

  // Takes the next element. With wait, blocks until one is posted; without,
  // returns kErrorQueueEmpty when none waits. Returns kErrorInterrupt when a
  // stop signal arrived (nothing is taken then). On 0, *element points at the
  // request, owned by the service until DosFreeMem, and *priority is set.
  virtual ApiResult DosReadQueue(JobRequest** element, uint8_t* priority, bool wait) = 0;

  // Says the element's job is about to start: should this server die from
  // here on, the request is kept aside as interrupted instead of put back.
  virtual ApiResult mark_started(JobRequest* element) = 0;

  // Releases the element: only now is the request done and gone.
  virtual ApiResult DosFreeMem(JobRequest* element) = 0;

  // Releases the queue for the next server. Waiting elements stay; an
  // element still held (a STOP request) is discarded.
  virtual ApiResult DosCloseQueue() = 0;

  // The notices gathered since the last call, oldest first.
  virtual std::vector<QueueNotice> take_notices() = 0;

  // The id of a held element, for the console and the history.
  virtual std::string element_id(const JobRequest* element) const = 0;

  // Adds a request the server has finished with to the queue's history. A
  // failure loses that record alone: the result is non-zero and a notice
  // says why; the server goes on.
  virtual ApiResult record_history(const HistoryRecord& record) = 0;
};

#endif  // VORN_SERVER_PLATFORM_QUEUE_SERVICE_H_
