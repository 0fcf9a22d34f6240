// The queue store: the one seam between the programs and where requests are
// kept. The server reaches its queue through QueueService, the client through
// QueueClient; backend.h chooses the backend behind both from one setting.
//
// The contract every backend keeps:
//
// - One server per queue. While a live server holds a queue, a second one's
//   DosCreateQueue returns kErrorQueueDuplicate and the first is undisturbed.
//   A holder that dies lets go of the queue with its process (on a database,
//   once the database has ended its session: a moment later).
// - Delivery order: the highest element priority first (15 before 0), then
//   the oldest post first. Posts of one poster keep their order.
// - A post reported done is kept: through a stopped, killed or restarted
//   server, and through a machine's restart.
// - At least once until the start, at most once after it. A request taken
//   but not started when its server died or closed goes back in line in its
//   old place; one whose job had started (mark_started) is kept aside as
//   interrupted, listed, recorded in the history once, and never run again
//   unless posted again; one whose record the history already holds as
//   finished is removed. A notice tells of each, again by the next server
//   should this one die before its record is made.
// - One job at a time, also across a server's death: a job its dead server
//   left running is ended before the next server takes anything
//   (record_job_process; the spool keeps this, the database backend not yet,
//   as its servers may run on other machines than their predecessors' jobs).
// - A bad element (unreadable, of the wrong size, another user's, a name no
//   poster writes) is set aside with its reason and told, never run.
// - At close, a held special command (the STOP) is discarded, so no later
//   server stops on it again.
// - Cancel and take race safely: exactly one of them wins; a cancel that
//   loses asks the server for the request's end instead.
//
// Result codes (status.h): 0 done; kErrorQueueDuplicate the queue is served
// by another server; kErrorQueueEmpty nothing waits (a take without waiting);
// kErrorInterrupt a stop signal ended a wait, nothing was taken;
// kErrorInvalidHandle no queue is open; kQueueNoticesWaiting a waiting take
// has notices to tell (nothing was taken: tell them and take again);
// kErrorInvalidParameter an element this
// service does not hold, or a name that is no queue's; any other code a
// failure of the store, which a notice (or the Status's message) explains.
// No exception crosses this seam.
#ifndef VORN_QUEUE_STORE_H_
#define VORN_QUEUE_STORE_H_

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "queue/history.h"
#include "queue/job_request.h"
#include "queue/status.h"

// Something the queue did on its own that the server must tell its operator:
// an element set aside as unreadable or foreign, a request put back in line
// after a server died before starting it, one found interrupted, or one
// found finished (its record in the history) and removed. A failure of the
// store itself comes as a kSetAside notice with an empty id. kHoldChanged
// (empty id) says the queue became held or was released.
struct QueueNotice {
  enum class Kind { kSetAside, kRequeued, kInterrupted, kRemoved, kHoldChanged };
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

// ---- The server's face ----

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
  // of blocking, so they are told while the queue is idle. On 0, *element
  // points at the request, owned by the service until DosFreeMem, and
  // *priority is set.
  virtual ApiResult DosReadQueue(JobRequest** element, uint8_t* priority, bool wait) = 0;

  // Says the element's job is about to start: should this server die from
  // here on, the request is kept aside as interrupted instead of put back.
  // Done before the job runs, so it holds across a crash.
  virtual ApiResult mark_started(JobRequest* element) = 0;

  // Says the started element's job runs as the process group
  // process_group (its leader's pid), once it runs. Should this server die
  // while the job runs, the next one to open the queue ends that group if
  // its leader still runs and is the same process (its start time tells),
  // before it takes anything, and says so in a notice: one job at a time
  // holds across a server's death. Kept with no flush, as a power cut ends
  // the job too; forgotten when the element is released. Returns 0,
  // kErrorInvalidParameter for an element this service does not hold as
  // started, or a failure (with a notice) that costs only that ending.
  virtual ApiResult record_job_process(const JobRequest* element, int process_group) = 0;

  // Releases the element: only now is the request done and gone.
  virtual ApiResult DosFreeMem(JobRequest* element) = 0;

