// The server's console front: coloured lines, banners, help, and the two
// failure helpers every part of the server uses.
#ifndef VORN_SERVER_PRESENTATION_H_
#define VORN_SERVER_PRESENTATION_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/text_format.h"
#include "queue/status.h"
#include "server/server_state.h"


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

// Sets the class the server and its next jobs run at; a refusal is written to
// standard output ("DosSetPriority error: return code = N") and the server
// goes on at the class it had.
ApiResult set_priority_class(ServerState& server, int32_t code);

// Does nothing for 0; otherwise shows the queue's pending notices (what
// failed, in words), writes "<name> error. Error code: N" and throws
// ServerExit with kExitFailure.
void check_api_result(ServerState& server, const char* name, ApiResult result);

// Shows what the queue did on its own since last asked (elements set aside,
// requests put back or found interrupted) as red lines, and logs each; a
// hold or release of the queue in the banner's colours.
void show_queue_notices(ServerState& server);

// A text longer than one bar cut into bars' pieces of at most 79 columns,
// at a blank where the bar has one (the blank itself is dropped), else at the
// bar's end, never inside a character.
std::vector<std::string_view> bar_pieces(std::string_view text);

#endif  // VORN_SERVER_PRESENTATION_H_
