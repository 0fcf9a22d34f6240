// vorn's machine-readable output: one JSON object per line and request, so
// that scripts never parse the tables meant for people. The field names are
// documented in vorn(1) and never change meaning.
#ifndef VORN_CLIENT_JSON_H_
#define VORN_CLIENT_JSON_H_

#include <string>
#include <string_view>

#include "queue/history.h"
#include "queue/request_listing.h"

namespace vorn::client {

// The bytes as a JSON string, quotes included. Well-formed UTF-8 stands as
// it is; '"', '\\', control bytes and DEL are escaped; each byte that is not
// part of well-formed UTF-8 becomes \u0080..\u00ff (the byte's value), so
// such an escape always stands for one raw byte and no input is refused.
std::string json_string(std::string_view text);

// "waiting", "taken", "running", "interrupted" or "rejected" (set aside).
const char* request_state_name(queue::RequestState state);

// One object, no line end:
// {"id","number","state","priority","class","posted","command","directory","log",
//  "reason","after","after_ok","at","queue_held"}
// after is the requests it waits for (AFTER=, AFTEROK=), comma-separated
// short ids (long ones where a request has none), null for none; after_ok
// whether each must exit 0; at the calendar time (seconds since the epoch)
// it waits for (AT=), null for none.
// Unknown numbers and the texts of an unreadable element are null;
// queue_held (true or false) says whether the request's queue is held.
std::string json_listed_request(const queue::ListedRequest& listed, bool queue_held);

// One object, no line end:
// {"id","number","priority","class","command","directory","log","started",
//  "duration","outcome","exit_status","signal"}
// number is the request's short id, null for one posted by an earlier release.
std::string json_history_record(const queue::HistoryRecord& record);

// STATUS=id's state: request_state_name's, or "ended" for a request
// found in the history.
const char* whereabouts_state_name(const queue::RequestWhereabouts& where);

// STATUS=id JSON: one object, no line end:
// {"id","number","state","place","waiting","since","host","pid","served","held","reason",
//  "outcome","exit_status","signal","started","duration","priority","class",
//  "command","directory","log","after","after_ok","at"}
// Every field is always there; one that does not apply to the state (or is
// unknown) is null. served and held are true or false.
std::string json_request_status(const queue::RequestWhereabouts& where, bool served, bool held);

}  // namespace vorn::client

#endif  // VORN_CLIENT_JSON_H_
