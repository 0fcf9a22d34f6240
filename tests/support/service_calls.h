// The server's face of the store (queue_service.h) as the tests call it:
// what a call came to as one value a test compares in one line, with a
// failure the test did not expect told in its output.
#ifndef VORN_TESTS_SUPPORT_SERVICE_CALLS_H_
#define VORN_TESTS_SUPPORT_SERVICE_CALLS_H_

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "queue/queue_service.h"
#include "queue/status.h"

namespace vorn::queue {

// How the tests' output names an outcome.
inline void PrintTo(TakeOutcome outcome, std::ostream* out) {
  constexpr const char* kNames[] = {"kTaken", "kEmpty", "kWoken", "kNoticesWaiting", "kInterrupted"};
  *out << kNames[static_cast<int>(outcome)];
}
inline void PrintTo(OpenOutcome outcome, std::ostream* out) {
  constexpr const char* kNames[] = {"kOpened", "kServedElsewhere", "kWaitingForStore", "kInterrupted"};
  *out << kNames[static_cast<int>(outcome)];
}
template <typename Outcome>
void PrintTo(const std::optional<Outcome>& outcome, std::ostream* out) {
  if (outcome) {
    PrintTo(*outcome, out);
  } else {
    *out << "(failed)";
  }
}
inline void PrintTo(RequestHandle request, std::ostream* out) { *out << "request #" << request.serial; }

// Whether open made the queue this service's.
inline ::testing::AssertionResult opened(QueueService& service, const std::string& name) {
  OpenOutcome outcome = OpenOutcome::kOpened;
  const Status status = service.open(name, &outcome);
  if (!status.ok()) return ::testing::AssertionFailure() << "open failed (" << status.result << "): " << status.message;
  if (outcome != OpenOutcome::kOpened) {
    return ::testing::AssertionFailure() << "open came to outcome " << static_cast<int>(outcome);
  }
  return ::testing::AssertionSuccess();
}

// What open came to; none when it failed (the test fails too).
inline std::optional<OpenOutcome> open_outcome(QueueService& service, const std::string& name) {
  OpenOutcome outcome = OpenOutcome::kOpened;
  const Status status = service.open(name, &outcome);
  EXPECT_TRUE(status.ok()) << status.result << ": " << status.message;
  return status.ok() ? std::optional<OpenOutcome>(outcome) : std::nullopt;
}

// The code open failed with, 0 when it did not fail.
inline ApiResult open_failure(QueueService& service, const std::string& name) {
  OpenOutcome outcome = OpenOutcome::kOpened;
  return service.open(name, &outcome).result;
}

// What a take came to, with *request and *priority set when one was taken;
// none when it failed (the test fails too).
inline std::optional<TakeOutcome> took(QueueService& service, RequestHandle* request, uint8_t* priority,
                                       bool wait = false) {
  Taken taken;
  const Status status = service.take(wait, &taken);
  EXPECT_TRUE(status.ok()) << status.result << ": " << status.message;
  if (!status.ok()) return std::nullopt;
  if (request != nullptr) *request = taken.request;
  if (priority != nullptr) *priority = taken.priority;
  return taken.outcome;
}

// The code a take failed with, 0 when it did not fail.
inline ApiResult take_failure(QueueService& service, bool wait = false) {
  Taken taken;
  return service.take(wait, &taken).result;
}

}  // namespace vorn::queue

#endif  // VORN_TESTS_SUPPORT_SERVICE_CALLS_H_
