// The server's console front: coloured lines, banners, help and version,
// and the queue's notices as the operator sees them.
#ifndef VORN_SERVER_PRESENTATION_H_
#define VORN_SERVER_PRESENTATION_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/text_format.h"
#include "queue/status.h"
#include "server/server_state.h"


namespace vorn::server {

// Shows text as a full-width bar on a line of its own: padded with blanks or
// cut to 79 columns in the attribute, then the normal attribute and "\n\r".
// The text is shown as text from outside is (ConsoleService::write_shown):
// its UTF-8 as itself, its control bytes as visible glyphs.
void show_line(ServerState& server, uint8_t attribute, std::string_view text);

// Shows text on as many bars as it needs (bar_pieces).
void show_bars(ServerState& server, uint8_t attribute, std::string_view text);

void show_title_banner(ServerState& server);
// The banner with the queue number and the default class's first letter,
// and "HELD" after it while the queue is held.
void show_status_banner(ServerState& server);

// "DEFAULT", "IDLE", "REGULAR", "TIME CRITICAL", "SERVER" for 0..4, else "???".
const char* priority_class_name(int32_t code);

void show_help(ServerState& server);
void show_version(ServerState& server);

// Shows what the queue did on its own since last asked (elements set aside,
// requests put back or found interrupted, failures) as red lines, and logs
// each; a hold or release of the queue, and a store reached again, in the
// banner's colours. True when a hold or release was among them.
bool show_queue_notices(ServerState& server);

// A text longer than one bar cut into bars' pieces of at most 79 columns,
// at a blank where the bar has one (the blank itself is dropped), else at the
// bar's end, never inside a character.
std::vector<std::string_view> bar_pieces(std::string_view text);

}  // namespace vorn::server

#endif  // VORN_SERVER_PRESENTATION_H_
