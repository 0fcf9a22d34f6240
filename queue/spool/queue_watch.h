// What wakes a poster waiting for a spool queue to change: inotify on the
// queue directory (the history, the sequence a post advances, the server's
// lock and server file) and on each area a request moves through or is
// kept aside in; or, for a reader of job output, on the output area.
#ifndef VORN_QUEUE_SPOOL_QUEUE_WATCH_H_
#define VORN_QUEUE_SPOOL_QUEUE_WATCH_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "queue/spool/file_system.h"
#include "queue/status.h"

namespace vorn::queue {

// The status for a watch on path that inotify refused; a user's limit on
// instances or watches is named, so that it can be raised.
Status watch_failure(const std::string& path, int error_number);

// Reads and drops what an inotify instance (non-blocking) has, when only
// its waking counts: the state itself is read afterwards.
void drain_watch(FileSystem& fs, int fd);

class QueueWatch {
 public:
  // A directory watched, and for which events.
  struct Watched {
    std::string path;
    uint32_t events;
    std::vector<std::string> names;  // only events of these names count; empty: every one
  };

  // Makes its inotify instance and watches through fs, which must outlive
  // it, so that a faulty file system reaches them too.
  explicit QueueWatch(FileSystem& fs = real_file_system()) : fs_(fs) {}
  ~QueueWatch();
  QueueWatch(const QueueWatch&) = delete;
  QueueWatch& operator=(const QueueWatch&) = delete;

  // Starts watching queue_directory and its areas (close-on-exec).
  Status start(const std::string& queue_directory);
  // Starts watching the queue's output area instead: an output begun,
  // grown, completed or dropped; and the history, where a request's end is
  // recorded whether or not it wrote anything.
  Status start_output(const std::string& queue_directory);
  // Starts watching only what can change where one request is, whose
  // element has one of names: it entering or leaving an area past the
  // waiting one, or a line added to the history. Nothing else wakes it,
  // however many requests are posted, taken or moved meanwhile.
  Status start_request(const std::string& queue_directory, const std::vector<std::string>& names);
  bool started() const { return fd_ >= 0; }

  // Blocks until a change was seen since the last call, or timeout_ms has
  // passed (negative: no limit); what was seen is consumed.
  // REQUIRES: started().
  Status wait(int timeout_ms);

 private:
  Status start_watching(const std::vector<Watched>& paths);
  // Reads what inotify has; true when any of it counts.
  bool read_events(Status* status);

  FileSystem& fs_;
  int fd_ = -1;
  std::string directory_;
  std::map<int, std::vector<std::string>> names_;  // of each watch that has them
};

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_QUEUE_WATCH_H_