  // Releases the queue for the next server. Waiting elements stay; of those
  // still held, a special command is discarded, one not started goes back in
  // line and one started is kept aside as interrupted.
  virtual ApiResult DosCloseQueue() = 0;

  // The notices gathered since the last call, oldest first.
  virtual std::vector<QueueNotice> take_notices() = 0;

  // The id of a held element, for the console and the history.
  virtual std::string element_id(const JobRequest* element) const = 0;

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
  // ---- Holding (QueueClient::set_held) ----
  // While the queue is held, a take takes nothing: a waiting take waits for
  // the release (woken by the store's own events, as for a post). Each
  // change it finds since the server was last told is told by a
  // kHoldChanged notice (and kQueueNoticesWaiting), so a server learns of a
  // hold and a release while it waits.

  // Whether the queue is held now; a store that cannot tell says no. The
  // server is then told, so a take tells only of later changes.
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

// ---- The client's face ----

// Where a request is now.
enum class RequestState {
  kWaiting,      // in line
  kTaken,        // taken by the server, its job not yet started
  kRunning,      // its job has started
  kInterrupted,  // kept aside: its server stopped while it ran
  kSetAside,     // kept aside: never to be run
};

struct ListedRequest {
  std::string id;
  RequestState state = RequestState::kWaiting;
  int priority = -1;            // -1 when unknown
  int64_t posted_seconds = -1;  // calendar time of the post, -1 unknown
  bool readable = false;        // request holds the element when true
  JobRequest request{};
  std::string reason;  // why it is aside, or why it is unreadable
};

struct QueueListing {
  bool held = false;                       // no new job starts until it is released
  std::vector<ListedRequest> waiting;      // in delivery order
  std::vector<ListedRequest> in_hand;      // taken, then running
  std::vector<ListedRequest> interrupted;  // each list in delivery order
  std::vector<ListedRequest> set_aside;
};

// How a post ended. Only kPosted is sure to survive a crash; after
// kNotPosted the request may be posted again; after kUnknown it may run
// or may be lost (in a crash), and posting it again may run it twice.
enum class PostResult {
  kPosted,     // in the queue, and on disk
  kNotPosted,  // not in the queue, nor to come back after a crash
  kUnknown,    // it reached the queue, but its last step to disk failed and it
               // could not be taken back for sure (a server may hold it)
};

struct PostOutcome {
  PostResult result = PostResult::kNotPosted;
  Status status;   // ok for kPosted; else what failed, in the spool's words
  std::string id;  // the request's id for kPosted and kUnknown, else empty
};

// How long a job whose end is asked for has after SIGTERM before SIGKILL.
inline constexpr int kJobEndGraceSeconds = 10;

enum class CancelResult {
  kCancelled,  // it was waiting and is gone, recorded as cancelled (status: a warning, such
               // as the removal may not survive a restart or the history not record it)
  kInHand,     // a server has taken it: its end is asked for, and the server ends its
               // job or, when it has not started, does not run it
  kAside,      // it is kept aside (interrupted or set aside), not waiting
  kFinished,   // it is gone from the queue, and the history holds how it ended
  kNotFound,
  kFailed,  // status says why
};

// How a move of a request to another element priority ended.
enum class MoveResult {
  kMoved,     // it waits at its new priority (status: the move may not survive a restart)
  kTaken,     // a server has taken it; its job has not started
  kRunning,   // its job has started
  kAside,     // it is kept aside (interrupted or set aside), not waiting
  kNotFound,
  kFailed,  // status says why
};

struct HistoryReading {
  std::vector<HistoryRecord> records;  // oldest first
  std::size_t damaged = 0;             // records skipped as unreadable
  std::string source;                  // where they were read, for messages
};

// A request's output as read from an offset.
struct OutputReading {
  std::string bytes;      // from the offset to what is kept now
  bool complete = false;  // its job has ended: nothing more will come
};

enum class OutputResult {
  kRead,
  kNone,    // the store keeps no output of that id (yet, or any more)
  kFailed,  // status says why
};

// Every backend's request ids keep to this: 1 to kLongestRequestId letters,
// digits, '-', '_' and '.'. So a client can refuse a text that no store could
// hold as an id before it asks one.
inline constexpr std::size_t kLongestRequestId = 64;
bool is_request_id_text(std::string_view text);

// ---- Finding one request, and waiting for the queue to change ----

// The server that holds a taken or running request: its host's name and
// its process id, as it says when it takes the queue (server_identity.h).
struct ServerIdentity {
  std::string host;  // "" when unknown
  int pid = 0;       // 0 when unknown
};

// Where one request is now: in the queue (its state as list() gives it),
// ended (its newest record in the history), or nowhere.
struct RequestWhereabouts {
  enum class Found { kNowhere, kInQueue, kEnded };
  Found found = Found::kNowhere;
  ListedRequest listed;     // kInQueue: as list() gives it
  std::size_t place = 0;    // waiting: 1 for the next to be taken
  std::size_t waiting = 0;  // waiting: how many wait in all
  int64_t since = -1;       // taken or running: calendar seconds it has been so, -1 unknown
  ServerIdentity server;    // taken or running: the server that took it
  HistoryRecord record;     // kEnded: its newest record
};

// The parts of a listing, in the order they are listed.
enum class ListingSection { kWaiting, kInHand, kInterrupted, kSetAside };

// Takes a listing a request at a time, as QueueClient::visit_listing reads it.
class ListingVisitor {
 public:
  virtual ~ListingVisitor() = default;
  // Each section starts with this, empty ones too, in ListingSection's
  // order; at most `count` requests of it follow (one that has just gone,
  // such as a request being set aside, may be left out).
  virtual void start_section(ListingSection section, std::size_t count) = 0;
  // In the section's order: the order of the lists of QueueListing.
  virtual void visit(const ListedRequest& listed) = 0;
};

// Hands a listing read whole to a visitor, as visit_listing would.
void visit_whole_listing(const QueueListing& listing, ListingVisitor& visitor);

// ---- Posting again, discarding (the client's face) ----

// How a repost of a request ended.
enum class RepostResult {
  kReposted,    // posted again: post says how, as for a post
  kNotEnded,    // it waits, is taken or runs: nothing was posted
  kUnreadable,  // kept aside, but its element cannot be read (reason says why)
  kNotFound,    // neither kept aside nor in the history
  kFailed,      // post.status says why; nothing was posted
};

struct RepostOutcome {
  RepostResult result = RepostResult::kFailed;
  PostOutcome post;     // kReposted: the new request, as post() gives it
  std::string reason;   // kUnreadable: why; kReposted: a warning, or ""
};

// The history's record of a request a poster removed (a cancel before it
// started, a discard): its fields where the element is readable, no start
// time or duration.
HistoryRecord removed_request_record(const ListedRequest& listed, HistoryOutcome outcome);

enum class DiscardResult {
  kDiscarded,  // removed (status: the history could not record it)
  kNotAside,   // it is not kept aside (find_request says where it is)
  kFailed,     // status says why
};

// One queue, as a poster sees it.
class QueueClient {
 public:
  virtual ~QueueClient() = default;

