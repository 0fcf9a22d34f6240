// The server's side of posting through its socket (post_socket.h): a thread
// of its own, beside the server's loop, that serves <queue>/post.sock while
// the queue is open. It touches the queue only as a poster does (the
// sequence under its lock, files in tmp/ and waiting/), so the loop sees
// its posts as any other; its own is the journal (post_journal.h).
//
// What is readable at once is one batch: each post's element is written
// to tmp/ and renamed into waiting/ unflushed (on a team's spool given to
// its poster, the uid the kernel tells of the peer, and named with it),
// then all of the batch's records go to the journal in one O_DSYNC write,
// and only then is each poster answered. When no post came for a moment,
// or the ring is full, a checkpoint flushes the file system and marks the
// records kept by the files.
#ifndef VORN_QUEUE_SPOOL_POST_LISTENER_H_
#define VORN_QUEUE_SPOOL_POST_LISTENER_H_

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "queue/queue_client.h"
#include "queue/queue_service.h"
#include "queue/spool/file_system.h"
#include "queue/spool/post_journal.h"
#include "queue/spool/spool_sequence.h"
#include "queue/status.h"

namespace vorn::queue {

class PostListener {
 public:
  // fs must outlive the listener and allow calls from two threads.
  explicit PostListener(FileSystem& fs) : fs_(fs), journal_(fs) {}
  ~PostListener() { stop(); }
  PostListener(const PostListener&) = delete;
  PostListener& operator=(const PostListener&) = delete;

  // Opens the queue's journal and puts back what its records after the
  // checkpoint hold and the files lost (journal_recovery.h). For a server
  // that holds the queue's lock, before anything else reads the areas. A
  // journal that cannot be opened or read is told, and start() then fails.
  Status recover(const std::string& queue_directory, std::vector<QueueNotice>* notices);
  // Makes the socket (a dead server's is replaced) and serves it from a
  // thread of its own, all signals blocked there. REQUIRES: recover() ok.
  Status start();
  // Answers "closing" to every post not yet served, checkpoints, removes the
  // socket and closes the journal. Does nothing when not started.
  void stop();
  // What went wrong in the thread since the last call (a checkpoint that
  // failed, say); safe to call while it runs.
  std::vector<QueueNotice> take_notices();

  // Posting and starting in one flush. While the server's take waits with
  // nothing to take on a queue not held (set_idle), a post that arrives
  // alone is journalled as started: that record is its start's durable
  // mark, and the take must take it first (claim_marked_start) and tell
  // once it is in the started area or gone (marked_start_done). Until then
  // no checkpoint covers the record; one that is due takes the offer back
  // first, while the take has not claimed it. Called from the server's
  // thread.
  // False (and not idle) while a batch is being placed: its posts wake
  // the take.
  bool set_idle(bool idle);
  // The name of the post journalled as started, now the take's to start
  // (its record is on the disk), or "" for none. Waits for a record being
  // written.
  std::string claim_marked_start();
  // The take leaves the claimed post for later: another comes first.
  void unclaim_marked_start();
  void marked_start_done();

 private:
  struct Connection {
    int fd = -1;
    ucred peer{};
    std::string received;
    std::chrono::steady_clock::time_point deadline;
  };

  // Where a post journalled as started stands.
  enum class Mark { kNone, kReserved, kOffered, kClaimed };

  void serve();
  bool begin_placing(bool alone);
  void settle_mark(const std::string& name);
  bool withdraw_mark(bool wait);
  bool wait_for_work();
  void accept_connections();
  void receive(std::vector<Connection*>* complete);
  // A post read and its element written to tmp/, to be placed.
  struct Placing {
    JobRequest request{};
    uint8_t priority = 0;
    std::string temporary;
  };

  void serve_batch(const std::vector<Connection*>& batch);
  PostOutcome prepare(const Connection& connection, Placing* placing);
  PostOutcome place(const Connection& connection, const Placing& placing, Sequence given);
  static JournalRecord record_of(const Connection& connection, const Placing& placing, const PostOutcome& outcome);
  static void answer(Connection* connection, PostOutcome* outcome, const Status& durable);
  static void drop(Connection* connection);
  void tell(const Status& status);

  FileSystem& fs_;
  PostJournal journal_;
  std::string directory_;
  bool team_ = false;
  int listen_fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  std::vector<Connection> connections_;
  std::thread thread_;
  // What the thread polls, made before it starts, so that an idle
  // listener allocates nothing (see start()).
  std::vector<pollfd> polled_;
  std::mutex mark_mutex_;
  std::condition_variable mark_changed_;
  bool idle_ = false;
  bool placing_ = false;  // a batch between its first look and its renames
  bool stopping_ = false;
  Mark mark_ = Mark::kNone;
  std::string marked_;
  std::mutex notices_mutex_;
  std::vector<QueueNotice> notices_;
};

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_POST_LISTENER_H_
