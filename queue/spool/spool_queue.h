// The server's face of the spool: one directory per queue (spool.h).
#ifndef VORN_QUEUE_SPOOL_SPOOL_QUEUE_H_
#define VORN_QUEUE_SPOOL_SPOOL_QUEUE_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "queue/held_requests.h"
#include "queue/service_notices.h"
#include "queue/spool/anchored_file_system.h"
#include "queue/spool/file_system.h"
#include "queue/spool/job_process.h"
#include "queue/spool/post_listener.h"
#include "queue/spool/spool.h"
#include "queue/spool/spool_output.h"
#include "queue/store.h"

namespace vorn::queue {

class SpoolQueueService : public QueueService {
 public:
  // How many of the smallest waiting names are kept in memory at a time.
  static constexpr std::size_t kDefaultWindow = 16384;

  // Serves queues below spool_directory (see spool_directory()), making its
  // file calls through fs, which must outlive the service. The window
  // bounds the server's memory whatever the number waiting; tests make it
  // small. REQUIRES: window > 0.
  SpoolQueueService(std::string spool_directory, StopWatch stop,
                    std::size_t window = kDefaultWindow, FileSystem& fs = real_file_system());
  ~SpoolQueueService() override;  // closes the queue as close does
  SpoolQueueService(const SpoolQueueService&) = delete;
  SpoolQueueService& operator=(const SpoolQueueService&) = delete;

  // Opens the queue directory once (anchored_file_system.h) and reaches
  // everything in it through that from then on (its inotify watch aside,
  // set up right after); takes the queue's lock, then recovers what a dead
  // server left (notices say what): a job it left running is ended first
  // (job_process.h); what it had taken goes back in line; what the history
  // says it finished is removed; what it had started, and what is aside as
  // interrupted but not yet recorded, is told of now and kept aside and
  // recorded at the first read, so that it is told of again should this
  // server die before the telling is out. A queue that is unusable or
  // unsafe leaves one notice with an empty id saying why; 332 leaves none.
  Status open(const std::string& queue_name, OpenOutcome* outcome) override;
  // A standby tries the lock again every half second, under the stop
  // watch's mask, while another server holds it.
  void set_standby(bool standby) override { standby_ = standby; }
  // Waits under the stop watch's mask; a stop signal, also one already
  // pending, gives kInterrupted. Elements that must not run are set
  // aside (a notice each) and the next one is tried.
  Status take(bool wait, Taken* taken) override;
  void set_wake_fd(int fd) override { wake_fd_ = fd; }
  const JobRequest* request(RequestHandle request) const override { return held_.request(request); }
  std::string request_id(RequestHandle request) const override { return held_.id(request); }
  // The element file's owner (spool_poster.h), as it was when taken.
  Poster request_poster(RequestHandle request) const override;
  bool posted_by_server(RequestHandle request) const override;
  Status start(RequestHandle request) override;
  // Rewrites jobs/running (job_process.h).
  Status record_job_process(RequestHandle request, int process_group) override;
  // Removes the finished elements put aside (put_finished_aside).
  void job_running(RequestHandle request) override;
  Status finish(RequestHandle request) override;
  // Into the rejected area, as an element that cannot be read.
  Status set_request_aside(RequestHandle request, const std::string& reason) override;
  // Releases the lock. Of the elements still held, a special command (the
  // STOP) is discarded, one not started goes back to waiting, and one started
  // is kept aside as interrupted; notices say so.
  Status close() override;
  std::vector<QueueNotice> take_notices() override;
  // Appends to <queue directory>/history (history_file.h), flushed. When
  // another process holds the history's lock for over a second (a client
  // stopped while it appends), the record waits in the server (a notice
  // says so once) and is written at a later take, oldest first; its
  // finished element stays in started/ until then, so a crash meanwhile
  // keeps it aside rather than losing it.
  Status record_history(const HistoryRecord& record) override;
  // The queue directory's `held` entry (spool.cc), watched with inotify.
  bool is_held() override;
  // The cancel/ area (spool.cc), watched with inotify.
  int end_watch_fd() override { return end_watch_fd_; }
  bool end_requested(RequestHandle request) override;

  // In output/ (spool_output.h); opening the queue completes what a dead
  // server left running and drops what is above the bound.
  void set_output_total(uint64_t bytes) override { output_.set_bound(bytes); }
  Status append_output(RequestHandle request, std::string_view bytes) override;
  Status complete_output(RequestHandle request) override;
  void mark_output_lost(RequestHandle request) override;

