// What wakes a poster waiting for a spool queue to change: inotify on the
// queue directory (the history, the sequence a post advances, the server's
// lock and server file) and on each area a request moves through or is
// kept aside in; or, for a reader of job output, on the output area.
#ifndef VORN_QUEUE_SPOOL_QUEUE_WATCH_H_
#define VORN_QUEUE_SPOOL_QUEUE_WATCH_H_

#include <cstdint>
#include <string>
#include <vector>

#include "queue/status.h"

// The status for a watch on path that inotify refused; a user's limit on
// instances or watches is named, so that it can be raised.
Status watch_failure(const std::string& path, int error_number);

class QueueWatch {
 public:
  QueueWatch() = default;
  ~QueueWatch();
  QueueWatch(const QueueWatch&) = delete;
  QueueWatch& operator=(const QueueWatch&) = delete;

  // Starts watching queue_directory and its areas (close-on-exec).
  Status start(const std::string& queue_directory);
  // Starts watching the queue's output area instead: an output begun,
  // grown, completed or dropped.
  Status start_output(const std::string& queue_directory);
  bool started() const { return fd_ >= 0; }

  // Blocks until a change was seen since the last call, or timeout_ms has
  // passed (negative: no limit); what was seen is consumed.
  // REQUIRES: started().
  Status wait(int timeout_ms);

 private:
  struct Watched {
    std::string path;
    uint32_t events;
  };
  Status start_watching(const std::vector<Watched>& paths);

  int fd_ = -1;
  std::string directory_;
};

#endif  // VORN_QUEUE_SPOOL_QUEUE_WATCH_H_
