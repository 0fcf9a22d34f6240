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
//   the oldest post first. Posts of one poster keep their order. A request
//   whose conditions (PostConditions) are not met is passed over for the
//   next one in that order; one whose AFTEROK failed is recorded as
//   dependency_failed and removed unrun (a notice tells).
// - Short ids: each post is given a number, per queue from 1, never twice.
// - A post reported done is kept: through a stopped, killed or restarted
//   server, and through a machine's restart.
// - At least once until the start, at most once after it. A request taken
//   but not started when its server died or closed goes back in line in its
//   old place; one whose job had started (mark_started and
//   record_job_process, below) is kept aside as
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
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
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
// store itself comes as a kFailure notice with an empty id. kHoldChanged
// (empty id) says the queue became held or was released, kConnected (empty
// id) that the server reached its store again after losing it.
struct QueueNotice {
  enum class Kind { kSetAside, kRequeued, kInterrupted, kRemoved, kHoldChanged, kFailure, kConnected };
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

// ---- The server's face ----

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

// ---- The client's face ----

// Where a request is now.
enum class RequestState {
  kWaiting,      // in line
  kTaken,        // taken by the server, its job not yet started
  kRunning,      // its job has started
  kInterrupted,  // kept aside: its server stopped while it ran
  kSetAside,     // kept aside: never to be run
};

// ---- Conditions of a post ----

// A request another waits for: its long id and its short id (0: none).
struct Dependency {
  std::string id;
  uint64_t number = 0;
};

// What a request waits for besides its turn. A server takes it, in its
// place in delivery order, only once every request in `after` has ended
// (run and finished, been cancelled, discarded, kept aside or lost); with
// after_ok, only when each exited 0: otherwise it ends without running,
// recorded as dependency_failed with the short id of the first that did
// not. A post can name only requests that exist, so no cycle can be made.
// With `at`, it is taken only once the calendar time (seconds since the
// epoch, by the server's clock) has come; 0 is none.
struct PostConditions {
  std::vector<Dependency> after;
  bool after_ok = false;
  int64_t at = 0;
  bool empty() const { return after.empty() && at == 0; }
};

// Whether a request's time (PostConditions::at) is still to come at `now`.
inline bool at_pending(const PostConditions& conditions, int64_t now) { return conditions.at > now; }

// The calendar time now, in seconds since the epoch, by which `at` is judged.
int64_t calendar_seconds_now();

// How long a waiting take sleeps for the earliest time still to come
// (`next_at`, 0 for none: null, no timeout). The sleep is measured on a
// steady clock, so a step of the calendar clock, or a suspend, would shift
// the wake: it is cut to a minute, and each wake judges the times again.
const timespec* time_until(int64_t next_at, timespec* room);

// "<id>:<number> ..." and back, as the stores keep the dependencies; false
// for a text no format_dependencies wrote.
std::string format_dependencies(const std::vector<Dependency>& after);
bool parse_dependencies(std::string_view text, std::vector<Dependency>* after);

// The requests a post waits for as people name them: each one's short id,
// or its long id (control bytes escaped) when it has none, separator between.
std::string dependency_names(const PostConditions& conditions, const char* separator = ", ");

struct ListedRequest {
  std::string id;
  RequestState state = RequestState::kWaiting;
  int priority = -1;            // -1 when unknown
  int64_t posted_seconds = -1;  // calendar time of the post, -1 unknown
  bool readable = false;        // request holds the element when true
  uint64_t number = 0;          // its short id, 0 for none (posted by an earlier release)
  std::string poster;           // the user or role that posted it; "" when unknown
  JobRequest request{};
  std::string reason;  // why it is aside, or why it is unreadable
  PostConditions conditions;  // what it waits for besides its turn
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
  uint64_t number = 0;  // its short id for kPosted and kUnknown, else 0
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
  std::string bytes;      // from the offset to what is kept now, at most kOutputReadLimit
  bool complete = false;  // its job has ended and bytes reach its end: nothing more will come
  bool lost = false;      // complete, but the queue could not keep all its job wrote
};

// A read of output gives at most this many bytes, so that a reader of any
// output takes little memory; one that gives this many may have more behind.
inline constexpr std::size_t kOutputReadLimit = 256 * 1024;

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

// ---- Short ids ----
// Each request also has a short id: a number counted per queue from 1,
// never given twice in that queue. A client takes one, or the word `last`,
// wherever it takes an id, and resolves it to the long id first
// (resolve_request_id).

// True with *number set when text is all decimal digits of a number from 1.
bool parse_short_id(std::string_view text, uint64_t* number);
// The word that names the newest request this user posted to the queue.
inline constexpr char kLastRequestWord[] = "last";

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

// The notice of a request ended unrun as its AFTEROK failed.
std::string dependency_failed_text(const std::string& id, const Dependency& failed);

// How a request's conditions stand.
enum class ConditionState {
  kMet,      // it may be taken
  kPending,  // a request it waits for has not ended
  kFailed,   // with after_ok, one ended otherwise than by exiting 0
};
// Judges them from where each dependency is (in the order of `after`); on
// kFailed, *failed is the one that failed.
ConditionState judge_conditions(const PostConditions& conditions,
                                const std::vector<RequestWhereabouts>& where, Dependency* failed);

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
  kSpent,       // its record says it must not run again (reason says why): an
                // interrupted request whose kept-aside copy was reposted or
                // discarded, or one discarded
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
  // The same, with conditions the server keeps to (PostConditions), kept
  // with the request through restarts. The dependencies must exist (the
  // caller looks first). The default keeps none: it refuses conditions.
  virtual PostOutcome post_when(const JobRequest& request, uint8_t priority,
                                const PostConditions& conditions);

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
  // the caller reads, for a store that can tell), or a request's end
  // recorded (so that a reader whose request ended without output wakes
  // too). The first call starts the watch and returns at once, so a reader
  // that reads again after each call misses nothing. Woken by the store,
  // never by a timer; a failing status when it cannot watch.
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

