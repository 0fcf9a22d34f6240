// The server's face of the queue store (store.h states the contract):
// opening, taking, starting, finishing and closing, and what the queue
// tells its server on its own.
#ifndef VORN_QUEUE_QUEUE_SERVICE_H_
#define VORN_QUEUE_QUEUE_SERVICE_H_

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "queue/history.h"
#include "queue/job_request.h"
#include "queue/status.h"

namespace vorn::queue {

// Something the queue did on its own that the server must tell its operator:
// an element set aside as unreadable or foreign, a request put back in line
// after a server died before starting it, one found interrupted, or one
// found finished (its record in the history) and removed. A failure of the
// store itself comes as a kFailure notice with an empty id. kHoldChanged
// (empty id) says the queue became held or was released, kConnected (empty
// id) that the server reached its store again after losing it.
struct QueueNotice {
  // kAsked: what an operator asked the server to do, done.
  enum class Kind { kSetAside, kRequeued, kInterrupted, kRemoved, kHoldChanged, kFailure, kConnected, kAsked };
  Kind kind;
  std::string id;    // the request's id as `vorn LIST` shows it
  std::string text;  // one line for the console and the server log
};

// How a waiting take lets the stop signals in: it waits under wait_mask (the
// process's mask with the stop signals let through) and returns
// kErrorInterrupt once requested() says one arrived. The default waits under
// the mask the process has and is never stopped.
inline bool no_stop_requested() { return false; }
struct StopWatch {
  const sigset_t* wait_mask = nullptr;
  bool (*requested)() = no_stop_requested;
};

// A backend's one sleep in a waiting take: until store_fd (its own events)
// or wake_fd (-1: none) is readable, or a stop signal arrives under
// stop.wait_mask, or timeout passes (null: no end). *woken says whether
// wake_fd is readable. False, errno set, when the wait itself failed.
bool wait_for_store(int store_fd, int wake_fd, const StopWatch& stop, bool* woken,
                    const timespec* timeout = nullptr);

// Who posted a request, as the kernel (the owner of a spool element's file)
// or the database (the role that inserted the row) vouches for it.
struct Poster {
  std::string name;          // the local user or posting role; "" when unknown
  std::optional<uid_t> uid;  // the spool's: the element file's owner
  bool is_operator = false;  // may act on every request, hold, release, post special commands
};

class QueueService {
 public:
  virtual ~QueueService() = default;

  // Opens the queue named like "\queues\job007.que" for this server alone
  // and recovers what a dead server left (notices say what). Returns 0,
  // kErrorQueueDuplicate while another live server holds it (no notice: the
  // server has its own words for it), or another code with a notice when the
  // queue cannot be made or is unsafe to use. A backend that waits for its
  // store (a database out of reach) returns kQueueNoticesWaiting with
  // notices saying so: called again, it goes on waiting.
  virtual ApiResult DosCreateQueue(const char* queue_name) = 0;

  // With standby on, DosCreateQueue waits while another live server holds
  // the queue, until it is free (then it is taken and recovered as usual) or
  // a stop signal arrives (kErrorInterrupt), instead of returning
  // kErrorQueueDuplicate. A backend that cannot wait ignores it.
  virtual void set_standby(bool /*standby*/) {}

  // Takes the next element. With wait, blocks until one is posted; without,
  // returns kErrorQueueEmpty when none waits. Returns kErrorInterrupt when a
  // stop signal arrived (nothing is taken then). With wait and notices
  // gathered (elements set aside, say), returns kQueueNoticesWaiting instead
  // of blocking, so they are told while the queue is idle. With wait and
  // the wake descriptor readable (set_wake_fd), returns kQueueWoken with
  // nothing taken. On 0, *element points at the request, owned by the
  // service until DosFreeMem, and *priority is set.
  virtual ApiResult DosReadQueue(JobRequest** element, uint8_t* priority, bool wait) = 0;

  // A descriptor that a waiting take watches besides the queue: the
  // server's keyboard, so that its stop key acts while the queue is idle.
  // -1 (the start) watches none. Not owned; asked for before each take.
  virtual void set_wake_fd(int fd) = 0;

  // Says the element's job is about to start. A start is two calls, this
  // one and then record_job_process, and a backend may make either of them
  // the durable mark: once the later of the two has returned 0, should this
  // server die, the request is kept aside as interrupted instead of put
  // back; the job's command runs only after that.
  virtual ApiResult mark_started(JobRequest* element) = 0;

  // Says the started element's job is the process group process_group (its
  // leader's pid), once its process exists and before its command runs;
  // the command runs only when this returns 0. Should this server die while
  // the job runs, the next one to open the queue ends that group if its
  // leader still runs and is the same process (its start time tells),
  // before it takes anything, and says so in a notice: one job at a time
  // holds across a server's death (the spool makes this record the start's
  // durable mark). Forgotten when the element is released. Returns 0 (with
  // a notice when the start is durable but the ending would be lost),
  // kErrorInvalidParameter for an element this service does not hold as
  // started, or a failure (with a notice): the job must not run then, and
  // the request goes back in line when the queue closes.
  virtual ApiResult record_job_process(const JobRequest* element, int process_group) = 0;

