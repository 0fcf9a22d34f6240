// What LIST and HISTORY print: tables for people, or one JSON object per
// line for scripts. Every text from a request is shown printable, and no
// column is ever cut.
#ifndef VORN_CLIENT_TABLES_H_
#define VORN_CLIENT_TABLES_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "queue/history.h"
#include "queue/store.h"

// Whether a server serves the queue, then each part of the listing that
// holds a request, under its title and column heads.
void show_listing_table(std::ostream& out, int32_t queue, bool served, const QueueListing& listing);

// Every request of the listing: waiting, taken, interrupted, set aside.
void show_listing_json(std::ostream& out, const QueueListing& listing);

// The records in the order given (newest last), under a line that counts them.
void show_history_table(std::ostream& out, int32_t queue, const std::vector<HistoryRecord>& records);

// How the request ended, as the RESULT column shows it: "exit 3",
// "signal 15", "interrupted", "cancelled", ...
std::string history_result(const HistoryRecord& record);

void show_history_json(std::ostream& out, const std::vector<HistoryRecord>& records);

#endif  // VORN_CLIENT_TABLES_H_
