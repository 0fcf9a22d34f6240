// The state of one running server, handed by reference to every routine of
// the server core. Nothing of it is global, so a test can run a whole server
// over fake services.
#ifndef VORN_SERVER_SERVER_STATE_H_
#define VORN_SERVER_SERVER_STATE_H_

#include <cstdint>
#include <optional>

#include "lib/date_format.h"
#include "queue/queue_service.h"
#include "server/platform/platform.h"
#include "server/settings.h"

namespace vorn::server {

// True once the server was asked to stop by a signal.
using StopQuery = bool (*)();

struct ServerState {
  ServerState(Platform& services, StopQuery stop_query)
      : platform(services), stop_requested(stop_query) {}

  Platform& platform;
  StopQuery stop_requested;
  ServerSettings settings;
  char queue_name[256] = "";
  char home_directory[260] = "";  // the directory the server started in
  // The request being handled, held by the queue until DosFreeMem; none
  // between two.
  queue::RequestHandle current_request;
  uint8_t element_priority = 0;
  lib::CalendarTime start_time = 0;  // when the current request was taken up
  // Who posted it, and whom its job runs as: job_user, or the server itself
  // when that is empty (a request of the server's own user or role). Why it
  // must not run at all, or "": nothing is then done on its poster's behalf.
  queue::Poster poster;
  std::optional<JobUser> job_user;
  std::string poster_refusal;
};

}  // namespace vorn::server

#endif  // VORN_SERVER_SERVER_STATE_H_
