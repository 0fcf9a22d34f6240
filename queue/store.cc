/*
 * Holds the queue logic that does not depend on where requests are kept: reading ids, walking a
 * listing, waiting on descriptors, planning a repost and judging dependencies. The QueueClient
 * methods here are built from its other calls, such as list, read_history and post. An id typed by
 * a user goes through resolve_request_id, which for a number or the word for the last request
 * searches the listing and then the history with one NumberFinder. Dependencies are written by
 * format_dependencies, read back by parse_dependencies and weighed by judge_conditions. Results
 * come back through out parameters, and no state is kept between calls.
 */
#include "queue/store.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <utility>

#include "lib/ascii.h"
#include "lib/text_format.h"

// Space and colon are not allowed, and the dependency text relies on that: it uses them as its
// separators.
bool is_request_id_text(std::string_view text) {
  const auto allowed = [](char c) { return is_letter_or_digit(c) || c == '-' || c == '_' || c == '.'; };
  return !text.empty() && text.size() <= kLongestRequestId && std::all_of(text.begin(), text.end(), allowed);
}

void visit_whole_listing(const QueueListing& listing, ListingVisitor& visitor) {
  const std::pair<ListingSection, const std::vector<ListedRequest>*> sections[] = {
      {ListingSection::kWaiting, &listing.waiting},
      {ListingSection::kInHand, &listing.in_hand},
      {ListingSection::kInterrupted, &listing.interrupted},
      {ListingSection::kSetAside, &listing.set_aside},
  };
  // A section with no entries is still started, with a count of 0, so a visitor sees all four
  // headings in this order.
  for (const auto& [section, entries] : sections) {
    visitor.start_section(section, entries->size());
    for (const ListedRequest& listed : *entries) visitor.visit(listed);
  }
}

// The listing is fetched whole before the first visit, so after a failure the visitor has been
// told nothing.
Status QueueClient::visit_listing(ListingVisitor& visitor) {
  QueueListing listing;
  Status status = list(&listing);
  if (status.ok()) visit_whole_listing(listing, visitor);
  return status;
}

