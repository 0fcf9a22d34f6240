// Tones where no sound device can play them: the terminal bell, and a wait
// of the tone's length, so that successive tones still follow one another.
#ifndef VORN_SERVER_PLATFORM_TONES_LINUX_H_
#define VORN_SERVER_PLATFORM_TONES_LINUX_H_

#include <cstdint>
#include <functional>

#include "server/platform/console.h"
#include "server/platform/tones.h"

namespace vorn::server {

class LinuxToneService : public ToneService {
 public:
  using Sleeper = std::function<void(uint32_t milliseconds)>;

  // Rings the bell on console when ring_bell (a terminal is there to hear
  // it); sleep waits out each tone. The console must outlive the service.
  LinuxToneService(ConsoleService& console, bool ring_bell, Sleeper sleep);

  // Every frequency sounds alike on a bell. A tone of 0 ms is silent.
  queue::ApiResult DosBeep(uint32_t frequency_hz, uint32_t duration_ms) override;

 private:
  ConsoleService& console_;
  bool ring_bell_;
  Sleeper sleep_;
};

}  // namespace vorn::server

#endif  // VORN_SERVER_PLATFORM_TONES_LINUX_H_