 private:
  struct Held : HeldRequest {
    std::string name;
    SpoolArea area = SpoolArea::kTaken;
    uid_t owner = 0;  // of its file: its poster
    bool marked_start = false;  // journalled as started (PostListener)
    bool started() const { return area == SpoolArea::kStarted; }
  };
  enum class TakeResult { kTaken, kGone, kFailed };
  // How long the server waits for the history's lock before it goes on and
  // writes the record later: a client stopped while it appends must not
  // stall the queue.
  static constexpr std::chrono::milliseconds kHistoryLockPatience{1000};
  static constexpr std::chrono::milliseconds kNoPatience{0};

  Status fail(const Status& status) { return notices_.fail(status); }
  // *arrived, when given, is set when anything was read.
  Status absorb_posts(bool* arrived = nullptr);
  bool arrived_while_going_idle();
  Status next_waiting_name(std::string* name, bool* found);
  ConditionState judge_waiting(const std::string& name, Dependency* failed);
  ConditionState judge_dependencies(const PostConditions& conditions, Dependency* failed);
  void end_unrun(const std::string& name, const Dependency& failed);
  TakeResult take_named(const std::string& name, Taken* taken, Status* status);
  bool take_marked_start(Taken* taken, Status* status);
  void set_aside(const std::string& name, SpoolArea from, const std::string& reason);
  Status wait_for_post(bool* woken);
  Status release_held(const Held& held);
  Status put_finished_aside(const std::string& name);
  void remove_finished();
  Status keep_started_aside_once_told();
  bool look_at_hold();
  Status recover(const std::string& directory, bool* interrupted_untold);
  Status open_watches(const std::string& directory);
  Status raise_sequence(const std::string& directory);
  Status write_unwritten(std::chrono::milliseconds patience);
  bool awaits_record(const std::string& id) const;
  void release_recorded(const std::string& id);
  void catch_up();

  std::string spool_;
  Status lock_when_free(const std::string& directory, int* lock_fd);

  StopWatch stop_;
  int wake_fd_ = -1;  // watched by a waiting take besides the store
  bool standby_ = false;
  std::size_t window_;
  FileSystem& fs_;
  // fs_, reaching the open queue through the directory it opened.
  AnchoredFileSystem queue_fs_;
  SpoolOutputWriter output_{queue_fs_};
  JobRecordWriter job_record_{queue_fs_};
  PostListener post_listener_{queue_fs_};
  std::string directory_;
  int lock_fd_ = -1;
  int watch_fd_ = -1;
  int hold_watch_ = -1;     // the watch of the queue directory, on watch_fd_
  int end_watch_fd_ = -1;   // inotify on the cancel/ area
  int asks_watch_ = -1;     // the watch of the operators' asks, on watch_fd_ too
  bool asks_seen_ = true;   // an ask may wait (operator_asks.h)
  // The smallest waiting names known; when complete_ it holds all of them.
  std::set<std::string> waiting_;
  bool complete_ = false;
  // Entries that could be neither taken nor moved aside: never tried again.
  std::set<std::string> skipped_;
  // Why the notes of the name next_waiting_name gave cannot be read, or "".
  std::string notes_fault_;
  // The earliest AT= of the window still to come at the last look, 0 for
  // none: the waiting take wakes for it.
  int64_t next_at_ = 0;
  HeldRequests<Held> held_;
  // tmp/ names of finished elements, to be removed at a moment that delays
  // no job (put_finished_aside).
  static constexpr std::size_t kMostFinishedAside = 8;
  std::vector<std::string> finished_;
  // Interrupted requests of a dead server, told of but not yet kept aside
  // and recorded.
  bool interrupted_untold_ = false;
  // What had to wait because another process held a lock past the server's
  // patience (a client stopped while it holds it): records the history's
  // lock kept out, oldest first, whose finished elements stay in started/
  // until their record is on the disk; and the raise of the sequence. Both
  // are tried again at each pass of a take, and told of once.
  std::vector<HistoryRecord> unwritten_;
  std::vector<std::string> awaiting_record_;
  bool told_unwritten_ = false;
  bool sequence_unraised_ = false;
  ServiceNotices notices_;
};

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_SPOOL_QUEUE_H_
