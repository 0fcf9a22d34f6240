#include "server/platform/console_linux.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/ascii.h"
#include "lib/file_io.h"
#include "server/platform/key_sequences.h"

namespace vorn::server {

using lib::to_lower;
using lib::write_all;

namespace {

constexpr int kEscape = 0x1B;
// A lone Esc and the start of a key's sequence look alike; a terminal sends
// the whole sequence at once, a person does not type that fast.
constexpr int kSequenceWaitMs = 40;
constexpr int kWaitForever = -1;
constexpr std::size_t kLongestSequenceKept = 16;
constexpr int kScanCtrl2 = 3;  // what a PC gives for Ctrl+@, the NUL byte

constexpr const char* kResetColours = "\x1b[0m";
// Shift-in with the ASCII set in G0, the cursor shown, lines wrapped.
constexpr const char* kResetAfterJob = "\x0f\x1b(B\x1b[?25h\x1b[?7h";
constexpr std::size_t kLongestScreenSwitch = 8;  // "\x1b[?1049h"

constexpr const char* kClearScreen = "\x1b[H\x1b[2J";

bool is_utf8_locale(const char* name) {
  std::string lower;
  for (const char* p = name; *p != '\0'; ++p) lower += to_lower(*p);
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

bool is_set(const char* value) { return value != nullptr && value[0] != '\0'; }

// Swaps the red and blue bits: the PC has blue=1, ANSI has red=1.
int ansi_colour(int pc_colour) {
  return ((pc_colour & 1) << 2) | (pc_colour & 2) | ((pc_colour & 4) >> 2);
}

// A console that cannot be written to has nowhere to report it.
void write_bytes(int fd, std::string_view bytes) { write_all(fd, bytes.data(), bytes.size()); }

}  // namespace

ConsoleStyle choose_console_style(bool output_is_terminal, const EnvironmentLookup& environment) {
  ConsoleStyle style;
  const char* term = environment("TERM");
  style.terminal = output_is_terminal && !(term != nullptr && std::strcmp(term, "dumb") == 0);
  style.colour = style.terminal && !is_set(environment("NO_COLOR"));
  style.carriage_returns = output_is_terminal;
  if (output_is_terminal) {
    const char* locale = "C";
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      if (is_set(environment(name))) {
        locale = environment(name);
        break;
      }
    }
    style.encoding = is_utf8_locale(locale) ? TextEncoding::kUtf8 : TextEncoding::kAscii;
  }
  return style;
}

std::string ansi_attribute_sequence(uint8_t attribute) {
  int foreground = attribute & 0x0F;
  int background = attribute >> 4;
  int fg = (foreground & 8 ? 90 : 30) + ansi_colour(foreground & 7);
  int bg = (background & 8 ? 100 : 40) + ansi_colour(background & 7);
  return "\x1b[0;" + std::to_string(fg) + ";" + std::to_string(bg) + "m";
}

LinuxConsole::LinuxConsole(int input_fd, int output_fd, int standard_output_fd)
    : LinuxConsole(input_fd, output_fd, standard_output_fd,
                   choose_console_style(isatty(output_fd) == 1,
                                        [](const char* name) { return std::getenv(name); })) {}

LinuxConsole::LinuxConsole(int input_fd, int output_fd, int standard_output_fd,
                           ConsoleStyle style)
    : input_fd_(input_fd),
      output_fd_(output_fd),
      standard_output_fd_(standard_output_fd),
      style_(style) {
  input_is_terminal_ = isatty(input_fd_) == 1 && tcgetattr(input_fd_, &original_mode_) == 0;
}

LinuxConsole::~LinuxConsole() {
  if (style_.colour) send(kResetColours);
  if (in_key_mode_) tcsetattr(input_fd_, TCSADRAIN, &original_mode_);
}

void LinuxConsole::set_attribute(uint8_t attribute) {
  if (style_.colour) send(ansi_attribute_sequence(attribute));
}

void LinuxConsole::write(std::string_view text) {
  std::string out;
  append_cp865_text(out, text, style_.encoding);
  if (!style_.carriage_returns) std::erase(out, '\r');
  send(out);
  note_line_end(text);
}

void LinuxConsole::write_shown(std::string_view text) {
  std::string out;
  append_shown_text(out, text, style_.encoding);
  send(out);
  // A shown text holds no line end of its own.
  if (!text.empty()) line_ = Line::kOpen;
}

void LinuxConsole::note_line_end(std::string_view written) {
  if (written.empty()) return;
  line_ = written.back() == '\n' || written.back() == '\r' ? Line::kFresh : Line::kOpen;
}

// After a job the cursor may stand anywhere. A line of blanks as wide as
// the screen ends at the line's last column when it starts at the line's
// beginning (the terminal wraps only at the next character) and wraps onto
// the next line when it does not; the carriage return then brings the
// cursor to the start of a line of its own either way, and nothing the job
// wrote is lost.
void LinuxConsole::start_fresh_line() {
  if (line_ == Line::kOpen) {
    send(style_.carriage_returns ? "\n\r" : "\n");
  } else if (line_ == Line::kUnknown && style_.terminal) {
    if (job_screen_ == Screen::kAlternateWithCursor) send("\x1b[?1049l");
    if (job_screen_ == Screen::kAlternate) send("\x1b[?1047l");
    send(kResetAfterJob);
    winsize size{};
    if (ioctl(output_fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
      if (style_.colour) send(ansi_attribute_sequence(kAttrNormal));
      send(std::string(size.ws_col, ' ') + "\r");
    }
  }
  line_ = Line::kFresh;
}

void LinuxConsole::note_job_output(std::string_view bytes) {
  if (bytes.empty()) return;
  // A terminal's cursor may be anywhere after a job; a file's or a pipe's
  // line is open unless the job ended it.
  if (!style_.terminal) line_ = bytes.back() == '\n' ? Line::kFresh : Line::kOpen;
  std::string seen = job_output_tail_;
  seen.append(bytes);
  note_screen_switches(seen);
  job_output_tail_ = seen.substr(seen.size() - std::min(seen.size(), kLongestScreenSwitch - 1));
}

// The last switch of the screen in what the job wrote decides. 1049 saved
// the cursor, and its way back puts it where it was; the others leave it.
void LinuxConsole::note_screen_switches(std::string_view seen) {
  static constexpr std::pair<const char*, Screen> kSwitches[] = {
      {"\x1b[?1049h", Screen::kAlternateWithCursor}, {"\x1b[?1047h", Screen::kAlternate},
      {"\x1b[?47h", Screen::kAlternate},             {"\x1b[?1049l", Screen::kNormal},
      {"\x1b[?1047l", Screen::kNormal},              {"\x1b[?47l", Screen::kNormal},
  };
  std::size_t last = 0;
  bool found = false;
  for (const auto& [sequence, screen] : kSwitches) {
    const std::size_t at = seen.rfind(sequence);
    if (at == std::string_view::npos || (found && at < last)) continue;
    last = at;
    found = true;
    job_screen_ = screen;
  }
}

void LinuxConsole::write_standard_output(std::string_view text) {
  write_bytes(standard_output_fd_, text);
  if (standard_output_fd_ == output_fd_) note_line_end(text);
}

void LinuxConsole::clear_screen() {
  if (style_.terminal) {
    send(kClearScreen);
    line_ = Line::kFresh;
  }
}

void LinuxConsole::send(std::string_view bytes) { write_bytes(output_fd_, bytes); }

bool LinuxConsole::key_waiting() {
  if (!pending_keys_.empty() || pushed_back_byte_ >= 0) return true;
  if (key_fd() < 0) return false;
  pollfd p = {input_fd_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // A terminal hung up stays ready for ever; no key comes from it again.
  if (ready > 0 && (p.revents & POLLIN) == 0) input_closed_ = true;
  return ready > 0 && (p.revents & POLLIN) != 0;
}

// A read from the background of the server's own terminal would stop the
// server (SIGTTIN) or take a key typed for the shell. A terminal that is
// not the server's controlling one has no foreground to keep to.
int LinuxConsole::key_fd() {
  if (!input_is_terminal_ || input_closed_) return -1;
  const pid_t foreground = tcgetpgrp(input_fd_);
  return foreground < 0 || foreground == getpgrp() ? input_fd_ : -1;
}

int LinuxConsole::read_key() {
  if (!pending_keys_.empty()) {
    int key = pending_keys_.front();
    pending_keys_.pop_front();
    return key;
  }
  int byte = next_byte(kWaitForever);
  if (byte < 0) return extended_key(kNoScanCode);
  if (byte == 0) return extended_key(kScanCtrl2);
  if (byte == kEscape) return decode_escape();
  return byte;
}

// The byte pushed back, else one read within timeout_ms; -1 when none came
// or the terminal is gone (hung up), after which no key is ever waiting.
int LinuxConsole::next_byte(int timeout_ms) {
  if (pushed_back_byte_ >= 0) {
    int byte = pushed_back_byte_;
    pushed_back_byte_ = -1;
    return byte;
  }
  if (input_closed_) return -1;
  pollfd p = {input_fd_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return -1;
  unsigned char byte = 0;
  ssize_t n;
  do {
    n = ::read(input_fd_, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) {
    input_closed_ = true;
    return -1;
  }
  return byte;
}

int LinuxConsole::decode_escape() {
  int byte = next_byte(kSequenceWaitMs);
  if (byte == '[' || byte == 'O') return decode_control_sequence(static_cast<char>(byte));
  // Esc on its own; whatever followed it is a key of its own.
  if (byte >= 0) pushed_back_byte_ = byte;
  return kEscape;
}

// ESC [ or ESC O, then parameter bytes, then one final byte.
int LinuxConsole::decode_control_sequence(char introducer) {
  std::string body;
  int final_byte;
  for (;;) {
    final_byte = next_byte(kSequenceWaitMs);
    if (final_byte < 0) return extended_key(kNoScanCode);
    if (final_byte < 0x20 || final_byte > 0x7E) {
      // Not part of a sequence: the sequence broke off; keep the byte.
      pushed_back_byte_ = final_byte;
      return extended_key(kNoScanCode);
    }
    if (final_byte >= 0x40) break;
    if (body.size() < kLongestSequenceKept) body += static_cast<char>(final_byte);
  }

  if (introducer == '[' && final_byte == '[' && body.empty()) {
    return extended_key(linux_console_function_key(next_byte(kSequenceWaitMs)));
  }
  return extended_key(scan_code_of_sequence(introducer, body, final_byte));
}

int LinuxConsole::extended_key(int scan_code) {
  pending_keys_.push_back(scan_code);
  return kKeyExtended;
}

void LinuxConsole::enter_normal_mode() {
  prepare_for_job_output();
  if (in_key_mode_) {
    tcsetattr(input_fd_, TCSADRAIN, &original_mode_);
    in_key_mode_ = false;
  }
}

void LinuxConsole::enter_key_mode() {
  if (!input_is_terminal_) return;
  termios key_mode = original_mode_;
  key_mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  // Enter reads as 13, as on a PC keyboard; Ctrl+S must not stop the output.
  key_mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
  key_mode.c_cc[VSUSP] = _POSIX_VDISABLE;
  key_mode.c_cc[VMIN] = 1;
  key_mode.c_cc[VTIME] = 0;
  if (tcsetattr(input_fd_, TCSANOW, &key_mode) == 0) in_key_mode_ = true;
}

void LinuxConsole::prepare_for_job_output() {
  // The job's own output starts in the terminal's colours, not the last bar's.
  if (style_.colour) send(kResetColours);
  line_ = Line::kUnknown;
  job_screen_ = Screen::kNormal;
  job_output_tail_.clear();
}

void LinuxConsole::enter_relay_mode() {
  prepare_for_job_output();
  if (!input_is_terminal_) return;
  termios relay_mode = original_mode_;
  relay_mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  relay_mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP | BRKINT);
  relay_mode.c_cc[VMIN] = 1;
  relay_mode.c_cc[VTIME] = 0;
  // Marked as key mode: the mode to undo when leaving it.
  if (tcsetattr(input_fd_, TCSANOW, &relay_mode) == 0) in_key_mode_ = true;
}

std::string LinuxConsole::keep_stop_keys(std::string_view typed) {
  std::string kept(typed);
  if (kept.find('\x1b') == std::string::npos) return kept;
  // F4's forms (CSI 1;m S, SS3 m S, CSI 14;m ~) with a modifier that holds Alt.
  for (const char modifier : {'3', '4', '7', '8'}) {
    const std::string m(1, modifier);
    for (const std::string& form : {"\x1b[1;" + m + "S", "\x1bO" + m + "S", "\x1b[14;" + m + "~"}) {
      for (std::size_t at = kept.find(form); at != std::string::npos; at = kept.find(form, at)) {
        kept.erase(at, form.size());
        pending_keys_.push_back(kKeyExtended);
        pending_keys_.push_back(kScanAltF4);
      }
    }
  }
  return kept;
}

}  // namespace vorn::server
