#include "queue/store.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "lib/ascii.h"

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
  for (const auto& [section, entries] : sections) {
    visitor.start_section(section, entries->size());
    for (const ListedRequest& listed : *entries) visitor.visit(listed);
  }
}

Status QueueClient::visit_listing(ListingVisitor& visitor) {
  QueueListing listing;
  Status status = list(&listing);
  if (status.ok()) visit_whole_listing(listing, visitor);
  return status;
}

bool wait_for_store(int store_fd, int wake_fd, const StopWatch& stop, bool* woken, const timespec* timeout) {
  // A negative descriptor is passed over by ppoll.
  pollfd watch[2] = {{store_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  *woken = false;
  if (ppoll(watch, 2, timeout, stop.wait_mask) < 0) return errno == EINTR;
  // A keyboard that hangs up stays "readable"; the server finds it closed.
  *woken = wake_fd >= 0 && (watch[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return true;
}

QueueNotice hold_notice(bool held) {
  return {QueueNotice::Kind::kHoldChanged, "",
          held ? "The queue is held: no new job starts until it is released (vorn RELEASE)"
               : "The queue is released: jobs start again"};
}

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
    if (f.text.size() >= f.size || f.text.find('\0') != std::string::npos) {
      *reason = "the history's record of it does not fit in a request";
      return false;
    }
    f.text.copy(f.field, f.text.size());
  }
  return true;
}

uint8_t element_priority(int priority) { return static_cast<uint8_t>(std::clamp(priority, 0, 15)); }

}  // namespace

namespace {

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
  record.priority = listed.priority;
  if (listed.readable) copy_request_fields(listed.request, &record);
  record.outcome = outcome;
  return record;
}
