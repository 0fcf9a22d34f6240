/*
 * Keeps a ring of fixed-size, checksummed records in one file, so that a batch of posts becomes
 * durable by a write in place. Opening makes the file if there is none, reads its header and scans
 * the ring for the highest number; appending numbers on from there, and the number alone decides a
 * record's slot. The slot count, the checkpoint and the next number are shared state: the records
 * between the last two must not be overwritten, so an append that would reach them checkpoints
 * first. Nothing here takes a lock, so calls on one journal must not overlap.
 */
#include "queue/spool/post_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "queue/spool/files.h"

namespace vorn::queue {

namespace {

// The header, at the start of the first slot: magic, slot count,
// checkpoint, and the checksum of what comes before it. Far below one
// sector, so that its O_DSYNC write is never torn.
constexpr char kMagic[16] = {'v', 'o', 'r', 'n', 'd', ' ', 'j', 'o', 'u', 'r', 'n', 'a', 'l', ' ', '1', '\n'};
constexpr std::size_t kHeaderSlotsAt = 16;
constexpr std::size_t kHeaderCheckpointAt = 24;
constexpr std::size_t kHeaderChecksumAt = 32;
constexpr std::size_t kHeaderBytes = 36;

// A record's slot: its number, short id, poster, the name's length (its
// top bit set for a record written as started) and bytes, the element, and
// at the slot's end the checksum of all before it.
constexpr std::size_t kNumberAt = 8;
constexpr std::size_t kPosterAt = 16;
constexpr std::size_t kNameLengthAt = 20;
constexpr std::size_t kNameAt = 24;
constexpr std::size_t kNameBytes = 64;
constexpr std::size_t kElementAt = kNameAt + kNameBytes;
constexpr std::size_t kChecksumAt = PostJournal::kSlotBytes - 4;
// A length of at most 64 leaves the top bit free: a started record with a 5-byte name stores
// 0x80000005.
constexpr uint32_t kStartedBit = 1u << 31;
// The element starts at byte 88 and the checksum at 1020, so a JobRequest may grow to 932 bytes
// before the slot size must change.
static_assert(kElementAt + sizeof(JobRequest) <= kChecksumAt);

template <typename T>
void put(std::string* bytes, std::size_t at, T value) {
  // Copied in the host's own byte order, so the file is read back only by a machine of the same
  // order. The caller keeps at + sizeof value within bytes.
  std::memcpy(bytes->data() + at, &value, sizeof value);
}

template <typename T>
T get(std::string_view bytes, std::size_t at) {
  T value{};
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

std::array<uint32_t, 256> crc32c_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte;
    // One step for each bit, lowest first, with the polynomial in reflected form: byte 0x80 shifts
    // down to 1 in seven steps, and the eighth makes its entry 0x82F63B78.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0x82F63B78u : 0);
    table[byte] = crc;
  }
  return table;
}

std::string encode_record(const JournalRecord& record) {
  // The zero fill gives the unused bytes of the name and the tail a fixed value, since the
  // checksum covers them too.
  std::string bytes(PostJournal::kSlotBytes, '\0');
  put<uint64_t>(&bytes, 0, record.sequence);
  put<uint64_t>(&bytes, kNumberAt, record.number);
  put<uint32_t>(&bytes, kPosterAt, record.poster);
  const std::size_t length = std::min(record.name.size(), kNameBytes);
  put<uint32_t>(&bytes, kNameLengthAt, static_cast<uint32_t>(length) | (record.started ? kStartedBit : 0));
  std::memcpy(bytes.data() + kNameAt, record.name.data(), length);
  std::memcpy(bytes.data() + kElementAt, &record.element, sizeof record.element);
  put<uint32_t>(&bytes, kChecksumAt, crc32c(std::string_view(bytes).substr(0, kChecksumAt)));
  return bytes;
}

// False for a slot never written, torn, or of no record.
bool decode_record(std::string_view bytes, JournalRecord* record) {
  // Checked before any field is used. On false the record may be partly filled, so callers must
  // discard it.
  if (get<uint32_t>(bytes, kChecksumAt) != crc32c(bytes.substr(0, kChecksumAt))) return false;
  const uint32_t length = get<uint32_t>(bytes, kNameLengthAt) & ~kStartedBit;
  record->started = (get<uint32_t>(bytes, kNameLengthAt) & kStartedBit) != 0;
  record->sequence = get<uint64_t>(bytes, 0);
  if (record->sequence == 0 || length == 0 || length > kNameBytes) return false;
  record->number = get<uint64_t>(bytes, kNumberAt);
  record->poster = get<uint32_t>(bytes, kPosterAt);
  record->name.assign(bytes.data() + kNameAt, length);
  std::memcpy(&record->element, bytes.data() + kElementAt, sizeof record->element);
  return true;
}

std::string header_bytes(uint64_t slots, uint64_t checkpoint) {
  std::string header(kHeaderBytes, '\0');
  std::memcpy(header.data(), kMagic, sizeof kMagic);
  put<uint64_t>(&header, kHeaderSlotsAt, slots);
  put<uint64_t>(&header, kHeaderCheckpointAt, checkpoint);
  put<uint32_t>(&header, kHeaderChecksumAt, crc32c(std::string_view(header).substr(0, kHeaderChecksumAt)));
  return header;
}

}  // namespace