  // Told once the started element's job runs its command: a moment, while
  // the job runs, for the backend's own chores (none by default).
  virtual void job_running(const JobRequest* /*element*/) {}

  // Releases the element: only now is the request done and gone.
  virtual ApiResult DosFreeMem(JobRequest* element) = 0;

  // Keeps a taken element aside, never to run, with the server's reason
  // beside it (as the store keeps one it cannot read), and releases it; a
  // notice tells. On a failure the element is released all the same and
  // comes back after a restart, to be judged again.
  virtual ApiResult set_element_aside(JobRequest* element, const std::string& reason) = 0;

  // Whether a taken element was posted by this server's own user (on a
  // spool) or role (on a database): its job then runs as the server does,
  // as on a queue of one user.
  virtual bool posted_by_server(const JobRequest* element) const = 0;

  // Releases the queue for the next server. Waiting elements stay; of those
  // still held, a special command is discarded, one not started goes back in
  // line and one started is kept aside as interrupted.
  virtual ApiResult DosCloseQueue() = 0;

  // The notices gathered since the last call, oldest first.
  virtual std::vector<QueueNotice> take_notices() = 0;

  // The id of a held element, for the console and the history.
  virtual std::string element_id(const JobRequest* element) const = 0;
  // Who posted a taken element. REQUIRES: element came from DosReadQueue.
  virtual Poster element_poster(const JobRequest* element) const = 0;

  // Adds a request the server has finished with to the queue's history. A
  // failure loses that record alone: the result is non-zero and a notice
  // says why; the server goes on.
  virtual ApiResult record_history(const HistoryRecord& record) = 0;

  // ---- A job's output ----
  // What a started element's job writes is kept per request id, as it comes
  // and with no flush to disk: kept output survives a server's restart, not
  // always a power cut. Each call's failure leaves a notice and costs only
  // output.

  // At most this many bytes of complete outputs are kept in the queue:
  // completing one drops the oldest complete ones (never the newest) while
  // the total is above it. 0 leaves no bound.
  virtual void set_output_total(uint64_t bytes) = 0;
  // Adds bytes to the end of the started element's output. Returns 0, or
  // kErrorInvalidParameter for an element not held as started.
  virtual ApiResult append_output(const JobRequest* element, std::string_view bytes) = 0;
  // Says the element's output is whole (also when nothing was appended):
  // readers see it complete from now on. Done after its history record.
  virtual ApiResult complete_output(const JobRequest* element) = 0;
  // Says that some of the started element's output could not be kept (a
  // full disk, a write error): readers of the complete output learn that
  // it is not all its job wrote (OutputReading::lost). Done before
  // complete_output. A store that keeps no such mark ignores it.
  virtual void mark_output_lost(const JobRequest* /*element*/) {}
  // ---- Holding (QueueClient::set_held) ----
  // While the queue is held, a take takes nothing: a waiting take waits for
  // the release (woken by the store's own events, as for a post). Each
  // change it finds since the server was last told is told by a
  // kHoldChanged notice (and kQueueNoticesWaiting), so a server learns of a
  // hold and a release while it waits.

  // Whether the queue is held now; a store that cannot tell says no. Only
  // a look: a change not yet told by a take is still told by the next.
  virtual bool is_held() = 0;

  // ---- Ending a held request on a poster's word (QueueClient::cancel) ----

  // A descriptor that becomes readable when a poster may have asked for the
  // end of a request this server holds, for the server to watch while a job
  // runs; -1 when there is none. Owned by the service; it may change when
  // the service connects again, so it is asked for each job.
  virtual int end_watch_fd() = 0;
  // Whether a poster asked for the end of the held element's request.
  // Reads what made end_watch_fd readable first, so that it does not stay
  // readable. False for an element this service does not hold, and when
  // the store cannot be asked.
  virtual bool end_requested(const JobRequest* element) = 0;
  // While the held element's job runs: in how many milliseconds
  // end_requested wants to be asked again even if end_watch_fd stays quiet
  // (a backend that ends a job on its own once its store has been out of
  // reach too long); -1: only when end_watch_fd is readable.
  virtual int end_check_ms(const JobRequest* /*element*/) { return -1; }
};

// The notice a server is given when it finds its queue held or released.
QueueNotice hold_notice(bool held);

// Tells of a change of the queue's hold: when held differs from *told, adds
// hold_notice(held) to notices and sets *told. For the servers' faces.
void tell_hold_change(bool held, bool* told, std::vector<QueueNotice>* notices);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_QUEUE_SERVICE_H_