  // Posts one element at the element priority (0..15). On kNotPosted
  // nothing is left behind; on kUnknown the status names the id and says why
  // the outcome cannot be known.
  virtual PostOutcome post(const JobRequest& request, uint8_t priority) = 0;

  // Everything the queue holds, each list in delivery order.
  virtual Status list(QueueListing* listing) = 0;

  // How many requests wait; cheap at any depth.
  virtual Status count_waiting(std::size_t* count) = 0;

  // Removes a waiting request; safe while a server takes. Of a request a
  // server holds, asks for its end (kInHand), which that server acts on at
  // once: it ends the job (SIGTERM to its group, SIGKILL after the grace
  // period), or does not start it. The poster never signals a job itself,
  // as the server may run on another machine. A request whose server stops
  // before acting on it is not run by the next server either, unless it was
  // kept aside as interrupted.
  virtual CancelResult cancel(const std::string& id, Status* status) = 0;

  // True while a live server holds the queue. Asking takes nothing that a
  // starting server needs.
  virtual bool is_served() = 0;

  // The newest `newest` records of the history, oldest first. An empty
  // history is no failure.
  virtual Status read_history(std::size_t newest, HistoryReading* reading) = 0;

  // The output of request id from byte offset on (empty bytes when offset is
  // at or past its end), and whether it is complete.
  virtual OutputResult read_output(const std::string& id, uint64_t offset, OutputReading* reading,
                                   Status* status) = 0;

