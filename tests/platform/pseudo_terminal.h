// Test helper: a pseudo-terminal, its slave side standing in for the
// server's terminal and its master side for the person at the keyboard.
#ifndef VORN_TESTS_PLATFORM_PSEUDO_TERMINAL_H_
#define VORN_TESTS_PLATFORM_PSEUDO_TERMINAL_H_

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

class PseudoTerminal {
 public:
  PseudoTerminal() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
  }
  ~PseudoTerminal() {
    close_master();
    if (slave_ >= 0) close(slave_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }
  std::string slave_name() const { return ttyname(slave_); }

  // What the person types.
  void type(std::string_view keys) const {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Waits until the typed bytes have reached the slave side (a pty passes
  // them on asynchronously), or a second has gone by.
  void wait_for_input() const {
    pollfd p = {slave_, POLLIN, 0};
    poll(&p, 1, 1000);
  }

  // What the terminal shows: reads until the text is quiet for quiet_ms.
  std::string read_screen(int quiet_ms = 100) const {
    std::string screen;
    char buffer[4096];
    pollfd p = {master_, POLLIN, 0};
    while (poll(&p, 1, quiet_ms) > 0) {
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      screen.append(buffer, static_cast<std::size_t>(n));
    }
    return screen;
  }

  // The person closes the terminal window.
  void close_master() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

#endif  // VORN_TESTS_PLATFORM_PSEUDO_TERMINAL_H_
