/*
 * Writes at most one bell character per tone and then blocks in the sleeper handed in, which alone
 * decides how the time passes; no path reports a failure.
 */
#include "server/platform/tones_linux.h"

#include <utility>

namespace vorn::server {

using queue::ApiResult;
using queue::kNoError;

LinuxToneService::LinuxToneService(ConsoleService& console, bool ring_bell, Sleeper sleep)
    : console_(console), ring_bell_(ring_bell), sleep_(std::move(sleep)) {}

ApiResult LinuxToneService::DosBeep(uint32_t /*frequency_hz*/, uint32_t duration_ms) {
  if (duration_ms == 0) return kNoError;
  if (ring_bell_) console_.write("\a");
  sleep_(duration_ms);
  return kNoError;
}

}  // namespace vorn::server
