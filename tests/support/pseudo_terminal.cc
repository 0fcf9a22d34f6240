/*
 * Opens a terminal pair and plays the person's side of it: keys are written to the master and the
 * screen is read back from there.
 */
#include "support/pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vorn {

PseudoTerminal::PseudoTerminal() {
  if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed";
    return;
  }
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

PseudoTerminal::~PseudoTerminal() {
  close_master();
  if (slave_ >= 0) close(slave_);
}

void PseudoTerminal::type(std::string_view keys) const {
  ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

void PseudoTerminal::wait_for_input() const {
  pollfd p = {slave_, POLLIN, 0};
  poll(&p, 1, 1000);
}

std::string PseudoTerminal::read_screen(int quiet_ms) const {
  std::string screen;
  char buffer[4096];
  pollfd p = {master_, POLLIN, 0};
  // The quiet time starts afresh after each read, so steady output keeps the loop going.
  while (poll(&p, 1, quiet_ms) > 0) {
    ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) break;
    screen.append(buffer, static_cast<std::size_t>(n));
  }
  return screen;
}

void PseudoTerminal::close_master() {
  if (master_ >= 0) close(master_);
  // The destructor calls this again; -1 keeps it from closing the same number twice.
  master_ = -1;
}

}  // namespace vorn
