// The server's face of the queue store (store.h states the contract):
// opening, taking, starting, finishing and closing, and what the queue
// tells its server on its own.
#ifndef VORN_QUEUE_QUEUE_SERVICE_H_
#define VORN_QUEUE_QUEUE_SERVICE_H_

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "queue/history.h"
#include "queue/job_request.h"
#include "queue/status.h"

namespace vorn::queue {

// Something the queue did on its own that the server must tell its operator.
// The id is the request's as `vorn LIST` shows it, empty where the notice
// is of the queue itself; the text is one line for the console and the
// server log.
struct QueueNotice {
  enum class Kind {
    kSetAside,     // kept aside, never to run: unreadable, foreign, refused
    kSkipped,      // could not even be set aside: left where it is, passed over
    kRequeued,     // put back in line: its server died or closed before its start
    kInterrupted,  // its server died or closed while its job ran
    kRemoved,      // ended unrun (its AFTEROK failed) or found finished
    kTakenBack,    // another server took it back while this one was away from its store
    kHoldChanged,  // (no id) the queue became held or was released
    kFailure,      // a failure of the store, or what it costs
    kConnected,    // (no id) the server reached its store again
    kAsked,        // what an operator asked the server to do, done
  };
  Kind kind;
  std::string id;
  std::string text;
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

// A standby's wait for its queue: while try_once finds the queue served by
// another live server (*served, with an ok status), tries again every half
// second under stop.wait_mask, until it is free, try_once fails, or a stop
// signal arrives (kErrorInterrupt). For the backends.
Status wait_while_served(const StopWatch& stop, const std::function<Status(bool* served)>& try_once);

// Who posted a request, as the kernel (the owner of a spool element's file)
// or the database (the role that inserted the row) vouches for it.
struct Poster {
  std::string name;          // the local user or posting role; "" when unknown
  std::optional<uid_t> uid;  // the spool's: the element file's owner
  bool is_operator = false;  // may act on every request, hold, release, post special commands
};

// A request the server holds, from its take until finish or
// set_request_aside: the service's own number for it, never given twice by
// one service. Every later call on the request takes it; one the service
// does not hold (stale, or never given) is kErrorInvalidParameter there.
struct RequestHandle {
  uint64_t serial = 0;  // 0: no request
  explicit operator bool() const { return serial != 0; }
  bool operator==(const RequestHandle&) const = default;
};

// How open came out when the store did not fail.
enum class OpenOutcome {
  kOpened,           // the queue is this server's
  kServedElsewhere,  // another live server holds it
  kWaitingForStore,  // the store is out of reach; notices say why: call again
  kInterrupted,      // a stop signal ended a standby's wait; nothing is held
};

// How a take came out when the store did not fail.
enum class TakeOutcome {
  kTaken,           // a request is held under the handle
  kEmpty,           // nothing waits (a take without waiting)
  kWoken,           // the wake descriptor became readable; nothing taken
  kNoticesWaiting,  // notices wait to be told before a wait; nothing taken
  kInterrupted,     // a stop signal arrived; nothing taken
};

struct Taken {
  TakeOutcome outcome = TakeOutcome::kEmpty;
  RequestHandle request;  // on kTaken
  uint8_t priority = 0;   // on kTaken: the element's priority (0-15)
};

class QueueService {
 public:
  virtual ~QueueService() = default;

  // Opens the queue named like "\queues\job007.que" for this server alone
  // and recovers what a dead server left (notices say what). *outcome says
  // whether it is opened, served by another live server (no notice: the
  // server has its own words for it) or, on a backend that waits for its
  // store (a database out of reach), waited for with notices saying why:
  // called again, it goes on waiting. A failure (a queue that cannot be made
  // or is unsafe to use, a name that is no queue's: kErrorInvalidParameter)
  // comes with a notice.
  [[nodiscard]] virtual Status open(const std::string& queue_name, OpenOutcome* outcome) = 0;

  // With standby on, open waits while another live server holds the queue,
  // until it is free (then it is taken and recovered as usual) or a stop
  // signal arrives (kInterrupted), instead of kServedElsewhere. A backend
  // that cannot wait ignores it.
  virtual void set_standby(bool /*standby*/) {}

  // Takes the next request. With wait, blocks until one is posted; without,
  // kEmpty when none waits. kInterrupted when a stop signal arrived. With
  // wait and notices gathered (requests set aside, say), kNoticesWaiting
  // instead of blocking, so they are told while the queue is idle. With
  // wait and the wake descriptor readable (set_wake_fd), kWoken. No queue
  // open is kErrorInvalidHandle.
  [[nodiscard]] virtual Status take(bool wait, Taken* taken) = 0;

  // A descriptor that a waiting take watches besides the queue: the
  // server's keyboard, so that its stop key acts while the queue is idle.
  // -1 (the start) watches none. Not owned; asked for before each take.
  virtual void set_wake_fd(int fd) = 0;

