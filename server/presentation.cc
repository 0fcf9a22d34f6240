/*
 * Turns the server's messages into console output. Banners and notices all end in show_line, which
 * brings a text to exactly one bar; show_bars first has bar_pieces split a longer one.
 * show_queue_notices takes the queue's notices, shows and logs each, and tells its caller whether
 * the status banner is now out of date. Help and version texts go to the console as they stand.
 */
#include "server/presentation.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "lib/log.h"
#include "server/platform/codepage865.h"

namespace vorn::server {

using lib::append_log_line;
using lib::format_text;
using queue::QueueNotice;

namespace {

// bar_pieces and show_line share this width, so a piece is not cut a second time when it is shown.
constexpr std::size_t kLineColumns = 79;
// One less than kLineColumns: the blank between title and notice in show_banner's format is the
// 79th column.
constexpr int kBannerWidth = 78;
constexpr const char* kTitle = "Harrowvane  Ver. 1.10";
constexpr const char* kMakersNotice = "(C) 1993 Harrowvane Software";

constexpr const char* kHelpText =
    "Syntax: \n\r\n\rVORND [CLS] [CKB] [QUEUE=queue#] [PRTYC=prty class] [LOG=logfile] \n\r\n\r"
    "CLS   clears the screen after each job\n\r\n\r"
    "CKB   clears the keyboard buffer before each job\n\r\n\r"
    "QUEUE sets the number of the queue. Value: 1-255. Default: 1\n\r"
    "      Allows several queues to run at the same time\n\r\n\r"
    "PRTYC sets the default priority class [1-4]. Default=2 (Normal priority)\n\r"
    "      Don't use this parameter if you don't know what priority class is!\n\r\n\r"
    "LOG   I guess you understand what this does? \x01\n\r\n\r"
    "Note: All parameters are optional.\n\r\n\r";

constexpr const char* kVersionText = "\n\rVersion 1.10 Compiled Oct 14 1993 00:04:51\n\r";

// The index is the class code, so the order must stay. The bound in priority_class_name follows
// the table's length.
constexpr const char* kClassNames[] = {"DEFAULT", "IDLE", "REGULAR", "TIME CRITICAL", "SERVER"};

// The title at the left, the maker's notice flush right: 79 columns in all.
void show_banner(ServerState& server, const std::string& title) {
  // The 21 characters of kTitle leave a width of 57, and 21 + 1 + 57 = 79. The width only pads:
  // with a title of more than 50 characters the 28 of the notice no longer fit, and show_line cuts
  // its end.
  const int notice_width = kBannerWidth - static_cast<int>(title.size());
  show_line(server, kAttrBanner, format_text("%s %*s", title.c_str(), notice_width, kMakersNotice));
}

// A hold, a release, a connection found again or an operator's ask done is
// news, not a fault.
uint8_t notice_attribute(QueueNotice::Kind kind) {
  // Without a default label, a compiler that checks enum switches can point out a kind added
  // later; until it is listed it shows as an error.
  switch (kind) {
    case QueueNotice::Kind::kHoldChanged:
    case QueueNotice::Kind::kConnected:
    case QueueNotice::Kind::kAsked:
      return kAttrBanner;
    case QueueNotice::Kind::kSetAside:
    case QueueNotice::Kind::kSkipped:
    case QueueNotice::Kind::kRequeued:
    case QueueNotice::Kind::kInterrupted:
    case QueueNotice::Kind::kRemoved:
    case QueueNotice::Kind::kTakenBack:
    case QueueNotice::Kind::kFailure:
      break;
  }
  return kAttrError;
}

}  // namespace

std::vector<std::string_view> bar_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t fits = shown_prefix_length(text, kLineColumns);
    // An empty text stops here at once and still gives one empty piece, so show_bars shows a blank
    // bar for it.
    if (fits == text.size()) break;
    // A blank just past the last column that fits breaks there as well.
    const std::size_t blank = text.rfind(' ', fits);
    // With 100 one-column characters and the last usable blank at index 70, the piece is the first
    // 70 and 29 remain. A blank at index 0 would give an empty piece, so the text is then cut at
    // the full width instead.
    if (blank == std::string_view::npos || blank == 0) {
      pieces.push_back(text.substr(0, fits));
      text.remove_prefix(fits);
    } else {
      pieces.push_back(text.substr(0, blank));
      text.remove_prefix(blank + 1);
    }
  }
  // The pieces are views into the caller's text, which must outlive them.
  pieces.push_back(text);
  return pieces;
}

void show_line(ServerState& server, uint8_t attribute, std::string_view text) {
  std::string bar(text.substr(0, shown_prefix_length(text, kLineColumns)));
  // Padding counts columns, not bytes, since a UTF-8 character may take several bytes. The cut
  // above must come first: the subtraction is unsigned and would wrap for a wider bar.
  bar.append(kLineColumns - shown_columns(bar), ' ');
  ConsoleService& console = server.platform.console;
  console.start_fresh_line();
  console.set_attribute(attribute);
  console.write_shown(bar);
  console.set_attribute(kAttrNormal);
  console.write("\n\r");
}

void show_bars(ServerState& server, uint8_t attribute, std::string_view text) {
  for (std::string_view piece : bar_pieces(text)) show_line(server, attribute, piece);
}

void show_title_banner(ServerState& server) { show_banner(server, kTitle); }

void show_status_banner(ServerState& server) {
  // The precision in %1.1s keeps one letter of the class name: queue 1 with class 2, while held,
  // reads "Harrowvane #1 R  Ver. 1.10  HELD".
  show_banner(server, format_text("Harrowvane #%u %1.1s  Ver. 1.10%s",
                                  static_cast<unsigned>(server.settings.queue_number),
                                  priority_class_name(server.settings.default_class),
                                  server.platform.queue.is_held() ? "  HELD" : ""));
}

const char* priority_class_name(int32_t code) {
  if (code < 0 || code >= static_cast<int32_t>(std::size(kClassNames))) return "???";
  return kClassNames[code];
}

void show_help(ServerState& server) { server.platform.console.write(kHelpText); }

void show_version(ServerState& server) { server.platform.console.write(kVersionText); }

bool show_queue_notices(ServerState& server) {
  bool hold_changed = false;
  for (const QueueNotice& notice : server.platform.queue.take_notices()) {
    // A notice can name long paths; the reason is never cut off the screen.
    show_bars(server, notice_attribute(notice.kind), notice.text);
    // The text goes in as an argument, not as the format, so a percent sign in a path is logged as
    // it is.
    append_log_line(server.settings.log_name, "%s", notice.text.c_str());
    hold_changed = hold_changed || notice.kind == QueueNotice::Kind::kHoldChanged;
  }
  return hold_changed;
}

}  // namespace vorn::server