uint32_t crc32c(std::string_view bytes) {
  static const std::array<uint32_t, 256> table = crc32c_table();
  // Starting from all ones makes leading zeros count: from 0, a slot of nothing but zeros would
  // have checksum 0 and match itself.
  uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) crc = (crc >> 8) ^ table[(crc ^ static_cast<unsigned char>(c)) & 0xFF];
  return crc ^ 0xFFFFFFFFu;
}

Status write_journalled_element(FileSystem& fs, const std::string& path, const JobRequest& element, uid_t owner,
                                bool for_team, bool flush) {
  int fd = -1;
  // With O_EXCL a file already at path fails the open, and that return comes before the unlink
  // below, so the existing file is left alone.
  int error_number = fs.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, &fd);
  if (error_number != 0) return status_from_errno("cannot create", path, error_number);
  error_number = fs.write(fd, &element, sizeof element);
  // The owner is set before the flush, so that the flush covers it as well; a group of -1 leaves
  // the group as it is.
  if (error_number == 0 && for_team && fchown(fd, owner, static_cast<gid_t>(-1)) != 0) error_number = errno;
  if (error_number == 0 && flush) error_number = fs.fsync(fd);
  const int close_error = fs.close(fd);
  if (error_number == 0) error_number = close_error;
  if (error_number == 0) return {};
  fs.unlink(path);
  return status_from_errno("cannot write", path, error_number);
}

off_t PostJournal::slot_offset(uint64_t sequence) const {
  // Slot 0 is the header, so records start one slot in. With 4096 slots, record 1 lies at byte
  // 1024, record 4096 in the last slot, and record 4097 at byte 1024 again.
  return static_cast<off_t>((1 + (sequence - 1) % slots_) * kSlotBytes);
}

// Every slot is written now, so that an append writes in place and its
// O_DSYNC flush carries no allocation. Made under another name and renamed,
// so that a crash meanwhile leaves no journal rather than a short one.
Status PostJournal::make(const std::string& path, std::size_t slots) {
  const std::string making = path + ".new";
  std::string bytes = header_bytes(slots, 0);
  bytes.resize((slots + 1) * kSlotBytes, '\0');
  Status status = write_file(fs_, making, bytes.data(), bytes.size(), true);
  if (!status.ok()) return status;
  if (const int error_number = fs_.rename(making, path); error_number != 0) {
    fs_.unlink(making);
    return status_from_errno("cannot create", path, error_number);
  }
  const std::size_t slash = path.rfind('/');
  // The new name is durable only once its directory is flushed; a path without a slash lies in the
  // current directory.
  return sync_directory(fs_, slash == std::string::npos ? "." : path.substr(0, slash));
}

Status PostJournal::read_header() {
  std::string header(kHeaderBytes, '\0');
  std::size_t got = 0;
  struct stat info{};
  int error_number = fs_.fstat(fd_, &info);
  if (error_number == 0) error_number = fs_.pread(fd_, header.data(), header.size(), 0, &got);
  if (error_number != 0) return status_from_errno("cannot read", path_, error_number);
  const uint64_t file_slots = static_cast<uint64_t>(info.st_size) / kSlotBytes;
  // The slot count must be below the file's own, as the header takes one slot: a file of 4097
  // slots holds at most 4096 records.
  const bool sound = got == kHeaderBytes && std::memcmp(header.data(), kMagic, sizeof kMagic) == 0 &&
                     get<uint32_t>(header, kHeaderChecksumAt) ==
                         crc32c(std::string_view(header).substr(0, kHeaderChecksumAt)) &&
                     get<uint64_t>(header, kHeaderSlotsAt) < file_slots;
  // Without a sound header the ring's size comes from the file's length, as slot_offset needs it
  // to tell which slot a record belongs in.
  slots_ = sound ? get<uint64_t>(header, kHeaderSlotsAt) : (file_slots > 0 ? file_slots - 1 : 0);
  checkpoint_ = sound ? get<uint64_t>(header, kHeaderCheckpointAt) : 0;
  if (slots_ < 2) return {kErrorReadFault, path_ + " is too short to be a journal of posts"};
  return {};
}

