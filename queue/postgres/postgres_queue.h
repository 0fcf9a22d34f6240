// The server's face of the database backend (schema.cc describes the
// tables): a queue is the rows of its number, served by the session that
// holds the queue's advisory lock.
#ifndef VORN_QUEUE_POSTGRES_POSTGRES_QUEUE_H_
#define VORN_QUEUE_POSTGRES_POSTGRES_QUEUE_H_

#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "queue/held_requests.h"
#include "queue/output_tally.h"
#include "queue/postgres/connection.h"
#include "queue/postgres/poster_refusals.h"
#include "queue/service_notices.h"
#include "queue/store.h"

namespace vorn::queue {

class PostgresQueueService : public QueueService {
 public:
  // How many history records a queue keeps at least; the oldest beyond it
  // go once this server has written kHistoryTrimEvery more.
  static constexpr std::size_t kHistoryRecords = 10000;
  static constexpr std::size_t kHistoryTrimEvery = 1000;

  // Serves queues of the database that uri names (masked in every message).
  PostgresQueueService(std::string uri, StopWatch stop);
  ~PostgresQueueService() override;  // closes the queue as close does
  PostgresQueueService(const PostgresQueueService&) = delete;
  PostgresQueueService& operator=(const PostgresQueueService&) = delete;

  // Connects, makes the schema where missing, takes the queue's advisory
  // lock (trying again for a second, while a killed server's session ends),
  // then recovers what a dead server left: what it had taken goes back in
  // line; what it had started is told of now and kept aside as interrupted
  // (with its history record) at the first read. Only names of the form
  // "\queues\jobNNN.que" with NNN in 1..255 are queues here.
  // With standby, a queue another server holds is waited for: its lock is
  // tried again every half second, under the stop watch's mask. A database
  // out of reach (down, restarting, the session lost while a standby waits)
  // gives kWaitingForStore with a notice of why: called again, it tries
  // again after a pause that grows from 1 s to 30 s, telling only a new
  // reason, and "Connected to ..." once it is through. A URI that cannot be
  // read is no such case.
  Status open(const std::string& queue_name, OpenOutcome* outcome) override;
  void set_standby(bool standby) override { standby_ = standby; }
  // Waits on the session's socket for a post's notification, under the stop
  // watch's mask. A request that is not whole, or one another role posted
  // to a server not run as root, is set aside (a notice each) and the next
  // one is tried; a root server hands another role's over, with its
  // poster. A lost session gives a notice and kNoticesWaiting (kEmpty
  // without wait); the next take connects again, with a growing pause
  // between tries, and holds the queue
  // again before it takes anything (a stop signal meanwhile gives
  // kInterrupted; another server holding the queue by then, the failure
  // kErrorQueueDuplicate with a notice), then recovers every row it does
  // not hold as on opening. Once connected again, and after notices of the
  // connection from other calls, it comes back with them first (as for a
  // lost session), so that they are told before a long wait.
  Status take(bool wait, Taken* taken) override;
  void set_wake_fd(int fd) override { wake_fd_ = fd; }
  // Commits the start before returning. These three, and record_history,
  // connect again (waiting as long as it takes, or until a stop signal)
  // when the session is lost under them. A request another server took
  // back meanwhile is no longer this server's: its start fails, and its end
  // is not recorded (the other server recorded it as interrupted).
  Status start(RequestHandle request) override;
  // The start's durable mark (start's commit does not wait for the
  // disk): the job's group and this boot in the row, and the queue's fence
  // (job_fence.h), renewed while the job runs. A server that opens the
  // queue, or connects again, ends a job left running on its own boot, and
  // takes nothing before the fence of one left on another host has passed.
  Status record_job_process(RequestHandle request, int process_group) override;
  Status finish(RequestHandle request) override;
  // Its row set_aside with the reason, as for a row that cannot be read.
  Status set_request_aside(RequestHandle request, const std::string& reason) override;
  const JobRequest* request(RequestHandle request) const override { return held_.request(request); }
  std::string request_id(RequestHandle request) const override { return held_.id(request); }
  // The row's poster; an operator when it is a server's or operator's role
  // (team_schema.cc).
  Poster request_poster(RequestHandle request) const override;
  bool posted_by_server(RequestHandle request) const override;
  // Releases what is held as the contract says, then the session and with
  // it the lock.
  Status close() override;
  std::vector<QueueNotice> take_notices() override { return notices_.take(); }
  // A held request's record and the removal of its row are one commit,
  // so that finish has nothing left to write; an interrupted one's row
  // stays, to be kept aside when the queue is closed.
  Status record_history(const HistoryRecord& record) override;
  // Its row in vornd.held_queues; a notification of the queue wakes a
  // waiting take to look again.
  bool is_held() override;
  // The session's socket: a client's cancel of a held request sets the
  // row's end_asked and notifies the queue's channel.
  int end_watch_fd() override;
  bool end_requested(RequestHandle request) override;
  // With the session lost under a running job: tries to come back every
  // second, and asks for the job's end once VORND_FENCE_SECONDS (default
  // kDefaultFenceBound) have passed without the database, or once another
  // server holds the queue or the request (end_while_away). Connected, it
  // renews the queue's fence every kFenceRenewal.
  int end_check_ms(RequestHandle request) override;
  static constexpr std::chrono::seconds kDefaultFenceBound{60};
  // How often a server run as root looks again at the roles that may post
  // and their local users, whose refusals it publishes (poster_refusals.h):
  // a role granted, or a user added, since is judged at the next look.
  static constexpr std::chrono::seconds kPosterLook{5};

