// The queue's sequence file: the last post's stamp and the last short id
// given, which each post moves on and a starting server raises to what the
// queue holds (spool.cc's top describes the file).
#ifndef VORN_QUEUE_SPOOL_SPOOL_SEQUENCE_H_
#define VORN_QUEUE_SPOOL_SPOOL_SEQUENCE_H_

#include <cstdint>
#include <string>

#include "queue/spool/file_system.h"
#include "queue/status.h"

namespace vorn::queue {

// The queue's counters as a post (or a starting server) moves them on.
struct Sequence {
  uint64_t stamp = 0;   // the post's stamp
  uint64_t number = 0;  // the post's short id
};

// Who moves the sequence on. A poster takes the next stamp and short id;
// should another process hold the sequence's lock past kSequencePatience
// (one stopped while it holds it, say), it goes on without it (its post's
// order among the posts of that moment is then its clock's). A starting
// server only raises the counters to what the queue holds, and gives up for
// now when the lock is busy, to try again later.
enum class SequenceTaker { kPoster, kServer };

// Sets the queue's last stamp to floor.stamp, or to one above the last when
// that is more, and its last short id to floor.number or, for a poster, to
// one above the last when that is more; returns both in *next. A post's
// floor is its clock's time, so that arrival order holds when a poster's
// clock is behind or steps back. The sequence file is not flushed (see
// spool.cc's top). A poster with count above 1 takes that many stamps and
// short ids in a row under one lock (a batch of posts): *next holds the
// first of each.
Status advance_sequence(FileSystem& fs, const std::string& queue_directory, Sequence floor,
                        SequenceTaker taker, Sequence* next, uint64_t count = 1);

// Raises the queue's last stamp above the stamp of every waiting element,
// and its last short id to at least every one in numbers/ and the history:
// a power cut may have lost the sequence's last change while the post it
// stamped survived. Reads the whole waiting area: for a starting server.
// kErrorLockViolation when another process held the sequence's lock for
// a while (nothing changed: try again later). A post waits for that lock a
// moment at most, then goes on without it (and without a short id).
Status raise_sequence_above_waiting(const std::string& queue_directory,
                                    FileSystem& fs = real_file_system());

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_SPOOL_SEQUENCE_H_
