// bench_store N: what the queue store chosen by VORND_SPOOL (a spool
// directory or a postgresql:// URI) costs per request, through the seam,
// in this one process (no program start is counted):
//   post     QueueClient::post, N times into queue 1;
//   drain    the server's part of each of them: take, start,
//            record_history, finish (no job is run);
//   commit   on a database only: one transaction that must reach the disk
//            alone (a one-row update, autocommitted), the least a durable
//            start can cost there. (A transaction that only takes an id
//            writes nothing before its commit record and so does not wait
//            for the disk: it would measure a round trip alone.)
// Prints one line of key=value pairs, microseconds per request (medians for
// commit, over N).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/trivial_request.h"
#include "queue/backend.h"
#include "queue/postgres/connection.h"
#include "queue/queue_name.h"

using vorn::queue::HistoryOutcome;
using vorn::queue::HistoryRecord;
using vorn::queue::JobRequest;
using vorn::queue::OpenOutcome;
using vorn::queue::PgConnection;
using vorn::queue::PostOutcome;
using vorn::queue::QueueClient;
using vorn::queue::QueueNotice;
using vorn::queue::QueueService;
using vorn::queue::RequestHandle;
using vorn::queue::Status;
using vorn::queue::StopWatch;
using vorn::queue::TakeOutcome;
using vorn::queue::Taken;
using vorn::queue::StoreChoice;
using vorn::queue::choose_store;
using vorn::queue::copy_request_fields;
using vorn::queue::kNoError;
using vorn::queue::make_queue_service;
using vorn::queue::open_queue_client;
using vorn::queue::queue_name_for_number;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_store: %s\n", what.c_str());
  std::exit(1);
}

double microseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double post_all(long count) {
  Status status;
  std::unique_ptr<QueueClient> client = open_queue_client(1, &status);
  if (client == nullptr) fail(status.message);
  const JobRequest request = trivial_request("/tmp");
  const Clock::time_point start = Clock::now();
  for (long i = 0; i < count; ++i) {
    PostOutcome outcome = client->post(request, 0);
    if (!outcome.status.ok()) fail(outcome.status.message);
  }
  return microseconds_since(start) / static_cast<double>(count);
}

double drain_all(QueueService& queue, long count) {
  const Clock::time_point start = Clock::now();
  for (long i = 0; i < count; ++i) {
    Taken taken;
    if (!queue.take(false, &taken).ok() || taken.outcome != TakeOutcome::kTaken) fail("a post is missing");
    const RequestHandle element = taken.request;
    HistoryRecord record;
    record.id = queue.request_id(element);
    copy_request_fields(*queue.request(element), &record);
    record.outcome = HistoryOutcome::kExited;
    if (queue.start(element).result != kNoError || queue.record_history(record).result != kNoError ||
        queue.finish(element).result != kNoError) {
      fail("the server's part failed");
    }
  }
  return microseconds_since(start) / static_cast<double>(count);
}

double median_commit(const std::string& uri, long count) {
  PgConnection connection;
  Status status = connection.connect(uri, "bench_store");
  if (status.ok()) status = connection.run_script("CREATE TABLE bench_commit AS SELECT 0 AS n");
  std::vector<double> samples;
  for (long i = 0; status.ok() && i < count; ++i) {
    const Clock::time_point start = Clock::now();
    status = connection.run("UPDATE bench_commit SET n = n + 1");
    samples.push_back(microseconds_since(start));
  }
  if (!status.ok()) fail(status.message);
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 0;
  if (count <= 0) fail("usage: bench_store N (with VORND_SPOOL set)");
  std::unique_ptr<QueueService> queue = make_queue_service(StopWatch{});
  // The server first: on a database it makes the schema the client needs.
  OpenOutcome opening = OpenOutcome::kOpened;
  if (!queue->open(queue_name_for_number(1), &opening).ok() || opening != OpenOutcome::kOpened) {
    const std::vector<QueueNotice> notices = queue->take_notices();
    fail(notices.empty() ? "the queue is served" : notices.front().text);
  }
  const double post = post_all(count);
  const double drain = drain_all(*queue, count);
  std::printf("post=%.1f drain=%.1f", post, drain);
  const StoreChoice store = choose_store();
  if (store.kind == StoreChoice::Kind::kDatabase) {
    std::printf(" commit=%.1f", median_commit(store.location, count));
  }
  std::printf("\n");
  return 0;
}