  // ---- Waiting for one request (WAIT=id, FOLLOW=id) ----
  // Where request id is, as find_request says, for a wait that asks it
  // again at each change: its place in line is not counted (place and
  // waiting stay 0), and a request whose end the history records counts as
  // ended as soon as the record is there, also before it leaves its area
  // (one kept aside still counts as in the queue). Cheap however many
  // requests wait. The default is find_request.
  virtual Status find_request_end(const std::string& id, RequestWhereabouts* where) {
    return find_request(id, where);
  }
  // As wait_for_change, but woken only by what can change where request id
  // is (its end recorded, it taken, started, kept aside or released), not
  // by the rest of a busy queue. The default is wait_for_change.
  virtual Status wait_for_request_change(const std::string& /*id*/, int timeout_ms) {
    return wait_for_change(timeout_ms);
  }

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
  // request has a new id. The kept-aside request is claimed before the post,
  // so that of two reposts, or a repost and a discard, exactly one wins; so
  // the history's record of an interrupted or a discarded request is never
  // posted (kSpent): an interrupted request is posted again once, from what
  // was kept aside.
  virtual RepostOutcome repost(const std::string& id) = 0;

  // Removes a request kept aside and records it in the history as
  // discarded, with its fields where its element is readable.
  virtual DiscardResult discard(const std::string& id, Status* status) = 0;

  // The long id of the request with this short id, in the queue or in its
  // history; "" when there is none, which is no failure. The default looks
  // through the listing and the history.
  virtual Status find_short_id(uint64_t number, std::string* id);
  // The long id of the newest request this user posted to the queue that
  // is still in it or in its history; "" when there is none. The default
  // takes the highest short id there, for a store whose queue is one
  // user's alone (the spool's is private to its user).
  virtual Status find_last_posted(std::string* id);
};

// The long id that text names: a short id, `last` (any case) or a long id
// (given back as it is). "" with *problem set when a short id or `last`
// names no request; a failing status when the store cannot be asked.
Status resolve_request_id(QueueClient& client, const std::string& text, std::string* id,
                          std::string* problem);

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
