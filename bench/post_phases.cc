// bench_post_phases: one post to the database VORND_SPOOL names, made the
// way vorn makes it, in this fresh process, each of its parts timed:
//   load     loading libpq and the libraries it needs (the first
//            connection less a second one);
//   connect  the session's start, authentication included (the second);
//   trip     one round trip alone (SELECT 1), for scale;
//   check    the layout check every client makes on opening;
//   post     the post's statement, its commit included: the session's
//            first statement on the queue's tables;
//   again    a second post on the same session, which finds the tables'
//            descriptions, its plan and the triggers' code made: its
//            commit and little else.
// Prints one line of key=value pairs, microseconds. bench/database runs it
// many times and takes the medians.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/trivial_request.h"
#include "queue/postgres/connection.h"
#include "queue/postgres/postgres_client.h"
#include "queue/postgres/schema.h"

using vorn::queue::PgConnection;
using vorn::queue::PostgresClient;
using vorn::queue::Status;
using vorn::queue::check_schema;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_post_phases: %s\n", what.c_str());
  std::exit(1);
}

// Microseconds since *mark, which moves on to now.
double lap(Clock::time_point* mark) {
  const Clock::time_point now = Clock::now();
  const double elapsed = std::chrono::duration<double, std::micro>(now - *mark).count();
  *mark = now;
  return elapsed;
}

void check(const Status& status) {
  if (!status.ok()) fail(status.message);
}

}  // namespace

int main() {
  const char* uri = std::getenv("VORND_SPOOL");
  if (uri == nullptr) fail("usage: VORND_SPOOL=postgresql://... bench_post_phases");
  Clock::time_point mark = Clock::now();
  auto connection = std::make_unique<PgConnection>();
  check(connection->connect(uri, "vorn"));
  const double first = lap(&mark);
  check(connection->connect(uri, "vorn"));
  const double connect = lap(&mark);
  check(connection->run("SELECT 1"));
  const double trip = lap(&mark);
  check(check_schema(*connection));
  const double checked = lap(&mark);
  PostgresClient client(std::move(connection), uri, 1, std::chrono::seconds(0));
  check(client.post(trivial_request("/tmp"), 0).status);
  const double post = lap(&mark);
  check(client.post(trivial_request("/tmp"), 0).status);
  const double again = lap(&mark);
  std::printf("load=%.0f connect=%.0f trip=%.0f check=%.0f post=%.0f again=%.0f\n", first - connect, connect, trip,
              checked, post, again);
  return 0;
}
