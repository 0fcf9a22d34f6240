// The tone seam.
#ifndef VORN_SERVER_PLATFORM_TONES_H_
#define VORN_SERVER_PLATFORM_TONES_H_

#include <cstdint>

#include "queue/status.h"

namespace vorn::server {

class ToneService {
 public:
  virtual ~ToneService() = default;
  // Sounds the tone and returns when it has ended.
  virtual queue::ApiResult DosBeep(uint32_t frequency_hz, uint32_t duration_ms) = 0;
};

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_TONES_H_