// True means only that the wait ended without an error: by input, a timeout or a signal. *woken
// speaks for wake_fd alone, so the caller must look at the store and the stop signal itself.
bool wait_for_store(int store_fd, int wake_fd, const StopWatch& stop, bool* woken, const timespec* timeout) {
  // A negative descriptor is passed over by ppoll.
  pollfd watch[2] = {{store_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  *woken = false;
  // ppoll puts wait_mask in place only while it sleeps, in one step with the sleep, so a signal
  // blocked until then cannot slip in just before it. An interrupted wait is a normal return, with
  // *woken still false.
  if (ppoll(watch, 2, timeout, stop.wait_mask) < 0) return errno == EINTR;
  // A keyboard that hangs up stays "readable"; the server finds it closed.
  *woken = wake_fd >= 0 && (watch[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return true;
}

int64_t calendar_seconds_now() { return static_cast<int64_t>(std::time(nullptr)); }

// The result is either null, which ppoll takes as no time limit, or room itself, which must
// therefore outlive the wait.
const timespec* time_until(int64_t next_at, timespec* room) {
  // A time 200 seconds ahead gives a sleep of 60 and one already past gives 0, so a caller must
  // work out the time again after waking and not take the timeout as the moment reached.
  constexpr int64_t kLongestAtSleep = 60;
  if (next_at == 0) return nullptr;
  *room = timespec{static_cast<time_t>(std::clamp<int64_t>(next_at - calendar_seconds_now(), 0, kLongestAtSleep)), 0};
  return room;
}

QueueNotice hold_notice(bool held) {
  return {QueueNotice::Kind::kHoldChanged, "",
          held ? "The queue is held: no new job starts until it is released (vorn RELEASE)"
               : "The queue is released: jobs start again"};
}

// *told carries the last state announced from call to call, so repeated calls with the same state
// add one notice, not many.
void tell_hold_change(bool held, bool* told, std::vector<QueueNotice>* notices) {
  if (held == *told) return;
  *told = held;
  notices->push_back(hold_notice(held));
}

namespace {

// The element a history record describes; false with *reason when the
// record cannot give one (an element of another layout left no command).
bool request_from_record(const HistoryRecord& record, JobRequest* request, std::string* reason) {
  *request = JobRequest{};
  request->version = kJobRequestVersion;
  request->priority_class = record.priority_class;
  const struct {
    const std::string& text;
    char* field;
    std::size_t size;
  } fields[] = {
      {record.command, request->command, sizeof request->command},
      {record.directory, request->directory, sizeof request->directory},
      {record.log_file, request->log_file, sizeof request->log_file},
  };
  if (record.command.empty() || record.directory.empty() || record.log_file.empty()) {
    *reason = "the history holds no command line, directory or log for it";
    return false;
  }
  for (const auto& f : fields) {
    // A text as long as its field is refused too, since the last byte is needed for the
    // terminator. A zero byte inside would cut the text short for whoever reads the field as a C
    // string.
    if (f.text.size() >= f.size || f.text.find('\0') != std::string::npos) {
      *reason = "the history's record of it does not fit in a request";
      return false;
    }
    // copy writes no terminator; the byte after the text is the one JobRequest{} left there.
    f.text.copy(f.field, f.text.size());
  }
  return true;
}

// Clamping comes before the narrowing, which would otherwise turn 300 into 44 and -1 into 255.
uint8_t element_priority(int priority) { return static_cast<uint8_t>(std::clamp(priority, 0, 15)); }

}  // namespace

namespace {

// A finished request is rebuilt from its history record, while one kept aside in the queue still
// has its own request to copy. *request is fit to post only when the result is kReposted.
RepostResult repost_source(const RequestWhereabouts& where, JobRequest* request, uint8_t* priority,
                           std::string* reason) {
  if (where.found == RequestWhereabouts::Found::kNowhere) return RepostResult::kNotFound;
  if (where.found == RequestWhereabouts::Found::kEnded) {
    if (where.record.outcome == HistoryOutcome::kDiscarded) {
      *reason = "it was discarded";
      return RepostResult::kSpent;
    }
    if (where.record.outcome == HistoryOutcome::kInterrupted) {
      *reason = "it was interrupted, and what was kept aside of it has been posted again or discarded";
      return RepostResult::kSpent;
    }
    *priority = element_priority(where.record.priority);
    return request_from_record(where.record, request, reason) ? RepostResult::kReposted
                                                              : RepostResult::kUnreadable;
  }
  const RequestState state = where.listed.state;
  // Waiting, taken and running requests stop here: posting them again would make a second copy of
  // work still to be done.
  if (state != RequestState::kInterrupted && state != RequestState::kSetAside) return RepostResult::kNotEnded;
  if (!where.listed.readable) {
    *reason = where.listed.reason;
    return RepostResult::kUnreadable;
  }
  *request = where.listed.request;
  *priority = element_priority(where.listed.priority);
  return RepostResult::kReposted;
}

}  // namespace

// Looks up and decides but posts nothing. When the look-up itself fails, the result keeps its
// initial value, so a caller must test outcome.post.status before it.
RepostPlan plan_repost(QueueClient& client, const std::string& id) {
  RepostPlan plan;
  plan.outcome.post.status = client.find_request(id, &plan.where);
  if (plan.outcome.post.status.ok()) {
    plan.outcome.result = repost_source(plan.where, &plan.request, &plan.priority, &plan.outcome.reason);
  }
  return plan;
}

HistoryRecord removed_request_record(const ListedRequest& listed, HistoryOutcome outcome) {
  HistoryRecord record;
  record.id = listed.id;
  record.number = listed.number;
  record.poster = listed.poster;
  record.priority = listed.priority;
  // The id, number, poster and priority come from the listing and are kept for an unreadable
  // request too; only the request's own fields are left out.
  if (listed.readable) copy_request_fields(listed.request, &record);
  record.outcome = outcome;
  return record;
}

// Takes "42" and "007" (as 7), but neither 0 nor a number past 64 bits. Zero is refused because
// find_by_number reads it as a wish for the highest. *number is untouched on failure.
bool parse_short_id(std::string_view text, uint64_t* number) {
  uint64_t parsed = 0;
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc() || end != text.data() + text.size() || parsed == 0) return false;
  *number = parsed;
  return true;
}

namespace {

// The request of the highest short id a listing holds, or of one short id.
class NumberFinder : public ListingVisitor {
 public:
  explicit NumberFinder(uint64_t wanted) : wanted_(wanted) {}
  void start_section(ListingSection /*section*/, std::size_t /*count*/) override {}
  void visit(const ListedRequest& listed) override { consider(listed.number, listed.id); }
  void consider(uint64_t number, const std::string& id) {
    // With wanted_ 0, the numbers 3, 7, 5 leave 7, and an entry numbered 0 is passed over. With a
    // number wanted, a later match replaces an earlier one.
    if (wanted_ != 0 ? number == wanted_ : number > highest_) {
      highest_ = number;
      id_ = id;
    }
  }
  const std::string& id() const { return id_; }

 private:
  uint64_t wanted_;  // 0: the highest
  uint64_t highest_ = 0;
  std::string id_;
};

Status find_by_number(QueueClient& client, uint64_t wanted, std::string* id) {
  NumberFinder finder(wanted);
  // The listing is read before the history, so a request that ends between the two reads has
  // already been seen; the other order could miss it. An empty *id with an ok status means nothing
  // matched.
  Status status = client.visit_listing(finder);
  HistoryReading reading;
  if (status.ok()) status = client.read_history(SIZE_MAX, &reading);
  for (const HistoryRecord& record : reading.records) finder.consider(record.number, record.id);
  *id = status.ok() ? finder.id() : "";
  return status;
}

}  // namespace

Status QueueClient::find_short_id(uint64_t number, std::string* id) {
  return find_by_number(*this, number, id);
}

Status QueueClient::find_last_posted(std::string* id) { return find_by_number(*this, 0, id); }

// An ok status is not enough for success: *problem must be empty as well. Text that is neither the
// word nor a valid number, "0" included, is passed on as a full id without a check that it exists.
Status resolve_request_id(QueueClient& client, const std::string& text, std::string* id,
                          std::string* problem) {
  id->clear();
  problem->clear();
  uint64_t number = 0;
  Status status;
  if (names_equal_ignoring_case(text.c_str(), kLastRequestWord)) {
    status = client.find_last_posted(id);
    if (status.ok() && id->empty()) *problem = "you have posted no request to this queue that it still knows of";
  } else if (parse_short_id(text, &number)) {
    status = client.find_short_id(number, id);
    if (status.ok() && id->empty()) *problem = "no request " + text + " is in this queue or its history";
  } else {
    *id = text;
  }
  return status;
}

std::string dependency_names(const PostConditions& conditions, const char* separator) {
  std::string text;
  for (const Dependency& dependency : conditions.after) {
    if (!text.empty()) text += separator;
    text += dependency.number != 0 ? std::to_string(dependency.number) : escape_control_bytes(dependency.id);
  }
  return text;
}

std::string format_dependencies(const std::vector<Dependency>& after) {
  std::string text;
  for (const Dependency& dependency : after) {
    if (!text.empty()) text += ' ';
    text += dependency.id + ":" + std::to_string(dependency.number);
  }
  return text;
}

// Reads "a:7 b:0" as a with number 7 and b with number 0. After false, *after may hold the items
// before the bad one.
bool parse_dependencies(std::string_view text, std::vector<Dependency>* after) {
  after->clear();
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(' '), text.size());
    const std::string_view item = text.substr(0, end);
    const std::size_t colon = item.rfind(':');
    Dependency dependency;
    if (colon == std::string_view::npos) return false;
    dependency.id = std::string(item.substr(0, colon));
    const std::string_view number = item.substr(colon + 1);
    // "0" is let through by hand because parse_short_id refuses it; it marks a dependency whose
    // number is not known.
    if (!is_request_id_text(dependency.id) || (number != "0" && !parse_short_id(number, &dependency.number))) {
      return false;
    }
    after->push_back(std::move(dependency));
    // The last item has no space after it, so end + 1 can pass the end of the text and is held to
    // its size.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return true;
}

namespace {

// A request found nowhere counts as ended, and so does one interrupted or set aside, since neither
// runs again by itself. Otherwise its dependents would wait for good.
bool has_ended(const RequestWhereabouts& where) {
  if (where.found != RequestWhereabouts::Found::kInQueue) return true;
  const RequestState state = where.listed.state;
  return state != RequestState::kWaiting && state != RequestState::kTaken && state != RequestState::kRunning;
}

// The outcome is tested as well as the value, because value is an exit status only for kExited.
bool exited_zero(const RequestWhereabouts& where) {
  return where.found == RequestWhereabouts::Found::kEnded && where.record.outcome == HistoryOutcome::kExited &&
         where.record.value == 0;
}

}  // namespace

// where[i] must answer for conditions.after[i]. The loop goes on past a pending entry, so a
// failure further on wins: with after_ok, one still running followed by one that exited 3 gives
// kFailed at once. A request no longer known meets a plain condition but fails after_ok.
ConditionState judge_conditions(const PostConditions& conditions, const std::vector<RequestWhereabouts>& where,
                                Dependency* failed) {
  ConditionState state = ConditionState::kMet;
  for (std::size_t i = 0; i < conditions.after.size() && i < where.size(); ++i) {
    if (!has_ended(where[i])) {
      state = ConditionState::kPending;
    } else if (conditions.after_ok && !exited_zero(where[i])) {
      *failed = conditions.after[i];
      return ConditionState::kFailed;
    }
  }
  return state;
}

// Conditions are refused, not dropped, since a request posted without them could run too early.
PostOutcome QueueClient::post_when(const JobRequest& request, uint8_t priority, const PostConditions& conditions) {
  if (conditions.empty()) return post(request, priority);
  PostOutcome outcome;
  outcome.status = {kErrorInvalidParameter, "this store cannot keep a request's conditions"};
  return outcome;
}

std::string dependency_failed_text(const std::string& id, const Dependency& failed) {
  // Number 12 and id "a" read "12 (a)"; without a number the id stands alone.
  const std::string named = failed.number != 0 ? std::to_string(failed.number) + " (" + failed.id + ")" : failed.id;
  return "Did not run " + id + ": " + named + ", which it waited for (AFTEROK), did not exit 0";
}
