#include "queue/spool/spool_listing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "queue/spool/files.h"
#include "queue/spool/history_file.h"
#include "queue/spool/team_spool.h"
#include "queue/spool/listing_reader.h"
#include "queue/spool/request_notes.h"
#include "queue/spool/server_file.h"
#include "queue/spool/spool.h"

namespace vorn::queue {

namespace {

constexpr char kTakenReason[] = "taken, about to start";
constexpr char kRunningReason[] = "running";
constexpr char kUnreadableWaiting[] = "will be set aside: ";

// The first line of a small text file, "" when it cannot be read.
std::string first_line_of(FileSystem& fs, const std::string& path) {
  int fd = -1;
  if (fs.open(path, O_RDONLY, 0, &fd) != 0) return "";
  char text[512];
  std::size_t got = 0;
  if (fs.read(fd, text, sizeof text - 1, &got) != 0) got = 0;
  fs.close(fd);
  std::string line(text, got);
  return line.substr(0, line.find_first_of(std::string_view("\n\0", 2)));
}

RequestState state_of(SpoolArea area) {
  switch (area) {
    case SpoolArea::kTaken:
      return RequestState::kTaken;
    case SpoolArea::kStarted:
      return RequestState::kRunning;
    case SpoolArea::kInterrupted:
      return RequestState::kInterrupted;
    case SpoolArea::kRejected:
      return RequestState::kSetAside;
    case SpoolArea::kTemporary:
    case SpoolArea::kWaiting:
    case SpoolArea::kJobs:
    case SpoolArea::kOutput:
    case SpoolArea::kEndRequests:
    case SpoolArea::kNotes:
    case SpoolArea::kNumbers:
    case SpoolArea::kOperatorAsks:
    case SpoolArea::kAnswers:
      break;
  }
  return RequestState::kWaiting;
}

ListedRequest listed_from_name(FileSystem& fs, const std::string& queue_directory, const std::string& name,
                               SpoolArea area) {
  ListedRequest listed;
  listed.id = request_id_of(name);
  listed.state = state_of(area);
  const std::string place = join_path(area_path(queue_directory, area), name);
  const bool aside = area == SpoolArea::kInterrupted || area == SpoolArea::kRejected;
  listed.poster = poster_of_element(aside ? join_path(place, "element") : place, fs);
  RequestNotes notes = read_request_notes(queue_directory, listed.id, fs);
  listed.number = notes.number;
  listed.conditions = std::move(notes.conditions);
  ElementName parsed;
  if (parse_element_name(name, &parsed)) {
    listed.priority = parsed.priority;
    listed.posted_seconds = static_cast<int64_t>(parsed.posted_nanoseconds / 1000000000u);
  }
  return listed;
}

// Why a waiting element cannot be read, as a listing tells it. On a team's
// spool (whose waiting area is sticky) another member's element is theirs
// alone to read; anything else unreadable will be set aside.
std::string unreadable_waiting_reason(FileSystem& fs, const std::string& queue_directory,
                                      const ListedRequest& listed) {
  struct stat area{};
  if (geteuid() != 0 && listed.poster != user_name(geteuid()) &&
      fs.lstat(area_path(queue_directory, SpoolArea::kWaiting), &area) == 0 && (area.st_mode & S_ISVTX) != 0) {
    return "posted by " + listed.poster + ", who alone (and an operator) may see its command";
  }
  return kUnreadableWaiting + listed.reason;
}

// The request of a bare element, with `why` as its reason when it has no
// other (null: none).
ListedRequest read_listed(FileSystem& fs, const std::string& queue_directory, SpoolArea area,
                          const std::string& name, const char* why) {
  ListedRequest listed = listed_from_name(fs, queue_directory, name, area);
  listed.readable = read_element(queue_directory, area, name, &listed.request, &listed.reason, fs);
  if (area == SpoolArea::kWaiting) {
    if (!listed.readable) listed.reason = unreadable_waiting_reason(fs, queue_directory, listed);
  } else if (why != nullptr) {
    listed.reason = why;
  }
  return listed;
}

// Each request of an area that holds bare elements, in delivery order.
void visit_area(FileSystem& fs, const std::string& queue_directory, SpoolArea area,
                const NameList& names, const char* why, ListingVisitor& visitor) {
  ListingReader reader(names.size(), [&](std::size_t index) {
    return read_listed(fs, queue_directory, area, std::string(names[index]), why);
  });
  ListedRequest listed;
  while (reader.next(&listed)) visitor.visit(listed);
}

// The request kept aside as <area>/<name>/; false when it has no element
// (being set aside right now, or being discarded).
bool read_aside(FileSystem& fs, const std::string& queue_directory, SpoolArea area,
                const std::string& name, ListedRequest* listed) {
  const std::string directory = join_path(area_path(queue_directory, area), name);
  const std::string element = join_path(directory, "element");
  struct stat info{};
  if (fs.lstat(element, &info) != 0) return false;
  *listed = listed_from_name(fs, queue_directory, name, area);
  std::string unreadable;
  listed->readable = read_element_at(element, &listed->request, &unreadable, fs);
  listed->reason = first_line_of(fs, join_path(directory, "reason"));
  if (listed->reason.empty()) listed->reason = "no reason recorded";
  return true;
}

// A section of requests kept aside, a directory each with the element and
// the reason it is there; nothing of it when its names cannot be read.
Status visit_aside_section(FileSystem& fs, const std::string& queue_directory, SpoolArea area,
                           ListingSection section, ListingVisitor& visitor) {
  NameList names;
  Status status = sorted_names(fs, area_path(queue_directory, area), &names);
  if (!status.ok()) return status;
  visitor.start_section(section, names.size());
  for (const std::string_view name : names) {
    ListedRequest listed;
    if (read_aside(fs, queue_directory, area, std::string(name), &listed)) visitor.visit(listed);
  }
  return {};
}

// Collects what it is handed into a QueueListing.
class CollectingVisitor : public ListingVisitor {
 public:
  explicit CollectingVisitor(QueueListing* listing) : listing_(listing) {}
  void start_section(ListingSection section, std::size_t count) override {
    switch (section) {
      case ListingSection::kWaiting:
        entries_ = &listing_->waiting;
        break;
      case ListingSection::kInHand:
        entries_ = &listing_->in_hand;
        break;
      case ListingSection::kInterrupted:
        entries_ = &listing_->interrupted;
        break;
      case ListingSection::kSetAside:
        entries_ = &listing_->set_aside;
        break;
    }
    entries_->reserve(count);
  }
  void visit(const ListedRequest& listed) override { entries_->push_back(listed); }