Status PostJournal::open(const std::string& queue_directory, std::size_t slots) {
  close();
  path_ = join_path(queue_directory, kFileName);
  int error_number = fs_.open(path_, O_RDWR | O_DSYNC | O_NOFOLLOW, 0, &fd_);
  if (error_number == ENOENT) {
    if (Status made = make(path_, slots); !made.ok()) return made;
    error_number = fs_.open(path_, O_RDWR | O_DSYNC | O_NOFOLLOW, 0, &fd_);
  }
  if (error_number != 0) return status_from_errno("cannot open", path_, error_number);
  Status status = read_header();
  std::vector<JournalRecord> records;
  if (status.ok()) status = read_unchecked(&records);
  if (!status.ok()) {
    close();
    return status;
  }
  // Numbering goes on after whichever is higher: checkpoint 40 with records 41 to 43 gives 44, and
  // with no records 41. This relies on read_unchecked sorting its records.
  next_ = std::max(checkpoint_, records.empty() ? 0 : records.back().sequence) + 1;
  return {};
}

void PostJournal::close() {
  if (fd_ >= 0) fs_.close(fd_);
  // Makes a second close, such as the destructor's after an explicit one, do nothing.
  fd_ = -1;
}

Status PostJournal::read_unchecked(std::vector<JournalRecord>* records) {
  records->clear();
  std::string bytes(slots_ * kSlotBytes, '\0');
  std::size_t done = 0;
  // A read may return less than asked, so it is repeated until the ring is full or the file ends;
  // only whole slots are decoded below.
  while (done < bytes.size()) {
    std::size_t got = 0;
    const int error_number =
        fs_.pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(kSlotBytes + done), &got);
    if (error_number != 0) return status_from_errno("cannot read", path_, error_number);
    if (got == 0) break;
    done += got;
  }
  for (std::size_t at = 0; at + kSlotBytes <= done; at += kSlotBytes) {
    JournalRecord record;
    // A record in a slot not its own is no record this journal wrote.
    if (decode_record(std::string_view(bytes).substr(at, kSlotBytes), &record) &&
        record.sequence > checkpoint_ && slot_offset(record.sequence) == static_cast<off_t>(kSlotBytes + at)) {
      records->push_back(std::move(record));
    }
  }
  // Slot order is not number order once the ring wraps: with 8 slots, records 7 to 10 are met as
  // 9, 10, 7, 8.
  std::sort(records->begin(), records->end(),
            [](const JournalRecord& a, const JournalRecord& b) { return a.sequence < b.sequence; });
  return {};
}

Status PostJournal::write_slots(const std::string& bytes, uint64_t first) {
  const uint64_t count = bytes.size() / kSlotBytes;
  // Counts the slots left up to the ring's end. With 8 slots, a batch of 4 from record 7 writes 2
  // there, and the other 2 from record 9's slot, the first of the ring. The batch must not exceed
  // the ring, or it would overwrite itself.
  const uint64_t before_end = std::min<uint64_t>(count, slots_ - (first - 1) % slots_);
  int error_number = fs_.pwrite(fd_, bytes.data(), before_end * kSlotBytes, slot_offset(first));
  if (error_number == 0 && before_end < count) {
    error_number = fs_.pwrite(fd_, bytes.data() + before_end * kSlotBytes, (count - before_end) * kSlotBytes,
                              slot_offset(first + before_end));
  }
  return error_number == 0 ? Status{} : status_from_errno("cannot write", path_, error_number);
}

Status PostJournal::append(std::vector<JournalRecord>* records) {
  // With 8 slots, checkpoint 5 and next number 11, five records are unchecked: 3 more fit, 4 do
  // not. If the checkpoint fails, nothing is numbered or written.
  if (!has_room(records->size())) {
    if (Status status = checkpoint(); !status.ok()) return status;
  }
  std::string bytes;
  bytes.reserve(records->size() * kSlotBytes);
  uint64_t sequence = next_;
  for (JournalRecord& record : *records) {
    record.sequence = sequence++;
    bytes += encode_record(record);
  }
  Status status = write_slots(bytes, next_);
  // Numbers are never given twice, also those of a batch that failed: a
  // part of it may be on disk.
  next_ = sequence;
  return status;
}

Status PostJournal::write_header(uint64_t checkpoint) {
  const std::string header = header_bytes(slots_, checkpoint);
  if (const int error_number = fs_.pwrite(fd_, header.data(), header.size(), 0); error_number != 0) {
    return status_from_errno("cannot write", path_, error_number);
  }
  // Raised only after the write succeeds, so that after a failure has_room still counts the old
  // records as needed.
  checkpoint_ = checkpoint;
  return {};
}

Status PostJournal::checkpoint() {
  // Numbers of a failed append are included, as next_ has already passed them. serve_batch relies
  // on this when it falls back to a checkpoint to keep such a batch through its files.
  const uint64_t last = next_ - 1;
  // The flush must come before the header: in the other order, a crash between them could leave
  // records marked as kept whose element files never reached the disk.
  if (syncfs(fd_) != 0) return status_from_errno("cannot flush the file system of", path_, errno);
  return write_header(last);
}

}  // namespace vorn::queue
