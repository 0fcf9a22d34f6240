/*
 * Holds the parts of a queue client that do not depend on the store, built on the virtual calls
 * each store supplies. A repost is planned in two steps: the request is located, then its element
 * is rebuilt from the kept-aside copy or the history's record, and nothing is posted here. Short
 * ids and `last` are resolved by one search that passes the listing and then the history through a
 * ShortIdFinder. The remaining defaults serve stores that do not override them.
 */
#include "queue/queue_client.h"

#include <algorithm>
#include <cstdint>

#include "lib/ascii.h"

namespace vorn::queue {

using lib::names_equal_ignoring_case;

Status QueueClient::visit_listing(ListingVisitor& visitor) {
  QueueListing listing;
  Status status = list(&listing);
  if (status.ok()) visit_whole_listing(listing, visitor);
  return status;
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
    // A text as long as its field is refused too, since the last byte must stay for the
    // terminator: a field of 256 bytes takes at most 255. An embedded NUL would cut the text short
    // when read back.
    if (f.text.size() >= f.size || f.text.find('\0') != std::string::npos) {
      *reason = "the history's record of it does not fit in a request";
      return false;
    }
    // copy() writes no terminator; the zeroed request above supplies it. When a later field is
    // refused, the earlier ones are already filled, so *request counts only on true.
    f.text.copy(f.field, f.text.size());
  }
  return true;
}

// Clamped before the cast, which would otherwise wrap: 256 would become 0, where this gives 15.
uint8_t element_priority(int priority) { return static_cast<uint8_t>(std::clamp(priority, 0, 15)); }

// kReposted here means only that the element may be posted; *request and *priority are to be used
// for that result alone.
RepostResult repost_source(const RequestWhereabouts& where, JobRequest* request, uint8_t* priority,
                           std::string* reason) {
  if (where.found == RequestWhereabouts::Found::kNowhere) return RepostResult::kNotFound;
  if (where.found == RequestWhereabouts::Found::kEnded) {
    if (where.record.outcome == HistoryOutcome::kDiscarded) {
      *reason = "it was discarded";
      return RepostResult::kSpent;
    }
    // A request still kept aside is found as in the queue, even with a record, so an interrupted
    // one found as ended has no copy left to post.
    if (where.record.outcome == HistoryOutcome::kInterrupted) {
      *reason = "it was interrupted, and what was kept aside of it has been posted again or discarded";
      return RepostResult::kSpent;
    }
    *priority = element_priority(where.record.priority);
    return request_from_record(where.record, request, reason) ? RepostResult::kReposted
                                                              : RepostResult::kUnreadable;
  }
  if (!is_kept_aside(where)) return RepostResult::kNotEnded;
  if (!where.listed.readable) {
    *reason = where.listed.reason;
    return RepostResult::kUnreadable;
  }
  *request = where.listed.request;
  *priority = element_priority(where.listed.priority);
  return RepostResult::kReposted;
}

}  // namespace

RepostPlan plan_repost(QueueClient& client, const std::string& id) {
  RequestWhereabouts where;
  const Status found = client.find_request(id, &where);
  if (found.ok()) return plan_repost_at(where);
  RepostPlan plan;
  // The result stays at its default, kFailed.
  plan.outcome.post.status = found;
  return plan;
}

RepostPlan plan_repost_at(const RequestWhereabouts& where) {
  RepostPlan plan;
  plan.where = where;
  plan.outcome.result = repost_source(plan.where, &plan.request, &plan.priority, &plan.outcome.reason);
  return plan;
}

HistoryRecord removed_request_record(const ListedRequest& listed, HistoryOutcome outcome) {
  HistoryRecord record;
  record.id = listed.id;
  record.number = listed.number;
  record.poster = listed.poster;
  record.priority = listed.priority;
  if (listed.readable) copy_request_fields(listed.request, &record);
  record.outcome = outcome;
  return record;
}

void ShortIdFinder::consider(uint64_t number, const std::string& id) {
  // The strict comparison keeps the first of equal numbers, and passes over a number of 0, as
  // highest_ starts there.
  if (wanted_ != 0 ? number == wanted_ : number > highest_) {
    highest_ = number;
    id_ = id;
  }
}

void ShortIdFinder::consider_records(const std::vector<HistoryRecord>& records) {
  for (const HistoryRecord& record : records) consider(record.number, record.id);
}

namespace {

Status find_by_number(QueueClient& client, uint64_t wanted, std::string* id) {
  ShortIdFinder finder(wanted);
  // The listing is read before the history, so a request that ends between the two reads is still
  // met in one of them.
  Status status = client.visit_listing(finder);
  HistoryReading reading;
  if (status.ok()) status = client.read_history(SIZE_MAX, &reading);
  finder.consider_records(reading.records);
  *id = status.ok() ? finder.id() : "";
  return status;
}

}  // namespace

// The finder takes 0 as "the highest", so number must not be 0 here.
Status QueueClient::find_short_id(uint64_t number, std::string* id) {
  return find_by_number(*this, number, id);
}

Status QueueClient::find_last_posted(std::string* id) { return find_by_number(*this, 0, id); }

namespace {

bool names_last(const std::string& text) { return names_equal_ignoring_case(text.c_str(), kLastRequestWord); }

}  // namespace

IdResult resolve_request_id(QueueClient& client, const std::string& text, std::string* id, Status* status) {
  id->clear();
  uint64_t number = 0;
  *status = {};
  if (names_last(text)) {
    *status = client.find_last_posted(id);
  } else if (parse_short_id(text, &number)) {
    *status = client.find_short_id(number, id);
  } else {
    *id = text;
  }
  // Tested before the empty id, because a failed search empties the id as well and would pass for
  // an unknown request.
  if (!status->ok()) return IdResult::kFailed;
  return id->empty() ? IdResult::kUnknown : IdResult::kResolved;
}

std::string unknown_id_text(const std::string& text) {
  if (names_last(text)) return "you have posted no request to this queue that it still knows of";
  return "no request " + text + " is in this queue or its history";
}

PostOutcome QueueClient::post_when(const JobRequest& request, uint8_t priority, const PostConditions& conditions) {
  if (conditions.empty()) return post(request, priority);
  PostOutcome outcome;
  // The result stays kNotPosted, so a refused request is known not to be in the queue.
  outcome.status = {kErrorInvalidParameter, "this store cannot keep a request's conditions"};
  return outcome;
}

}  // namespace vorn::queue
