// Test helper: a pseudo-terminal, its slave side standing in for the
// server's terminal and its master side for the person at the keyboard.
#ifndef VORN_TESTS_SUPPORT_PSEUDO_TERMINAL_H_
#define VORN_TESTS_SUPPORT_PSEUDO_TERMINAL_H_

#include <string>
#include <string_view>

namespace vorn {

class PseudoTerminal {
 public:
  // Both sides close-on-exec; a failure to open is a test failure.
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int slave() const { return slave_; }

  // What the person types.
  void type(std::string_view keys) const;

  // Waits until the typed bytes have reached the slave side (a pty passes
  // them on asynchronously), or a second has gone by.
  void wait_for_input() const;

  // What the terminal shows: reads until the text is quiet for quiet_ms.
  std::string read_screen(int quiet_ms = 100) const;

  // The person closes the terminal window.
  void close_master();

 private:
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace vorn

#endif  // VORN_TESTS_SUPPORT_PSEUDO_TERMINAL_H_