  // Waits until the queue's outputs may have changed since the previous
  // call: grown, completed, begun or dropped (of any request; id says which
  // the caller reads, for a store that can tell). The first call starts the
  // watch and returns at once, so a reader that reads again after each call
  // misses nothing. Woken by the store, never by a timer; a failing status
  // when it cannot watch.
  virtual Status wait_for_output(const std::string& id) = 0;
  // Where the request with this id is. A request kept aside counts as in
  // the queue even once its record is in the history; one in no area and
  // no record is kNowhere, which is no failure. A request moving between
  // areas while it is looked for is found in one of them.
  virtual Status find_request(const std::string& id, RequestWhereabouts* where) = 0;

  // What list() gives, handed to the visitor as it is read, so that a
  // listing of any depth takes little memory. A failure ends it: what was
  // handed over before stands, and the failure is returned. The default
  // reads the whole listing with list() first, and hands over nothing when
  // that fails.
  virtual Status visit_listing(ListingVisitor& visitor);

  // Holds the queue (held true) or releases it. A held queue takes posts,
  // and no server of it starts a new job until it is released; the hold is
  // kept in the store, through restarts, for every server of the queue.
  // *changed is false when the queue already was as asked, which is no
  // failure.
  virtual Status set_held(bool held, bool* changed) = 0;
  // Whether the queue is held (list() tells it too, in QueueListing::held).
  virtual Status is_held(bool* held) = 0;

  // Gives a waiting request another element priority (0..15) in place: it
  // keeps its id, and among the requests of its new priority it comes after
  // those posted before it and before those posted after it. Safe while a
  // server takes: exactly one of the take and the move wins.
  virtual MoveResult move(const std::string& id, uint8_t priority, Status* status) = 0;
  // Blocks until something in the queue may have changed (a post, a take,
  // a start, a request released, kept aside or removed, a record added to
  // the history) or timeout_ms has passed; a negative timeout waits
  // without limit. The first call only starts watching and returns at
  // once: a caller calls it before its first look, so that nothing that
  // changes after the look is missed. A zero timeout never blocks: it
  // starts the watch, or passes over what it saw. A wake may find nothing
  // changed.
  // Fails only when the watch cannot be set up or kept.
  virtual Status wait_for_change(int timeout_ms) = 0;

  // Posts again a request kept aside (interrupted or set aside, and
  // readable) or found in the history, with the same element (command,
  // directory, log, class) and element priority; one kept aside then
  // leaves the kept-aside list, recorded in the history no more. The new
  // request has a new id.
  virtual RepostOutcome repost(const std::string& id) = 0;

  // Removes a request kept aside and records it in the history as
  // discarded, with its fields where its element is readable.
  virtual DiscardResult discard(const std::string& id, Status* status) = 0;
};

// What a repost finds: where the request is and, when outcome.result is
// kReposted, the element to post and its element priority (from the
// kept-aside element or the history's record); else outcome says why not.
// The same first step for every store.
struct RepostPlan {
  RepostOutcome outcome;
  RequestWhereabouts where;
  JobRequest request{};
  uint8_t priority = 0;
};
RepostPlan plan_repost(QueueClient& client, const std::string& id);

// The notice a server is given when it finds its queue held or released.
QueueNotice hold_notice(bool held);

// Tells of a change of the queue's hold: when held differs from *told, adds
// hold_notice(held) to notices and sets *told. For the servers' faces.
void tell_hold_change(bool held, bool* told, std::vector<QueueNotice>* notices);

#endif  // VORN_QUEUE_STORE_H_
