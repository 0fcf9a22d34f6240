#include "queue/spool/journal_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "queue/spool/files.h"
#include "queue/spool/job_process.h"
#include "queue/spool/request_notes.h"
#include "queue/spool/spool.h"
#include "queue/spool/spool_find.h"
#include "queue/spool/spool_layout.h"
#include "queue/spool/team_spool.h"

namespace vorn::queue {

namespace {

// Whether the file at path holds exactly the element's bytes.
bool holds_element(FileSystem& fs, const std::string& path, const JobRequest& element) {
  int fd = -1;
  if (fs.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &fd) != 0) return false;
  unsigned char bytes[sizeof element + 1];
  std::size_t size = 0;
  std::size_t got = 1;
  while (got != 0 && size < sizeof bytes && fs.read(fd, bytes + size, sizeof bytes - size, &got) == 0) size += got;
  fs.close(fd);
  return size == sizeof element && std::memcmp(bytes, &element, sizeof element) == 0;
}

class Recovery {
 public:
  Recovery(const std::string& queue_directory, std::vector<QueueNotice>* notices, FileSystem& fs)
      : directory_(queue_directory), notices_(*notices), fs_(fs) {
    struct stat info{};
    team_ = fs_.stat(directory_, &info) == 0 && is_team_owned(info);
  }

  Status recover(const JournalRecord& record) {
    const std::string id = request_id_of(record.name);
    bool present = false;
    for (SpoolArea area : {SpoolArea::kWaiting, SpoolArea::kTaken, SpoolArea::kStarted}) {
      for (const std::string& name : names_for_request(id)) {
        const std::string path = join_path(area_path(directory_, area), name);
        struct stat info{};
        if (fs_.lstat(path, &info) != 0) continue;
        present = true;
        if (holds_element(fs_, path, record.element)) continue;
        if (Status status = write_again(record, path, false); !status.ok()) return status;
        notices_.push_back({QueueNotice::Kind::kRequeued, id,
                            "Wrote " + id + " again from the journal of posts: a crash had damaged its file"});
      }
    }
    if (!present) return repost_if_lost(record, id);
    // Its start was durable: wherever the crash left its element, it had
    // started, and is kept aside as interrupted rather than run again.
    for (const std::string& name : names_for_request(id)) {
      if (!record.started) break;
      if (Status status = mark_recorded_started(directory_, name, fs_); !status.ok()) return status;
    }
    // Its short id, which a crash may have taken with the notes.
    if (record.number == 0 || read_request_notes(directory_, id, fs_).number != 0) return {};
    return write_request_notes(directory_, id, {record.number, {}}, true, fs_);
  }

 private:
  // A request neither in an area nor in the history is one the crash lost.
  Status repost_if_lost(const JournalRecord& record, const std::string& id) {
    RequestWhereabouts where;
    if (Status status = find_request(directory_, id, &where, fs_); !status.ok()) {
      notices_.push_back({QueueNotice::Kind::kFailure, id,
                          "Left " + id + " of the journal of posts alone: " + status.message});
      return {};
    }
    if (where.found != RequestWhereabouts::Found::kNowhere) return {};
    Status status = write_request_notes(directory_, id, {record.number, {}}, true, fs_);
    const SpoolArea area = record.started ? SpoolArea::kStarted : SpoolArea::kWaiting;
    if (status.ok()) status = write_again(record, join_path(area_path(directory_, area), record.name), true);
    if (!status.ok()) return status;
    notices_.push_back({QueueNotice::Kind::kRequeued, id,
                        "Put " + id + " back from the journal of posts: a crash had lost its file"});
    return {};
  }

  // The element written whole and flushed in tmp/, then renamed to path
  // and that flushed; fresh, never replacing, when fresh.
  Status write_again(const JournalRecord& record, const std::string& path, bool fresh) {
    const std::string temporary = join_path(area_path(directory_, SpoolArea::kTemporary), temporary_name());
    Status status = write_journalled_element(fs_, temporary, record.element, record.poster, team_, true);
    if (!status.ok()) return status;
    const int error_number = fresh ? rename_without_replacing(fs_, temporary, path) : fs_.rename(temporary, path);
    if (error_number != 0) {
      fs_.unlink(temporary);
      return status_from_errno("cannot move", temporary, error_number);
    }
    return sync_directory(fs_, path.substr(0, path.rfind('/')));
  }

  const std::string& directory_;
  std::vector<QueueNotice>& notices_;
  FileSystem& fs_;
  bool team_ = false;
};

}  // namespace

Status recover_journalled_posts(const std::string& queue_directory, PostJournal& journal,
                                std::vector<QueueNotice>* notices, FileSystem& fs) {
  std::vector<JournalRecord> records;
  Status status = journal.read_unchecked(&records);
  Recovery recovery(queue_directory, notices, fs);
  for (const JournalRecord& record : records) {
    if (status.ok()) status = recovery.recover(record);
  }
  // Until every record is back in the files, the next start must read
  // them again.
  return status.ok() && !records.empty() ? journal.checkpoint() : status;
}

}  // namespace vorn::queue
