// The console on the server's own terminal: standard input for keys,
// standard output for text.
#ifndef VORN_SERVER_PLATFORM_CONSOLE_LINUX_H_
#define VORN_SERVER_PLATFORM_CONSOLE_LINUX_H_

#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "server/platform/codepage865.h"
#include "server/platform/console.h"

namespace vorn::server {

// What the console may send to its output.
struct ConsoleStyle {
  bool terminal = false;  // screen control (clear screen) is understood
  bool colour = false;    // colour sequences are wanted
  // False for a file or pipe (a journal, say), where "\n\r" is just "\n".
  bool carriage_returns = true;
  TextEncoding encoding = TextEncoding::kUtf8;
};

using EnvironmentLookup = std::function<const char*(const char*)>;

// Decides the style from the output device and the environment: no escape
// sequence at all when the output is not a terminal or TERM is "dumb"; no
// colour when NO_COLOR is set to anything but the empty text; UTF-8 unless a
// terminal's locale (LC_ALL, else LC_CTYPE, else LANG) is not a UTF-8 one;
// carriage returns only to a terminal.
ConsoleStyle choose_console_style(bool output_is_terminal, const EnvironmentLookup& environment);

// The ANSI sequence that draws later text in a PC attribute: both colours
// set, bright halves as the bright (90-97, 100-107) colours.
std::string ansi_attribute_sequence(uint8_t attribute);

class LinuxConsole : public ConsoleService {
 public:
  // Reads the style from the environment. The descriptors stay the caller's.
  explicit LinuxConsole(int input_fd = STDIN_FILENO, int output_fd = STDOUT_FILENO,
                        int standard_output_fd = STDOUT_FILENO);
  LinuxConsole(int input_fd, int output_fd, int standard_output_fd, ConsoleStyle style);
  // Puts the terminal's mode and colours back as they were.
  ~LinuxConsole() override;
  LinuxConsole(const LinuxConsole&) = delete;
  LinuxConsole& operator=(const LinuxConsole&) = delete;

  void set_attribute(uint8_t attribute) override;
  void write(std::string_view text) override;
  void write_shown(std::string_view text) override;
  // After a job on a terminal, first puts back what the job may have left
  // changed: the normal screen, shift-in and the ASCII set, a shown cursor,
  // line wrapping.
  void start_fresh_line() override;
  void note_job_output(std::string_view bytes) override;
  void write_standard_output(std::string_view text) override;
  void clear_screen() override;
  bool key_waiting() override;
  // Ordinary bytes read as themselves; Enter as 13. Function and cursor keys
  // read as 0, then the PC scan code (F1 59, Alt+F4 107, Up 72). A lone Esc
  // reads as 27. A sequence with no PC key (or a read that fails) reads as
  // 0, then 0, and is swallowed whole.
  int read_key() override;
  int key_fd() override;
  // Key mode: no echo, no line editing, Ctrl+C still a signal. Ctrl+Z, Ctrl+S
  // and Ctrl+Q are ordinary keys there (26, 19, 17), so the operator cannot
  // suspend the server or freeze its output by accident.
  void enter_normal_mode() override;
  void enter_key_mode() override;
  // Relay mode, while a job runs on a pseudo-terminal of the server's: every
  // key is a byte for the job's terminal (no signal, echo or line editing
  // here: the job's own terminal does those); output is processed as in
  // normal mode.
  void enter_relay_mode();

  // The keys typed while a job runs, for its terminal: Alt+F4, the
  // server's own key, is taken out of them and kept for the server's next
  // read_key, so that it stops the server after the job as it does
  // between jobs.
  std::string keep_stop_keys(std::string_view typed);

  // The terminal's mode as the server found it, which a job's terminal copies.
  const termios& normal_mode() const { return original_mode_; }
  // Where a job's output is relayed: the console's output while the job has
  // a pseudo-terminal, standard output when it has a pipe.
  int output_fd() const { return output_fd_; }
  int standard_output_fd() const { return standard_output_fd_; }

  // The terminal that keys come from, or -1 when input is no terminal.
  int terminal_fd() const { return input_is_terminal_ ? input_fd_ : -1; }
  bool output_is_terminal() const { return style_.terminal; }

 private:
  int next_byte(int timeout_ms);
  int decode_escape();
  int decode_control_sequence(char introducer);
  int extended_key(int scan_code);
  void send(std::string_view bytes);
  void note_line_end(std::string_view written);
  void prepare_for_job_output();
  void note_screen_switches(std::string_view seen);

  int input_fd_;
  int output_fd_;
  int standard_output_fd_;
  ConsoleStyle style_;
  bool input_is_terminal_ = false;
  bool input_closed_ = false;
  bool in_key_mode_ = false;
  termios original_mode_ = {};
  int pushed_back_byte_ = -1;
  // Where the cursor is as far as the server knows: at a line's start, after
  // text on a line, or unknown after a job wrote to the terminal itself.
  enum class Line { kFresh, kOpen, kUnknown };
  Line line_ = Line::kFresh;
  // The screen the last job's output switched to, and its output's last
  // bytes, where a switch cut between two pieces begins.
  enum class Screen { kNormal, kAlternateWithCursor, kAlternate };
  Screen job_screen_ = Screen::kNormal;
  std::string job_output_tail_;
  std::deque<int> pending_keys_;
};

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_CONSOLE_LINUX_H_