  // The held request's element, owned by the service until finish or
  // set_request_aside; null for a handle it does not hold.
  virtual const JobRequest* request(RequestHandle request) const = 0;
  // The id of a held request, for the console and the history; "" for a
  // handle the service does not hold.
  virtual std::string request_id(RequestHandle request) const = 0;
  // Who posted a held request; nobody for a handle the service does not hold.
  virtual Poster request_poster(RequestHandle request) const = 0;
  // Whether a held request was posted by this server's own user (on a
  // spool) or role (on a database): its job then runs as the server does,
  // as on a queue of one user.
  virtual bool posted_by_server(RequestHandle request) const = 0;

  // Says the request's job is about to start. A start is two calls, this
  // one and then record_job_process, and a backend may make either of them
  // the durable mark: once the later of the two has returned ok, should this
  // server die, the request is kept aside as interrupted instead of put
  // back; the job's command runs only after that.
  [[nodiscard]] virtual Status start(RequestHandle request) = 0;

  // Says the started request's job is the process group process_group (its
  // leader's pid), once its process exists and before its command runs;
  // the command runs only when this returns ok. Should this server die while
  // the job runs, the next one to open the queue ends that group if its
  // leader still runs and is the same process (its start time tells),
  // before it takes anything, and says so in a notice: one job at a time
  // holds across a server's death (the spool makes this record the start's
  // durable mark). Forgotten when the request is finished. Returns ok (with
  // a notice when the start is durable but the ending would be lost),
  // kErrorInvalidParameter for a request this service does not hold as
  // started, or a failure (with a notice): the job must not run then, and
  // the request goes back in line when the queue closes.
  [[nodiscard]] virtual Status record_job_process(RequestHandle request, int process_group) = 0;

  // Told once the started request's job runs its command: a moment, while
  // the job runs, for the backend's own chores (none by default).
  virtual void job_running(RequestHandle /*request*/) {}

  // Lets the request go: only now is it done and gone, and its handle stale.
  [[nodiscard]] virtual Status finish(RequestHandle request) = 0;

  // Keeps a held request aside, never to run, with the server's reason
  // beside it (as the store keeps one it cannot read), and lets it go; a
  // notice tells. On a failure the request is let go all the same and
  // comes back after a restart, to be judged again.
  [[nodiscard]] virtual Status set_request_aside(RequestHandle request, const std::string& reason) = 0;

  // Releases the queue for the next server. Waiting requests stay; of those
  // still held, a special command is discarded, one not started goes back in
  // line and one started is kept aside as interrupted. No queue open is
  // kErrorInvalidHandle.
  [[nodiscard]] virtual Status close() = 0;

  // The notices gathered since the last call, oldest first.
  virtual std::vector<QueueNotice> take_notices() = 0;

  // Adds a request the server has finished with to the queue's history. A
  // failure loses that record alone: a notice says why; the server goes on.
  [[nodiscard]] virtual Status record_history(const HistoryRecord& record) = 0;

  // ---- A job's output ----
  // What a started request's job writes is kept per request id, as it comes
  // and with no flush to disk: kept output survives a server's restart, not
  // always a power cut. Each call's failure leaves a notice and costs only
  // output.

  // At most this many bytes of complete outputs are kept in the queue:
  // completing one drops the oldest complete ones (never the newest) while
  // the total is above it. 0 leaves no bound.
  virtual void set_output_total(uint64_t bytes) = 0;
  // Adds bytes to the end of the started request's output, or
  // kErrorInvalidParameter for a request not held as started.
  [[nodiscard]] virtual Status append_output(RequestHandle request, std::string_view bytes) = 0;
  // Says the request's output is whole (also when nothing was appended):
  // readers see it complete from now on. Done after its history record.
  [[nodiscard]] virtual Status complete_output(RequestHandle request) = 0;
  // Says that some of the started request's output could not be kept (a
  // full disk, a write error): readers of the complete output learn that
  // it is not all its job wrote (OutputReading::lost). Done before
  // complete_output. A store that keeps no such mark ignores it.
  virtual void mark_output_lost(RequestHandle /*request*/) {}
  // ---- Holding (QueueClient::set_held) ----
  // While the queue is held, a take takes nothing: a waiting take waits for
  // the release (woken by the store's own events, as for a post). Each
  // change it finds since the server was last told is told by a
  // kHoldChanged notice (and kNoticesWaiting), so a server learns of a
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
  // Whether a poster asked for the end of the held request. Reads what made
  // end_watch_fd readable first, so that it does not stay readable. False
  // for a request this service does not hold, and when the store cannot be
  // asked.
  virtual bool end_requested(RequestHandle request) = 0;
  // While the held request's job runs: in how many milliseconds
  // end_requested wants to be asked again even if end_watch_fd stays quiet
  // (a backend that ends a job on its own once its store has been out of
  // reach too long); -1: only when end_watch_fd is readable.
  virtual int end_check_ms(RequestHandle /*request*/) { return -1; }
};

// The notice a server is given when it finds its queue held or released.
QueueNotice hold_notice(bool held);

// Tells of a change of the queue's hold: when held differs from *told, adds
// hold_notice(held) to notices and sets *told. For the servers' faces.
void tell_hold_change(bool held, bool* told, std::vector<QueueNotice>* notices);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_QUEUE_SERVICE_H_
