// The journal of posts a server took through its socket (post_listener.h):
// <queue>/journal, which only the server writes. A post answered through
// the socket is durable by its record here, not by a flush of its element
// file: the element enters waiting/ unflushed, and one O_DSYNC write of a
// batch's records makes all of the batch's posts durable at once. A
// checkpoint (a flush of the whole file system, then of the header) marks
// every record written so far as kept by the files themselves; a starting
// server puts back what the records after the checkpoint hold and the
// files lost (journal_recovery.h).
//
// The file is made whole at its first open, so that no append grows it:
// a header slot, then a ring of fixed-size record slots. Each slot carries
// a checksum (CRC32C): a record torn by a crash fails it and is skipped,
// and its poster was never answered. Records are numbered from 1, never
// again the same number, so a slot of an earlier lap of the ring holds a
// number at or below the checkpoint, which a full ring always writes
// before it overwrites a record above it.
#ifndef VORN_QUEUE_SPOOL_POST_JOURNAL_H_
#define VORN_QUEUE_SPOOL_POST_JOURNAL_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "queue/job_request.h"
#include "queue/spool/file_system.h"
#include "queue/status.h"

namespace vorn::queue {

// CRC32C (Castagnoli) of bytes.
uint32_t crc32c(std::string_view bytes);

// One post as the journal keeps it.
struct JournalRecord {
  uint64_t sequence = 0;  // given by append
  JobRequest element{};
  std::string name;       // its name as it entered waiting/
  uint64_t number = 0;    // its short id, 0 for none
  uid_t poster = 0;       // the uid that posted it (its file's owner)
  // Written as started: the idle server starts it at its next take, and
  // this record is that start's durable mark.
  bool started = false;
};

// Writes a journalled post's element file at path (0600, made new, never
// through a link), given to owner when for_team (on a team's spool each
// element is its poster's), flushed when flush. On failure nothing is left.
Status write_journalled_element(FileSystem& fs, const std::string& path, const JobRequest& element, uid_t owner,
                                bool for_team, bool flush);

class PostJournal {
 public:
  static constexpr std::size_t kSlotBytes = 1024;
  static constexpr std::size_t kDefaultSlots = 4096;  // 4 MB: room for the posts of an idle moment
  static constexpr char kFileName[] = "journal";

  // fs must outlive the journal.
  explicit PostJournal(FileSystem& fs) : fs_(fs) {}
  ~PostJournal() { close(); }
  PostJournal(const PostJournal&) = delete;
  PostJournal& operator=(const PostJournal&) = delete;

  // Opens <queue_directory>/journal for O_DSYNC writes, making it (every
  // slot written, flushed with its directory) when there is none; one of
  // another size keeps its own. A header that fails its checksum counts as
  // no checkpoint: every record that holds is read again.
  Status open(const std::string& queue_directory, std::size_t slots = kDefaultSlots);
  void close();
  bool is_open() const { return fd_ >= 0; }

  // The records after the checkpoint whose checksum holds, oldest first.
  Status read_unchecked(std::vector<JournalRecord>* records);

  // Numbers the records and writes them with one O_DSYNC write (two where
  // they wrap around the ring's end); when this returns ok they survive a
  // crash. A batch that does not fit beside the unchecked records is
  // checkpointed first. REQUIRES: is_open(), records.size() < slots.
  Status append(std::vector<JournalRecord>* records);

  // Whether count records fit beside the unchecked ones without a
  // checkpoint.
  bool has_room(std::size_t count) const { return next_ - 1 - checkpoint_ + count <= slots_; }

  // Whether anything was appended since the last checkpoint.
  bool has_unchecked() const { return next_ - 1 > checkpoint_; }

  // Flushes the queue's whole file system (syncfs), so that every element
  // and directory written so far is on disk, then writes the header with
  // the last record's number as the checkpoint (O_DSYNC).
  Status checkpoint();

 private:
  off_t slot_offset(uint64_t sequence) const;
  Status make(const std::string& path, std::size_t slots);
  Status read_header();
  Status write_header(uint64_t checkpoint);
  Status write_slots(const std::string& bytes, uint64_t first);

  FileSystem& fs_;
  std::string path_;
  int fd_ = -1;
  uint64_t slots_ = 0;
  uint64_t checkpoint_ = 0;  // the last record kept by the files
  uint64_t next_ = 1;        // the next record's number
};

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_POST_JOURNAL_H_