 private:
  QueueListing* listing_;
  std::vector<ListedRequest>* entries_ = nullptr;
};

bool exists_without_following(FileSystem& fs, const std::string& path) {
  struct stat info{};
  return fs.lstat(path, &info) == 0;
}

// Where a request that does not wait is: the first area past the waiting
// one that holds one of its names, or the waiting area when none does.
SpoolArea area_not_waiting(FileSystem& fs, const std::string& queue_directory,
                           const std::vector<std::string>& names) {
  for (SpoolArea area : {SpoolArea::kTaken, SpoolArea::kStarted, SpoolArea::kInterrupted, SpoolArea::kRejected}) {
    for (const std::string& name : names) {
      if (exists_without_following(fs, join_path(area_path(queue_directory, area), name))) return area;
    }
  }
  return SpoolArea::kWaiting;
}

// The request in an area an element moves through by rename (waiting,
// taken, started) under one of its names, with the time it entered it: a
// rename sets the element's change time. *name is the name it has there.
bool find_in_area(FileSystem& fs, const std::string& queue_directory, SpoolArea area,
                  const std::vector<std::string>& names, RequestWhereabouts* where, std::string* name) {
  for (const std::string& candidate : names) {
    struct stat info{};
    if (fs.lstat(join_path(area_path(queue_directory, area), candidate), &info) != 0) continue;
    // Another member's file under a name of this request's is not it.
    if (!element_name_fault(queue_directory, area, candidate, fs).empty()) continue;
    where->found = RequestWhereabouts::Found::kInQueue;
    where->listed = listed_from_name(fs, queue_directory, candidate, area);
    where->listed.readable = read_element(queue_directory, area, candidate, &where->listed.request,
                                          &where->listed.reason, fs);
    where->since = info.st_ctime;
    *name = candidate;
    return true;
  }
  return false;
}

// Names sort in delivery order: the place is one more than the names
// before the element's.
Status find_place_in_line(FileSystem& fs, const std::string& queue_directory, const std::string& name,
                          RequestWhereabouts* where) {
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  where->place = 1;
  where->waiting = 0;
  const int error_number = fs.read_directory(waiting, [where, &name](const char* other) {
    ++where->waiting;
    if (std::string_view(other) < name) ++where->place;
  });
  if (error_number != 0) return status_from_errno("cannot read", waiting, error_number);
  return {};
}

// One look through the areas in the order a request moves through them;
// a waiting one's place in line is counted when place is true.
Status find_in_areas(FileSystem& fs, const std::string& queue_directory, const std::string& id, bool place,
                     RequestWhereabouts* where) {
  *where = RequestWhereabouts{};
  const std::vector<std::string> names = names_for_request(id);
  std::string name;
  if (find_in_area(fs, queue_directory, SpoolArea::kWaiting, names, where, &name)) {
    if (!where->listed.readable) where->listed.reason = unreadable_waiting_reason(fs, queue_directory, where->listed);
    where->since = -1;
    return place ? find_place_in_line(fs, queue_directory, name, where) : Status{};
  }
  for (SpoolArea area : {SpoolArea::kTaken, SpoolArea::kStarted}) {
    if (find_in_area(fs, queue_directory, area, names, where, &name)) {
      where->listed.reason = area == SpoolArea::kTaken ? kTakenReason : kRunningReason;
      where->server = read_server_file(queue_directory, fs);
      return {};
    }
  }
  for (SpoolArea area : {SpoolArea::kInterrupted, SpoolArea::kRejected}) {
    for (const std::string& candidate : names) {
      if (read_aside(fs, queue_directory, area, candidate, &where->listed)) {
        where->found = RequestWhereabouts::Found::kInQueue;
        return {};
      }
    }
  }
  return {};
}

// The areas, then the history, which holds a finished request's record
// before its element goes.
Status find_once(FileSystem& fs, const std::string& queue_directory, const std::string& id,
                 RequestWhereabouts* where) {
  Status status = find_in_areas(fs, queue_directory, id, true, where);
  if (!status.ok() || where->found != RequestWhereabouts::Found::kNowhere) return status;
  HistoryReading reading;
  status = read_history(queue_directory, SIZE_MAX, &reading, fs);
  for (auto record = reading.records.rbegin(); record != reading.records.rend(); ++record) {
    if (record->id == id) {
      where->found = RequestWhereabouts::Found::kEnded;
      where->record = std::move(*record);
      break;
    }
  }
  return status;
}

}  // namespace

Status visit_queue(const std::string& queue_directory, ListingVisitor& visitor, FileSystem& fs) {
  NameList names;
  Status status = sorted_names(fs, area_path(queue_directory, SpoolArea::kWaiting), &names);
  if (!status.ok()) return status;
  visitor.start_section(ListingSection::kWaiting, names.size());
  visit_area(fs, queue_directory, SpoolArea::kWaiting, names, nullptr, visitor);
  // Both read before either is listed, so that the section's count covers both.
  NameList started;
  status = sorted_names(fs, area_path(queue_directory, SpoolArea::kTaken), &names);
  if (status.ok()) status = sorted_names(fs, area_path(queue_directory, SpoolArea::kStarted), &started);
  if (!status.ok()) return status;
  visitor.start_section(ListingSection::kInHand, names.size() + started.size());
  visit_area(fs, queue_directory, SpoolArea::kTaken, names, kTakenReason, visitor);
  visit_area(fs, queue_directory, SpoolArea::kStarted, started, kRunningReason, visitor);
  status = visit_aside_section(fs, queue_directory, SpoolArea::kInterrupted, ListingSection::kInterrupted,
                               visitor);
  if (!status.ok()) return status;
  return visit_aside_section(fs, queue_directory, SpoolArea::kRejected, ListingSection::kSetAside, visitor);
}

Status list_queue(const std::string& queue_directory, QueueListing* listing, FileSystem& fs) {
  *listing = QueueListing{};
  CollectingVisitor collector(listing);
  Status status = visit_queue(queue_directory, collector, fs);
  if (status.ok()) status = queue_is_held(queue_directory, &listing->held, fs);
  return status;
}

Status count_waiting(const std::string& queue_directory, std::size_t* count, FileSystem& fs) {
  *count = 0;
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  const int error_number = fs.read_directory(waiting, [count](const char*) { ++*count; });
  if (error_number != 0) return status_from_errno("cannot read", waiting, error_number);
  return {};
}

namespace {

// A request cancelled while it moves on (taken, finished, put back in line
// by a closing server) is looked for again from the waiting area, this
// many times at most.
constexpr int kCancelLooks = 3;

// Removes the request from the waiting area; false when it does not wait
// there, else true with *result kCancelled or kFailed. *removed is what
// the element held, read before it went.
bool remove_waiting(FileSystem& fs, const std::string& queue_directory,
                    const std::vector<std::string>& names, Status* status, CancelResult* result,
                    ListedRequest* removed) {
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  for (const std::string& name : names) {
    *removed = listed_from_name(fs, queue_directory, name, SpoolArea::kWaiting);
    removed->readable = read_element(queue_directory, SpoolArea::kWaiting, name, &removed->request,
                                     &removed->reason, fs);
    const int error_number = fs.unlink(join_path(waiting, name));
    if (error_number == ENOENT) continue;
    if (error_number != 0) {
      *status = status_from_errno("cannot remove", join_path(waiting, name), error_number);
      *result = CancelResult::kFailed;
      return true;
    }
    // It is gone either way; a failed flush only means a restart could
    // bring it back, which the caller is told through status.
    *status = sync_directory(fs, waiting);
    if (!status->ok()) status->message = "the removal may not survive a restart: " + status->message;
    *result = CancelResult::kCancelled;
    return true;
  }
  return false;
}

// Records a request a poster removed, so that a wait for it learns how it
// ended. A failure is told through status (after any earlier one) and
// loses only the record.
void record_removal(FileSystem& fs, const std::string& queue_directory, const ListedRequest& removed,
                    HistoryOutcome outcome, Status* status) {
  const Status recorded = append_history(queue_directory, removed_request_record(removed, outcome), fs);
  if (!recorded.ok() && status->ok()) {
    *status = {recorded.result, "the history does not record it: " + recorded.message};
  }
}

// Whether the history's newest record of the request says it was cancelled
// (false with *status when the history cannot be read).
bool ended_as_cancelled(FileSystem& fs, const std::string& queue_directory, const std::string& id,
                        Status* status) {
  RequestWhereabouts where;
  *status = find_request(queue_directory, id, &where, fs);
  return where.found == RequestWhereabouts::Found::kEnded && where.record.outcome == HistoryOutcome::kCancelled;
}

// Of a request in no area: whether the history holds how it ended. One
// whose history cannot be read is no unknown id: that is a failure.
CancelResult finished_or_not_found(FileSystem& fs, const std::string& queue_directory,
                                   const std::string& id, Status* status) {
  RequestWhereabouts where;
  *status = find_request(queue_directory, id, &where, fs);
  if (!status->ok()) return CancelResult::kFailed;
  return where.found == RequestWhereabouts::Found::kEnded ? CancelResult::kFinished : CancelResult::kNotFound;
}

}  // namespace

CancelResult cancel_request(const std::string& queue_directory, const std::string& id,
                            Status* status, FileSystem& fs, bool through_server) {
  *status = {};
  const std::vector<std::string> names = names_for_request(id);
  const auto waits = [&] {
    return through_server && std::any_of(names.begin(), names.end(), [&](const std::string& name) {
             return exists_without_following(fs, join_path(area_path(queue_directory, SpoolArea::kWaiting), name));
           });
  };
  for (int look = 0; look < kCancelLooks; ++look) {
    CancelResult result = CancelResult::kFailed;
    ListedRequest removed;
    if (!through_server && remove_waiting(fs, queue_directory, names, status, &result, &removed)) {
      if (result == CancelResult::kCancelled) {
        record_removal(fs, queue_directory, removed, HistoryOutcome::kCancelled, status);
        forget_request_notes(queue_directory, removed.id, fs);
      }
      return result;
    }
    const SpoolArea area = area_not_waiting(fs, queue_directory, names);
    if (area == SpoolArea::kInterrupted || area == SpoolArea::kRejected) return CancelResult::kAside;
    if (area == SpoolArea::kWaiting && !waits()) break;
    // A server holds it. Asked for after the server freed it, the end
    // would be asked of nothing: so it is looked for once more, and the
    // request taken back if it is gone.
    *status = ask_for_end(queue_directory, id, fs);
    if (!status->ok()) return CancelResult::kFailed;
    const SpoolArea now = area_not_waiting(fs, queue_directory, names);
    if (now == SpoolArea::kTaken || now == SpoolArea::kStarted || waits()) return CancelResult::kInHand;
    // Gone already: the server may have acted on this very ask between the
    // two looks, and then the history says it was cancelled.
    if (ended_as_cancelled(fs, queue_directory, id, status)) return CancelResult::kInHand;
    if (!status->ok()) return CancelResult::kFailed;
    forget_end_request(queue_directory, id, fs);
  }
  return finished_or_not_found(fs, queue_directory, id, status);
}

// Where a request that could not be moved is.
MoveResult unmoved_result(FileSystem& fs, const std::string& queue_directory, const std::string& id) {
  switch (area_not_waiting(fs, queue_directory, names_for_request(id))) {
    case SpoolArea::kTaken:
      return MoveResult::kTaken;
    case SpoolArea::kStarted:
      return MoveResult::kRunning;
    case SpoolArea::kInterrupted:
    case SpoolArea::kRejected:
      return MoveResult::kAside;
    default:
      return MoveResult::kNotFound;
  }
}

MoveResult move_request(const std::string& queue_directory, const std::string& id, uint8_t priority,
                        Status* status, FileSystem& fs) {
  *status = {};
  ElementName moved;
  if (!parse_element_name(id, &moved) || moved.posted_priority >= 0) {
    return unmoved_result(fs, queue_directory, id);
  }
  moved.posted_priority = moved.priority;
  moved.priority = priority;
  const std::string target = format_element_name(moved);
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  for (const std::string& name : element_names_for_id(id)) {
    if (name == target) {
      if (exists_without_following(fs, join_path(waiting, name))) return MoveResult::kMoved;
      continue;
    }
    // The server's take and this rename are each atomic: one of them wins.
    const int error_number = rename_without_replacing(fs, join_path(waiting, name), join_path(waiting, target));
    if (error_number == ENOENT) continue;
    if (error_number != 0) {
      *status = status_from_errno("cannot move", join_path(waiting, name), error_number);
      return MoveResult::kFailed;
    }
    *status = sync_directory(fs, waiting);
    return MoveResult::kMoved;
  }
  return unmoved_result(fs, queue_directory, id);
}

Status find_request(const std::string& queue_directory, const std::string& id,
                    RequestWhereabouts* where, FileSystem& fs) {
  *where = RequestWhereabouts{};
  if (!is_request_id_text(id)) return {};
  Status status = find_once(fs, queue_directory, id, where);
  // A server putting a taken request back in line moves it against the
  // order of the look, which can miss it once.
  if (status.ok() && where->found == RequestWhereabouts::Found::kNowhere) {
    status = find_once(fs, queue_directory, id, where);
  }
  return status;
}

namespace {

// Removes what is left of a directory a request was kept aside in once its
// element is out: the server's notes of the request. A directory that
// keeps them is no longer listed, having no element.
Status remove_aside_notes(FileSystem& fs, const std::string& area, const std::string& name) {
  const std::string directory = join_path(area, name);
  for (const char* note : {"reason", "recorded"}) fs.unlink(join_path(directory, note));
  fs.remove_directory(directory);
  return sync_directory(fs, area);
}

// Whether the request's newest record so far says it has ended for good:
// one recorded as interrupted may still be kept aside, which counts as in
// the queue.
bool ended_for_good(bool found, const HistoryRecord& record) {
  return found && record.outcome != HistoryOutcome::kInterrupted;
}

}  // namespace

Status find_request_end(const std::string& queue_directory, const std::string& id, HistoryLook* look,
                        RequestWhereabouts* where, FileSystem& fs) {
  *where = RequestWhereabouts{};
  if (!is_request_id_text(id)) return {};
  if (look->id != id) {
    *look = HistoryLook{};
    look->id = id;
  }
  // Its record comes before its element leaves its area: the end is told
  // as soon as it is recorded.
  Status status = find_in_history(queue_directory, id, &look->cursor, &look->record, &look->found, fs);
  if (status.ok() && !ended_for_good(look->found, look->record)) {
    status = find_in_areas(fs, queue_directory, id, false, where);
    // Gone between the two looks: its record is there now.
    if (status.ok() && where->found == RequestWhereabouts::Found::kNowhere) {
      status = find_in_history(queue_directory, id, &look->cursor, &look->record, &look->found, fs);
    }
  }
  if (status.ok() && look->found && where->found == RequestWhereabouts::Found::kNowhere) {
    where->found = RequestWhereabouts::Found::kEnded;
    where->record = look->record;
  }
  return status;
}

namespace {

// Removes the directory a request was kept aside in, its element first:
// of two removals of one request, only one removes the element. An element
// that is a directory (one set aside as such) goes only when empty.
// *taken_out is false when another removal won.
Status remove_aside_directory(FileSystem& fs, const std::string& area, const std::string& name,
                              bool* taken_out) {
  const std::string element = join_path(join_path(area, name), "element");
  int error_number = fs.unlink(element);
  if (error_number == EISDIR) error_number = fs.remove_directory(element);
  *taken_out = error_number == 0;
  if (error_number == ENOENT) return {};
  if (error_number != 0) return status_from_errno("cannot remove", element, error_number);
  return remove_aside_notes(fs, area, name);
}

constexpr char kClaimedMeanwhile[] = "another client has reposted or discarded it meanwhile";

// Where a repost's claim took a kept-aside element: out of <area>/<name>/
// into the temporary area, so that no other repost or discard finds it.
struct AsideClaim {
  std::string area;
  std::string name;
  std::string claimed;  // "" until claimed
  std::string element() const { return join_path(join_path(area, name), "element"); }
};

// Claims the element kept aside under one of id's names: a rename, which
// of two reposts (or a repost and a discard's unlink) exactly one wins.
Status claim_aside(FileSystem& fs, const std::string& queue_directory, const std::string& id,
                   AsideClaim* claim) {
  for (SpoolArea area : {SpoolArea::kInterrupted, SpoolArea::kRejected}) {
    for (const std::string& name : names_for_request(id)) {
      *claim = {area_path(queue_directory, area), name, ""};
      const std::string claimed = join_path(area_path(queue_directory, SpoolArea::kTemporary), temporary_name());
      const int error_number = fs.rename(claim->element(), claimed);
      if (error_number == ENOENT) continue;
      if (error_number != 0) return status_from_errno("cannot take out", claim->element(), error_number);
      claim->claimed = claimed;
      return {};
    }
  }
  return {kErrorFileNotFound, kClaimedMeanwhile};
}

// What becomes of a claimed element once the post is known: back in place
// when nothing was posted, else gone with its notes. Returns "" or a warning.
std::string settle_claim(FileSystem& fs, const AsideClaim& claim, PostResult posted) {
  if (claim.claimed.empty()) return "";
  if (posted == PostResult::kNotPosted) {
    const int error_number = fs.rename(claim.claimed, claim.element());
    if (error_number == 0) return "";
    return "it is kept aside no more (" + claim.claimed + " holds it): " + std::strerror(error_number);
  }
  fs.unlink(claim.claimed);
  const Status removed = remove_aside_notes(fs, claim.area, claim.name);
  return removed.ok() ? "" : "its notes are still kept aside: " + removed.message;
}

// The request kept aside under one of the names of `id`, taken out of the
// kept-aside areas; *removed is what it held. kNotAside when none is.
DiscardResult take_out_aside(FileSystem& fs, const std::string& queue_directory, const std::string& id,
                             ListedRequest* removed, Status* status) {
  *status = {};
  for (SpoolArea area : {SpoolArea::kInterrupted, SpoolArea::kRejected}) {
    for (const std::string& name : names_for_request(id)) {
      if (!read_aside(fs, queue_directory, area, name, removed)) continue;
      bool taken_out = false;
      *status = remove_aside_directory(fs, area_path(queue_directory, area), name, &taken_out);
      if (taken_out) return DiscardResult::kDiscarded;
      if (!status->ok()) return DiscardResult::kFailed;
    }
  }
  return DiscardResult::kNotAside;
}

}  // namespace

DiscardResult discard_request(const std::string& queue_directory, const std::string& id, Status* status,
                              FileSystem& fs) {
  ListedRequest removed;
  const DiscardResult result = take_out_aside(fs, queue_directory, id, &removed, status);
  if (result == DiscardResult::kDiscarded) {
    record_removal(fs, queue_directory, removed, HistoryOutcome::kDiscarded, status);
    forget_request_notes(queue_directory, removed.id, fs);
  }
  return result;
}

void repost_kept_aside(const std::string& queue_directory, const std::string& id, const JobRequest& request,
                       uint8_t priority, RepostOutcome* outcome, FileSystem& fs) {
  AsideClaim claim;
  outcome->post = post_request_claiming(
      queue_directory, request, priority, [&] { return claim_aside(fs, queue_directory, id, &claim); }, fs);
  outcome->reason = settle_claim(fs, claim, outcome->post.result);
  if (outcome->post.result != PostResult::kNotPosted) {
    forget_request_notes(queue_directory, id, fs);
    return;
  }
  const bool lost = claim.claimed.empty() && outcome->post.status.message == kClaimedMeanwhile;
  outcome->result = lost ? RepostResult::kSpent : RepostResult::kFailed;
  if (lost) outcome->reason = kClaimedMeanwhile;
}

}  // namespace vorn::queue
