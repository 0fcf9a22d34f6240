// The requests a server's face of the store holds, from their take to their
// finish, each under a handle of its own (queue_service.h), and what both
// backends do with them: find one by its handle, tell a started one, let
// them all go at close.
#ifndef VORN_QUEUE_HELD_REQUESTS_H_
#define VORN_QUEUE_HELD_REQUESTS_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "queue/job_request.h"
#include "queue/queue_service.h"
#include "queue/status.h"

namespace vorn::queue {

// What every backend keeps of a held request; a backend's own record
// derives from it and adds where the request is kept, and says by
// started() whether its job has started.
struct HeldRequest {
  RequestHandle handle;
  std::string id;  // as `vorn LIST` shows it
  // Owned here, and never moved while held: the server reads it by the
  // pointer request() gives until the request is let go.
  std::unique_ptr<JobRequest> request;
  bool recorded = false;  // the server has put it in the history
};

template <typename Held>
class HeldRequests {
 public:
  // Holds held under a handle this list never gave before.
  RequestHandle add(Held held) {
    held.handle = RequestHandle{++last_serial_};
    list_.push_back(std::move(held));
    return list_.back().handle;
  }

  // The one held under handle, or null.
  Held* find(RequestHandle handle) { return find_in(list_, handle); }
  const Held* find(RequestHandle handle) const { return find_in(list_, handle); }
  // The one held under handle whose job has started, or null.
  const Held* find_started(RequestHandle handle) const {
    const Held* held = find(handle);
    return held != nullptr && held->started() ? held : nullptr;
  }
  // The one held for request id, or null.
  Held* find_id(const std::string& id) {
    const auto held = std::find_if(list_.begin(), list_.end(), [&id](const Held& h) { return h.id == id; });
    return held == list_.end() ? nullptr : &*held;
  }

  const JobRequest* request(RequestHandle handle) const {
    const Held* held = find(handle);
    return held == nullptr ? nullptr : held->request.get();
  }
  std::string id(RequestHandle handle) const {
    const Held* held = find(handle);
    return held == nullptr ? "" : held->id;
  }

  // Takes the one held under handle out of the list, into *taken (when
  // not null) for the caller to let go; false when none is held so.
  bool remove(RequestHandle handle, Held* taken = nullptr) {
    Held* held = find(handle);
    if (held == nullptr) return false;
    if (taken != nullptr) *taken = std::move(*held);
    list_.erase(list_.begin() + (held - list_.data()));
    return true;
  }

  // Lets every held request go at close by release (each failure told by
  // notices' fail in it); the first failure is the result.
  template <typename Release>
  Status release_all(Release release) {
    Status result;
    for (const Held& held : list_) {
      Status released = release(held);
      if (result.ok()) result = std::move(released);
    }
    list_.clear();
    return result;
  }

  std::vector<Held>& all() { return list_; }
  const std::vector<Held>& all() const { return list_; }

 private:
  template <typename List>
  static auto find_in(List& list, RequestHandle handle) -> decltype(list.data()) {
    const auto held = std::find_if(list.begin(), list.end(), [handle](const Held& h) { return h.handle == handle; });
    return held == list.end() ? nullptr : &*held;
  }

  uint64_t last_serial_ = 0;
  std::vector<Held> list_;
};

// Where a handle names no request the service holds (stale, or never given).
inline Status unknown_request() { return {kErrorInvalidParameter, "no such request is held"}; }

}  // namespace vorn::queue

#endif  // VORN_QUEUE_HELD_REQUESTS_H_
