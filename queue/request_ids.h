// The texts that name a request: its long id, its short id, `last`.
#ifndef VORN_QUEUE_REQUEST_IDS_H_
#define VORN_QUEUE_REQUEST_IDS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn::queue {

// Every backend's request ids keep to this: 1 to kLongestRequestId letters,
// digits, '-', '_' and '.'. So a client can refuse a text that no store could
// hold as an id before it asks one.
inline constexpr std::size_t kLongestRequestId = 64;
bool is_request_id_text(std::string_view text);

// Each request also has a short id: a number counted per queue from 1,
// never given twice in that queue. A client takes one, or the word `last`,
// wherever it takes an id, and resolves it to the long id first
// (resolve_request_id, queue_client.h).

// True with *number set when text is all decimal digits of a number from 1.
bool parse_short_id(std::string_view text, uint64_t* number);
// The word that names the newest request this user posted to the queue.
inline constexpr char kLastRequestWord[] = "last";

}  // namespace vorn::queue

#endif  // VORN_QUEUE_REQUEST_IDS_H_
