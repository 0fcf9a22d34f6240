// What LIST and HISTORY print: tables for people, or one JSON object per
// line for scripts. Every text from a request is shown printable, and no
// column is ever cut.
#ifndef VORN_CLIENT_TABLES_H_
#define VORN_CLIENT_TABLES_H_

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "lib/date_format.h"
#include "queue/history.h"
#include "queue/request_listing.h"

namespace vorn::client {

// How wide a table's poster and directory columns are: each as its widest
// entry, at least its heading.
struct ColumnWidths {
  std::size_t user = 0;
  std::size_t directory = 0;
};

// Prints a listing as the store hands it over (QueueClient::visit_listing):
// whether a server serves the queue and whether it is held, then each part
// that holds a request, under its title and column heads. Memory stays
// bounded at any depth: a part's rows are kept back only until the first
// kAlignedRows of it are in,
// so the poster and directory columns are as wide as the widest of those
// (of all of them, in any part shorter than that).
class ListingTable : public queue::ListingVisitor {
 public:
  static constexpr std::size_t kAlignedRows = 1000;
  ListingTable(std::ostream& out, int32_t queue, bool served, bool held)
      : out_(out), queue_(queue), served_(served), held_(held) {}
  void start_section(queue::ListingSection section, std::size_t count) override;
  void visit(const queue::ListedRequest& listed) override;
  // Prints the rows still kept back; once, after the listing.
  void finish();

 private:
  void show_pending_rows();
  std::ostream& out_;
  int32_t queue_;
  bool served_;
  bool held_;
  bool banner_shown_ = false;
  const char* title_ = nullptr;
  std::size_t count_ = 0;
  ColumnWidths widths_;
  bool heads_shown_ = false;
  std::vector<queue::ListedRequest> pending_;
  lib::LocalSecondsFormat times_;
};

// Every request of the listing as it is handed over, one JSON object a line:
// waiting, taken, interrupted, set aside; held: whether the queue is.
class ListingJson : public queue::ListingVisitor {
 public:
  ListingJson(std::ostream& out, bool held) : out_(out), held_(held) {}
  void start_section(queue::ListingSection, std::size_t) override {}
  void visit(const queue::ListedRequest& listed) override;

 private:
  std::ostream& out_;
  bool held_;
};

// The records in the order given (newest last), under a line that counts them.
void show_history_table(std::ostream& out, int32_t queue, const std::vector<queue::HistoryRecord>& records);

// How the request ended, as the RESULT column shows it: "exit 3",
// "signal 15", "interrupted", "cancelled", ...
std::string history_result(const queue::HistoryRecord& record);

// How vorn names a request to people: "42 (ff-...-4711)", its short id and
// its long id, or the long id alone for one without a short id (0).
std::string request_label(uint64_t number, const std::string& id);

// "waiting for 41, 42" (AFTER=), "... to exit 0" (AFTEROK=); "" for none.
std::string conditions_text(const queue::PostConditions& conditions);

void show_history_json(std::ostream& out, const std::vector<queue::HistoryRecord>& records);

}  // namespace vorn::client

#endif  // VORN_CLIENT_TABLES_H_
