/*
 * Keeps, per queue, a time in the database before which no other host may start a job. Recording a
 * job's start sets that fence in the same commit, renewals push it forward while the job runs, and
 * lowering it lets the next server begin at once. A server taking over calls
 * end_or_fence_left_jobs, which compares boot ids to choose between ending a left job here and
 * waiting for the fence. Fence times are set and compared with the database's now(), so the hosts'
 * own clocks do not enter into them.
 */
#include "queue/postgres/job_fence.h"

#include <cstdint>
#include <string>

#include "queue/leftover_job.h"

namespace vorn::queue {

namespace {

// Keepalives find a dead peer after 5 s idle and 3 probes 2 s apart, 5 + 3 * 2 = 11 s, which also
// covers the 10 s for unanswered data.
constexpr std::chrono::seconds kLossFound{11};
constexpr std::chrono::seconds kConnectTry{10};
constexpr std::chrono::seconds kMargin{4};

// The fence of queue $1 set to now + the seconds of parameter `seconds`,
// committed as `durability` says.
std::string set_fence(const std::string& seconds, const std::string& durability) {
  // The seconds argument is the text of a placeholder such as "$4", not a value. A conflict
  // overwrites ends_by, so a shorter horizon also shortens the fence.
  return "INSERT INTO vornd.fences (queue, ends_by) SELECT $1::int, now() + make_interval(secs => " + seconds +
         "::int) FROM (SELECT set_config('synchronous_commit', '" + durability + "', true)) AS durable "
         "ON CONFLICT (queue) DO UPDATE SET ends_by = EXCLUDED.ends_by";
}

// PostgreSQL runs a data-modifying WITH to its end even if the main statement does not read it, so
// the fence is set even when the UPDATE matches no row. Accepting 'started' lets a repeated run
// return the id again.
const std::string kRecordJob =
    "WITH fence AS (" + set_fence("$4", "on") + ") "
    "UPDATE vornd.requests SET state = 'started', job_group = $3::int, job_boot = $5, job_ticks = $6::bigint "
    "WHERE queue = $1::int AND id = $2 AND state IN ('taken', 'started') RETURNING id";

// Flushed on the database's own disk only: a synchronous standby gone
// away would otherwise hold the server here, its job's output unrelayed.
const std::string kRenewFence = set_fence("$2", "local");

// The jobs no server holds: id, group, whether of this boot, the boot clock
// at its record, the host its server ran on; then what is left of the
// queue's fence, in milliseconds.
constexpr const char* kLeftJobs =
    "SELECT id, job_group, job_boot = $3, coalesce(job_ticks, 0), coalesce(server_host, ''), "
    "(SELECT greatest(0, extract(epoch FROM ends_by - now()) * 1000)::bigint FROM vornd.fences "
    "WHERE queue = $1::int) "
    "FROM vornd.requests WHERE queue = $1::int AND state IN ('started', 'interrupted') "
    "AND job_group IS NOT NULL AND NOT (id = ANY ($2::text[])) ORDER BY id";

std::string fence_text(const std::string& id, const std::string& host, std::chrono::milliseconds wait) {
  // Rounded up, so that the notice does not promise too early a start: 1200 ms reads as 2 s.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  return "Starting nothing for " + std::to_string(seconds) + " s: the job of " + id + " may still run on " +
         (host.empty() ? "another host" : host) +
         ", whose server ends it by then once away from the database (VORND_FENCE_SECONDS)";
}

}  // namespace

std::chrono::seconds fence_horizon(std::chrono::seconds fence_bound) {
  // The fixed parts add up to 5 + 11 + 10 + 4 = 30 s; a bound of 60 s thus gives 90 s plus the
  // job's grace. A longer connection timeout needs its part raised here too, or the fence could
  // pass while the job still runs.
  return kFenceRenewal + kLossFound + kConnectTry + fence_bound + std::chrono::seconds(kJobEndGraceSeconds) +
         kMargin;
}

const char* record_job_statement() { return kRecordJob.c_str(); }

// The boot id and clock are read here, so this must run on the host that has the job.
std::vector<PgParam> record_job_params(int queue, const std::string& id, int process_group,
                                       std::chrono::seconds horizon) {
  return {number_param(queue),
          text_param(id),
          number_param(process_group),
          number_param(horizon.count()),
          text_param(boot_id()),
          number_param(static_cast<int64_t>(boot_clock_ticks()))};
}

Status renew_fence(PgConnection& connection, int queue, std::chrono::seconds horizon) {
  return connection.run_kept(kRenewFence.c_str(), {number_param(queue), number_param(horizon.count())});
}

Status lower_fence(PgConnection& connection, int queue) {
  // least() leaves a fence that has already passed as it is, so this cannot extend one.
  return connection.run("UPDATE vornd.fences SET ends_by = least(ends_by, now()) WHERE queue = $1::int",
                        {number_param(queue)});
}

Status end_or_fence_left_jobs(PgConnection& connection, int queue, const std::string& held_ids,
                              std::vector<QueueNotice>* notices, std::chrono::milliseconds* wait) {
  *wait = std::chrono::milliseconds::zero();
  PgResult left;
  Status status = connection.run(kLeftJobs, {number_param(queue), text_param(held_ids), text_param(boot_id())},
                                 &left);
  // A failed query skips the loop and leaves *wait at zero, so the status must be checked before
  // *wait is used.
  for (int row = 0; status.ok() && row < left.rows(); ++row) {
    const std::string id = left.text(row, 0);
    // A null job_boot reads as false, and the job is then treated as one of another host.
    if (left.flag(row, 2)) {
      const std::string ended = end_leftover_job(id, static_cast<int>(left.number(row, 1, 0)),
                                                 static_cast<uint64_t>(left.number(row, 3, 0)), kLeftoverJobGracePeriod);
      if (!ended.empty()) notices->push_back({QueueNotice::Kind::kInterrupted, id, ended});
      continue;
    }
    // Without a fence row the value is null and reads as -1, which causes no wait.
    const std::chrono::milliseconds fence{left.number(row, 5, 0)};
    // The fence belongs to the queue, so each row carries the same value: with two left jobs and
    // 7000 ms, the first sets *wait and adds the notice, and the second is not greater and adds
    // none.
    if (fence > *wait) {
      *wait = fence;
      notices->push_back({QueueNotice::Kind::kInterrupted, id, fence_text(id, left.text(row, 4), fence)});
    }
  }
  return status;
}

}  // namespace vorn::queue