  // In the output table (output_rows.h), a row per append. Opening the
  // queue completes what a dead server left running and drops what is above
  // the bound.
  void set_output_total(uint64_t bytes) override { output_tally_.set_bound(bytes); }
  Status append_output(RequestHandle request, std::string_view bytes) override;
  Status complete_output(RequestHandle request) override;

 private:
  // recorded: its row went with its history record.
  struct Held : HeldRequest {
    bool marked_started = false;
    bool ours = true;  // false once another server took it back
    Poster poster;
    bool started() const { return marked_started; }
  };
  enum class TakeResult { kTaken, kNone, kGone, kFailed };

  Status fail(const Status& status) { return notices_.fail(status); }
  Status mark_held(Held& held, const char* sql, const std::vector<PgParam>& params);
  Status hold_queue(int number, bool* locked, bool* out_of_reach);
  bool pause_unless_stopped(std::chrono::seconds pause);
  void wait_to_open(const Status& why);
  Status try_lock(int number, bool* locked);
  Status lock_queue(int number, bool* locked);
  Status wait_for_lock(int number, bool* locked);
  Status end_old_session(int number);
  Status say_who_serves();
  void warn_of_asynchronous_replicas();
  void lose_session(const Status& why);
  Status taken_over_status() const;
  Status connect_again();
  bool come_back(Status* status);
  bool end_while_away(const Held& held);
  Status check_held();
  std::string held_ids() const;
  Status recover_unheld();
  Status run_held(const Held* held, const char* sql, const std::vector<PgParam>& params,
                  PgResult* result = nullptr);
  Status keep_started_aside_once_told();
  Status take_connected(bool wait, Taken* taken);
  TakeResult take_next(Taken* taken, Status* failure);
  Status end_failed_dependents();
  void set_aside(const std::string& id, const std::string& reason);
  Status renew_fence_when_due();
  Status look_at_posters(int number);
  Status look_at_posters_when_due();
  const timespec* sleep_for_take(timespec* room) const;
  Status wait_for_post(bool* woken);
  Status release_held(const Held& held);
  Status trim_history();

  std::string uri_;
  StopWatch stop_;
  int wake_fd_ = -1;  // watched by a waiting take besides the store
  PgConnection connection_;
  bool standby_ = false;
  int opening_tries_ = 0;       // tries to open that found the database out of reach
  ReconnectPause opening_pause_;
  std::string told_outage_;     // why the database is out of reach, as last told
  int queue_ = 0;  // the queue served; 0 while none
  std::string role_;
  bool runs_posters_ = false;  // run as root: each poster's requests run as its local user
  PosterRefusals poster_refusals_;  // as last published
  std::chrono::steady_clock::time_point next_poster_look_;
  int session_pid_ = 0;       // the database's process for the session holding the lock
  bool lost_ = false;         // the session is gone; connect again before the next take
  std::chrono::steady_clock::time_point lost_since_;
  std::chrono::steady_clock::time_point next_try_;  // of coming back, while a job runs
  bool fenced_ = false;       // the job was ended for the outage
  std::chrono::steady_clock::time_point next_renewal_;  // of the fence, while a job runs
  std::chrono::steady_clock::time_point fence_until_;   // nothing is taken before, for a job left running
  std::chrono::seconds fence_bound_;
  bool taken_over_ = false;   // another server holds the queue now
  bool tell_now_ = false;     // notices of the connection wait to be told
  HeldRequests<Held> held_;
  std::vector<std::string> started_untold_;  // told as interrupted, to be kept aside at the next read
  int64_t next_at_ = 0;     // the earliest AT= to come at the last take, 0 for none
  std::size_t history_since_trim_ = 0;
  OutputTally output_tally_;
  std::string output_id_;     // whose output output_size_ counts
  uint64_t output_size_ = 0;
  ServiceNotices notices_;
};

}  // namespace vorn::queue

#endif  // VORN_QUEUE_POSTGRES_POSTGRES_QUEUE_H_
