// How the server ends: the calls that can end it (the stop key, STOP, a stop
// signal, a refused queue, a failed system call, help and version) return a
// ServerEnd, and each caller passes one that is set straight up to
// run_server, which exits with its code. So every guard on the way out runs
// in its own scope, as on any other return.
#ifndef VORN_SERVER_SERVER_END_H_
#define VORN_SERVER_SERVER_END_H_

#include <optional>

namespace vorn::server {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 2;

struct [[nodiscard]] ServerEnd {
  std::optional<int> exit_code;  // empty while the server goes on

  explicit operator bool() const { return exit_code.has_value(); }
};

inline constexpr ServerEnd kServerGoesOn{};
inline constexpr ServerEnd kServerEnds{kExitSuccess};
inline constexpr ServerEnd kServerFails{kExitFailure};

}  // namespace vorn::server

#endif  // VORN_SERVER_SERVER_END_H_
