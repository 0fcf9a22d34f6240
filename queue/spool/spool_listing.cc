/*
 * Walks a queue directory area by area and hands its requests to a visitor in four sections:
 * waiting, in hand, interrupted, set aside. visit_queue drives the walk; bare elements pass
 * through a ListingReader, kept-aside ones through read_aside. list_queue runs the same walk with
 * a visitor that gathers the requests into a QueueListing, while count_waiting reads names alone.
 * A section is started before its requests are visited, and an area whose names cannot be read
 * ends the walk with that status.
 */
#include "queue/spool/spool_listing.h"

#include <vector>

#include "queue/spool/element_file.h"
#include "queue/spool/files.h"
#include "queue/spool/listed_element.h"
#include "queue/spool/listing_reader.h"
#include "queue/spool/spool_hold.h"
#include "queue/spool/spool_layout.h"

namespace vorn::queue {

namespace {

// The request of a bare element, with `why` as its reason when it has no
// other (null: none).
ListedRequest read_listed(FileSystem& fs, const std::string& queue_directory, SpoolArea area,
                          const std::string& name, const char* why) {
  ListedRequest listed = read_listed_element(fs, queue_directory, area, name);
  // For a waiting element why is ignored: a readable one keeps what read_listed_element gave, an
  // unreadable one gets a reason worked out for it.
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
  // The reader calls back by index, and the callback borrows names and why by reference, so both
  // must outlive the reader.
  ListingReader reader(names.size(), [&](std::size_t index) {
    return read_listed(fs, queue_directory, area, std::string(names[index]), why);
  });
  // One object is reused for the whole area, so a visitor must copy what it wants to keep, as
  // CollectingVisitor does.
  ListedRequest listed;
  while (reader.next(&listed)) visitor.visit(listed);
}

// A section of requests kept aside, a directory each with the element and
// the reason it is there; nothing of it when its names cannot be read.
Status visit_aside_section(FileSystem& fs, const std::string& queue_directory, SpoolArea area,
                           ListingSection section, ListingVisitor& visitor) {
  NameList names;
  Status status = sorted_names(fs, area_path(queue_directory, area), &names);
  if (!status.ok()) return status;
  // The count is an upper bound: with three names of which one fails in read_aside, the section is
  // announced as 3 but visit is called twice.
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
    // Points entries_ at the section's vector, which visit then appends to; a visit before the
    // first start_section would find it null.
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
  // Two taken and one started give a count of 3. The taken ones are all visited first, so delivery
  // order holds within each area, not across the section.
  visitor.start_section(ListingSection::kInHand, names.size() + started.size());
  visit_area(fs, queue_directory, SpoolArea::kTaken, names, kTakenReason, visitor);
  visit_area(fs, queue_directory, SpoolArea::kStarted, started, kRunningReason, visitor);
  status = visit_aside_section(fs, queue_directory, SpoolArea::kInterrupted, ListingSection::kInterrupted,
                               visitor);
  if (!status.ok()) return status;
  return visit_aside_section(fs, queue_directory, SpoolArea::kSetAside, ListingSection::kSetAside, visitor);
}

Status list_queue(const std::string& queue_directory, QueueListing* listing, FileSystem& fs) {
  *listing = QueueListing{};
  CollectingVisitor collector(listing);
  Status status = visit_queue(queue_directory, collector, fs);
  // Asked only after a complete walk; when the walk fails, the listing keeps the sections gathered
  // so far and its held stays as reset above.
  if (status.ok()) status = queue_is_held(queue_directory, &listing->held, fs);
  return status;
}

Status count_waiting(const std::string& queue_directory, std::size_t* count, FileSystem& fs) {
  *count = 0;
  const std::string waiting = area_path(queue_directory, SpoolArea::kWaiting);
  // Counts as the directory is read, with no sorting and no element opened; after a failure *count
  // holds the names seen before it.
  const int error_number = fs.read_directory(waiting, [count](const char*) { ++*count; });
  if (error_number != 0) return status_from_errno("cannot read", waiting, error_number);
  return {};
}

}  // namespace vorn::queue
