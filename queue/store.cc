#include "queue/store.h"

#include <algorithm>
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
