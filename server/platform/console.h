// The console seam: a PC-style text window on whatever terminal we have.
#ifndef VORN_SERVER_PLATFORM_CONSOLE_H_
#define VORN_SERVER_PLATFORM_CONSOLE_H_

#include <cstdint>
#include <string_view>

namespace vorn::server {

// PC text attributes: low nibble foreground, high nibble background.
inline constexpr uint8_t kAttrBanner = 0x1B;   // light cyan on blue
inline constexpr uint8_t kAttrRequest = 0x2F;  // white on green
inline constexpr uint8_t kAttrError = 0x4E;    // yellow on red
inline constexpr uint8_t kAttrNormal = 0x07;   // light grey on black

// Keys: an extended key reads as 0, then its scan code.
inline constexpr int kKeyExtended = 0;
inline constexpr int kScanF1 = 59;
inline constexpr int kScanAltF4 = 107;

class ConsoleService {
 public:
  virtual ~ConsoleService() = default;
  // Later text is drawn in this attribute.
  virtual void set_attribute(uint8_t attribute) = 0;
  // Writes code page 865 bytes as they are: "\n" is not translated, so
  // texts end their lines with "\n\r".
  virtual void write(std::string_view text) = 0;
  // Writes text that may come from outside the server (a posted command, a
  // file name): its own UTF-8 as itself, every control byte as a visible
  // glyph (see append_shown_text), so it can neither move the cursor nor act
  // on the terminal.
  virtual void write_shown(std::string_view text) = 0;
  // Makes the next text start a line of its own: after a text that left its
  // line open (the priority-class failure) or a job whose output may have.
  virtual void start_fresh_line() = 0;
  // Told each piece of a job's output as it is relayed, so that what the job
  // left (an open line, an alternate screen) is undone before the next text.
  virtual void note_job_output(std::string_view bytes) = 0;
  // Writes to standard output with no attribute (the priority-class failure text).
  virtual void write_standard_output(std::string_view text) = 0;
  virtual void clear_screen() = 0;
  // True when a key can be read without waiting; never on a non-terminal.
  virtual bool key_waiting() = 0;
  // The next key, waiting for one. REQUIRES: key_waiting() was true.
  virtual int read_key() = 0;
  // A descriptor that is readable when a key may be waiting, for a wait to
  // watch besides its own; -1 when no key can come (no terminal, one hung
  // up, or a server in its terminal's background, whose keys are its shell's).
  virtual int key_fd() = 0;
  // The terminal's normal mode while a job owns it, and the key mode after.
  virtual void enter_normal_mode() = 0;
  virtual void enter_key_mode() = 0;
};

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_CONSOLE_H_
