// SIGINT, SIGTERM and SIGHUP as a request to stop. While a StopSignals lives
// they are blocked; their handler only records the signal. A wait lets them
// through atomically (ppoll with wait_mask()), so none slips between the
// check and the wait. Children restore original_mask() before exec.
// REQUIRES: only one StopSignals lives at a time (a second one aborts).
// A stop signal still pending when it ends is only recorded, never fatal.
#ifndef VORN_SERVER_PLATFORM_STOP_SIGNALS_H_
#define VORN_SERVER_PLATFORM_STOP_SIGNALS_H_

#include <signal.h>

namespace vorn::server {

class StopSignals {
 public:
  StopSignals();   // blocks the signals and installs the recording handler
  ~StopSignals();  // puts the old handlers and mask back
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // True once a stop signal arrived, also one still pending while blocked.
  static bool requested();
  // The signal that asked to stop, or 0.
  static int signal_number();
  // The mask to wait under: the original one, with the stop signals let through.
  static const sigset_t& wait_mask();
  // The mask the process had before (the mask now, when no instance lives);
  // a job's child restores it.
  static const sigset_t& original_mask();
};

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_STOP_SIGNALS_H_
