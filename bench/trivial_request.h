// The request the benchmarks post: `true`, no job log, run in directory.
#ifndef VORN_BENCH_TRIVIAL_REQUEST_H_
#define VORN_BENCH_TRIVIAL_REQUEST_H_

#include <cstdio>

#include "queue/job_request.h"

inline vorn::queue::JobRequest trivial_request(const char* directory) {
  vorn::queue::JobRequest request{};
  request.version = vorn::queue::kJobRequestVersion;
  std::snprintf(request.command, sizeof request.command, "true");
  std::snprintf(request.directory, sizeof request.directory, "%s", directory);
  std::snprintf(request.log_file, sizeof request.log_file, "NUL");
  return request;
}

#endif  // VORN_BENCH_TRIVIAL_REQUEST_H_
