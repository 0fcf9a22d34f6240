/*
 * Walks a listing section by section for a visitor, and judges from where its dependencies are
 * whether a request may be taken. For each dependency the judging asks first whether it has ended,
 * then, with after_ok, whether it exited 0.
 */
#include "queue/request_listing.h"

#include <utility>

namespace vorn::queue {

void visit_whole_listing(const QueueListing& listing, ListingVisitor& visitor) {
  // The pairs point into the listing, so no list is copied; their order is the order the visitor
  // meets.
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

bool is_kept_aside(const RequestWhereabouts& where) {
  const RequestState state = where.listed.state;
  return where.found == RequestWhereabouts::Found::kInQueue &&
         (state == RequestState::kInterrupted || state == RequestState::kSetAside);
}

namespace {

// A request kept aside counts as ended: it does not run unless posted again.
bool has_ended(const RequestWhereabouts& where) {
  // A request found nowhere counts as ended too: it meets a plain `after` but fails after_ok.
  return where.found != RequestWhereabouts::Found::kInQueue || is_kept_aside(where);
}

bool exited_zero(const RequestWhereabouts& where) {
  return where.found == RequestWhereabouts::Found::kEnded && where.record.outcome == HistoryOutcome::kExited &&
         where.record.value == 0;
}

}  // namespace

ConditionState judge_conditions(const PostConditions& conditions, const std::vector<RequestWhereabouts>& where,
                                Dependency* failed) {
  ConditionState state = ConditionState::kMet;
  // A pending dependency does not end the loop, since a later one may already have failed: with
  // after_ok, one running and one that exited 1 give kFailed, not kPending.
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

}  // namespace vorn::queue
