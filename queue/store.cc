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
