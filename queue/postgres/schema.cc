// The database layout, version 6, all in schema `vornd`: version 1's
// tables, made by kCreateTables, and the parts added since, each made where
// missing (so a database of version 1 is brought up to date by the first
// server of this release, and a server whose role does not own the tables
// starts on a database that has them already):
//
//   schema_version  one row: the layout's version, for a later release to
//                   migrate from
//   arrival         a sequence: the order of posts across every poster
//   requests        one row per request of every queue: queue number, id,
//                   element priority, arrival, state (waiting, taken,
//                   started, interrupted, set_aside), the 783-byte element
//                   as posted, the poster's role, the post and start times
//                   and, for a request kept aside, the reason
//   history         one row per request a server finished or found
//                   interrupted, with the element's fields
//   output          a job's output (output_rows.h): rows of bytes at their
//                   byte offset (start) in the output, then an empty last
//                   row once it is whole; made on a database of any layout
//                   version (kCreateOutput)
//
// An id is "PP-AAAAAAAAAAAAAAAA-RRRRRRRR": PP two hex digits of 255 -
// priority, A the arrival in 16 hex digits, R 8 random hex digits (an id
// stays unique should the database hand an arrival out again after a
// failover), so plain byte order of ids is delivery
// order, as with the spool's names, until a request is moved to another
// priority: it keeps its id, and the take orders by priority and arrival.
// Each new row is stamped with the role that posted it (no poster can
// claim another's), and the channel `vornd` notified with the queue
// number in the same transaction, so a post wakes its server only once it
// is committed. The server holds the session
// advisory lock (kQueueLockClass, queue number) while it serves the queue.
//
// Added to layout 1, and made on a database of an earlier release too:
//
//   held_queues     one row per queue that is held: its servers start no
//                   new job; a client adds or removes the row and notifies
//                   the channel `vornd` with the queue number in the same
//                   statement, so a waiting server wakes to a release
//   requests.end_asked
//                   set by a client that cancels a request a server holds
//                   (taken or started), notifying `vornd` with the queue
//                   number in the same statement; the server ends the job,
//                   or does not start it
//
// Added in layout 3 (kShortIds), made where missing:
//
//   queue_numbers   one row per queue: the last short id given in it
//   next_number(queue)
//                   gives the queue's next short id; it runs with its
//                   owner's rights, so a poster needs no grant on
//                   queue_numbers
//   requests.number the request's short id, set by the trigger that stamps
//                   each new row (no poster can choose it); null for a
//                   request posted before layout 3
//   history.number, history.poster
//                   the record's short id, and the role that posted the
//                   request (null for records made before layout 3)
//   requests.after, requests.after_ok, requests.at (kConditions)
//                   what a request waits for: "<id>:<short id>" of each
//                   request it runs after, and whether each must exit 0
//
// Added in layout 4 (kJobFences), made where missing:
//
//   requests.job_group, job_boot, job_ticks
//                   a started job's process group, the boot id of its
//                   host and the boot clock (in /proc's ticks) just after
//                   its leader was made: a server on the same boot ends a
//                   group its dead predecessor left running
//   fences          one row per queue: by when the job its server runs has
//                   surely ended should that server have lost the database
//                   at the last renewal (job_fence.h); a server that takes
//                   the queue over with a job of another host left started
//                   starts nothing before then
//
// Added in layout 4, made where missing: the roles, rights and checking
// functions of a queue many roles share (team_schema.cc).
//
// Added in layout 5, made where missing (team_schema.cc): the post as one
// call of vornd.post_request, in plain SQL, which stamps what the trigger
// stamped before; the trigger now stamps only a row a server inserts
// itself, and the bound on each poster's waiting requests
// (servers.most_waiting).
//
// Added in layout 6, made where missing (team_schema.cc): the roles whose
// posts a server run as root refuses, as it found their local users
// (servers.poster_refusals).
#include "queue/postgres/schema.h"

#include <string>

#include "queue/postgres/team_schema.h"

namespace vorn::queue {

namespace {

constexpr const char* kCreateTables = R"sql(
CREATE TABLE vornd.schema_version (version integer NOT NULL);
INSERT INTO vornd.schema_version VALUES (1);
CREATE SEQUENCE vornd.arrival;
CREATE TABLE vornd.requests (
  queue integer NOT NULL CHECK (queue BETWEEN 1 AND 255),
  id text NOT NULL,
  priority integer NOT NULL CHECK (priority BETWEEN 0 AND 255),
  arrival bigint NOT NULL,
  state text NOT NULL DEFAULT 'waiting'
    CHECK (state IN ('waiting', 'taken', 'started', 'interrupted', 'set_aside')),
  element bytea NOT NULL,
  poster name NOT NULL DEFAULT current_user,
  posted timestamptz NOT NULL DEFAULT now(),
  started timestamptz,
  reason text,
  PRIMARY KEY (queue, id));
CREATE INDEX requests_in_line ON vornd.requests (queue, priority DESC, arrival)
  WHERE state = 'waiting';
CREATE TABLE vornd.history (
  queue integer NOT NULL,
  seq bigserial,
  id text NOT NULL,
  priority integer NOT NULL,
  priority_class integer NOT NULL,
  command bytea NOT NULL,
  directory bytea NOT NULL,
  log_file bytea NOT NULL,
  started bigint NOT NULL,
  duration bigint NOT NULL,
  outcome text NOT NULL,
  value integer NOT NULL,
  recorded timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (queue, seq));
CREATE FUNCTION vornd.stamp_request() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'INSERT' THEN
    NEW.poster := current_user;
    PERFORM pg_notify('vornd', NEW.queue::text);
  ELSE
    NEW.poster := OLD.poster;
  END IF;
  RETURN NEW;
END
$$;
CREATE TRIGGER stamp_request BEFORE INSERT OR UPDATE ON vornd.requests
  FOR EACH ROW EXECUTE FUNCTION vornd.stamp_request();
)sql";

// Each job's output, made on a database of version 1 where it is missing,
// and only then, so that a server whose role does not own the schema starts
// on a database that has it already.
constexpr const char* kCreateOutput = R"sql(
DO $do$
BEGIN
  IF to_regclass('vornd.output') IS NULL THEN
    CREATE TABLE vornd.output (
      queue integer NOT NULL,
      id text NOT NULL,
      start bigint NOT NULL,
      bytes bytea NOT NULL,
      last boolean NOT NULL DEFAULT false,
      written timestamptz NOT NULL DEFAULT now(),
      PRIMARY KEY (queue, id, start, last));
  END IF;
END
$do$;
)sql";

// What lets a poster find where its request is and wait for it to change,
// made on a database of version 1 where it is missing, and only then: each
// part is looked for first, so a server whose role does not own the tables
// starts on a database that has them already.
//
//   requests.taken, server_host, server_pid  when a request was taken, and
//       by which server (its host and process id, which every server sets
//       for its session as vornd.server_host and vornd.server_pid)
//   history_by_id  an index: a request's record found by its id
//   channel vornd_changes  notified with the queue number by every change
//       of a queue's rows and every record added to its history
constexpr const char* kRequestWhereabouts = R"sql(
DO $do$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = 'vornd.requests'::regclass
                 AND attname = 'server_pid' AND NOT attisdropped) THEN
    ALTER TABLE vornd.requests ADD COLUMN IF NOT EXISTS taken timestamptz,
      ADD COLUMN IF NOT EXISTS server_host text, ADD COLUMN IF NOT EXISTS server_pid integer;
  END IF;
  IF to_regclass('vornd.history_by_id') IS NULL THEN
    CREATE INDEX history_by_id ON vornd.history (queue, id);
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = 'vornd.requests'::regclass
                 AND tgname = 'tell_request_change') THEN
    CREATE OR REPLACE FUNCTION vornd.stamp_take() RETURNS trigger LANGUAGE plpgsql AS $fn$
    BEGIN
      NEW.taken := now();
      NEW.server_host := current_setting('vornd.server_host', true);
      NEW.server_pid := NULLIF(current_setting('vornd.server_pid', true), '')::integer;
      RETURN NEW;
    END
    $fn$;
    CREATE TRIGGER stamp_take BEFORE UPDATE ON vornd.requests FOR EACH ROW
      WHEN (NEW.state = 'taken' AND OLD.state = 'waiting') EXECUTE FUNCTION vornd.stamp_take();
    CREATE OR REPLACE FUNCTION vornd.tell_change() RETURNS trigger LANGUAGE plpgsql AS $fn$
    BEGIN
      IF TG_OP = 'DELETE' THEN
        PERFORM pg_notify('vornd_changes', OLD.queue::text);
      ELSE
        PERFORM pg_notify('vornd_changes', NEW.queue::text);
      END IF;
      RETURN NULL;
    END
    $fn$;
    CREATE TRIGGER tell_history_change AFTER INSERT ON vornd.history FOR EACH ROW
      EXECUTE FUNCTION vornd.tell_change();
    CREATE TRIGGER tell_request_change AFTER INSERT OR UPDATE OR DELETE ON vornd.requests
      FOR EACH ROW EXECUTE FUNCTION vornd.tell_change();
  END IF;
END
$do$;
)sql";

// Holding queues and ending held requests, made where missing: each part
// is looked for first, so a server whose role does not own the tables
// starts on a database that has them already.
constexpr const char* kHoldsAndEnds = R"sql(
DO $do$
BEGIN
  IF to_regclass('vornd.held_queues') IS NULL THEN
    CREATE TABLE vornd.held_queues (
      queue integer PRIMARY KEY CHECK (queue BETWEEN 1 AND 255),
      held_since timestamptz NOT NULL DEFAULT now());
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = 'vornd.requests'::regclass
                 AND attname = 'end_asked' AND NOT attisdropped) THEN
    ALTER TABLE vornd.requests ADD COLUMN end_asked boolean NOT NULL DEFAULT false;
  END IF;
END
$do$;
)sql";

// ---- Layout 3: short ids ----
// Each part is looked for first, as for the parts above. The trigger's
// function is replaced to give each new row its number; the function that
// counts runs with its owner's rights (search_path pinned, so that no
// poster's objects stand in for the schema's).
constexpr const char* kShortIds = R"sql(
DO $do$
BEGIN
  IF to_regclass('vornd.queue_numbers') IS NULL THEN
    CREATE TABLE vornd.queue_numbers (
      queue integer PRIMARY KEY CHECK (queue BETWEEN 1 AND 255),
      last bigint NOT NULL);
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = 'vornd.requests'::regclass
                 AND attname = 'number' AND NOT attisdropped) THEN
    ALTER TABLE vornd.requests ADD COLUMN number bigint;
    CREATE INDEX requests_by_number ON vornd.requests (queue, number);
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = 'vornd.history'::regclass
                 AND attname = 'number' AND NOT attisdropped) THEN
    ALTER TABLE vornd.history ADD COLUMN number bigint, ADD COLUMN poster name;
    CREATE INDEX history_by_number ON vornd.history (queue, number);
  END IF;
  IF to_regprocedure('vornd.next_number(integer)') IS NULL THEN
    CREATE FUNCTION vornd.next_number(wanted integer) RETURNS bigint LANGUAGE sql
      SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
      INSERT INTO vornd.queue_numbers AS n (queue, last) VALUES (wanted, 1)
        ON CONFLICT (queue) DO UPDATE SET last = n.last + 1 RETURNING n.last
    $fn$;
    CREATE OR REPLACE FUNCTION vornd.stamp_request() RETURNS trigger LANGUAGE plpgsql AS $fn$
    BEGIN
      IF TG_OP = 'INSERT' THEN
        NEW.poster := current_user;
        NEW.number := vornd.next_number(NEW.queue);
        PERFORM pg_notify('vornd', NEW.queue::text);
      ELSE
        NEW.poster := OLD.poster;
        NEW.number := OLD.number;
      END IF;
      RETURN NEW;
    END
    $fn$;
  END IF;
END
$do$;
)sql";

// ---- Layout 3: conditions of a post ----
constexpr const char* kConditions = R"sql(
DO $do$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = 'vornd.requests'::regclass
                 AND attname = 'after' AND NOT attisdropped) THEN
    ALTER TABLE vornd.requests ADD COLUMN after text[],
      ADD COLUMN after_ok boolean NOT NULL DEFAULT false;
    CREATE INDEX requests_with_conditions ON vornd.requests (queue)
      WHERE after IS NOT NULL AND state = 'waiting';
  END IF;
  -- AT=: the calendar time it waits for, seconds since the epoch.
  IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = 'vornd.requests'::regclass
                 AND attname = 'at' AND NOT attisdropped) THEN
    ALTER TABLE vornd.requests ADD COLUMN at bigint;
  END IF;
END
$do$;
)sql";

// ---- Layout 4: the started job's process, and the queue's fence ----
constexpr const char* kJobFences = R"sql(
DO $do$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = 'vornd.requests'::regclass
                 AND attname = 'job_group' AND NOT attisdropped) THEN
    ALTER TABLE vornd.requests ADD COLUMN job_group integer, ADD COLUMN job_boot text,
      ADD COLUMN job_ticks bigint;
  END IF;
  IF to_regclass('vornd.fences') IS NULL THEN
    CREATE TABLE vornd.fences (
      queue integer PRIMARY KEY CHECK (queue BETWEEN 1 AND 255),
      ends_by timestamptz NOT NULL);
  END IF;
END
$do$;
)sql";

constexpr const char* kReadVersion = "SELECT max(version) FROM vornd.schema_version";

// Reads the version; 0 when the schema or its version table is missing.
Status read_version(PgConnection& connection, int* version) {
  *version = 0;
  PgResult found;
  Status status =
      connection.run("SELECT to_regclass('vornd.schema_version') IS NOT NULL", {}, &found);
  if (!status.ok() || !found.flag(0, 0)) return status;
  PgResult result;
  status = connection.run(kReadVersion, {}, &result);
  if (status.ok()) *version = static_cast<int>(result.number(0, 0, 0));
  return status;
}

// The same in one round trip where the table is there, as it is for every
// client but the first: the look for it follows a failed read only. Not
// inside a transaction, which that failure would end.
Status read_version_at_once(PgConnection& connection, int* version) {
  PgResult result;
  if (!connection.run(kReadVersion, {}, &result).ok()) return read_version(connection, version);
  *version = static_cast<int>(result.number(0, 0, 0));
  return {};
}

Status newer_schema(const PgConnection& connection, int version) {
  return {kErrorInvalidParameter, "the queues in " + connection.masked() + " have layout version " +
                                      std::to_string(version) + ", newer than this release's (" +
                                      std::to_string(kSchemaVersion) + ")"};
}

}  // namespace

Status create_schema(PgConnection& connection, std::vector<std::string>* warnings) {
  PgTransaction transaction(connection);
  if (!transaction.begun().ok()) return transaction.begun();
  // Servers starting together make it once: the second waits here, then
  // finds it made.
  Status status = connection.run("SELECT pg_advisory_xact_lock($1::int, 0)",
                                 {number_param(kQueueLockClass)});
  int version = 0;
  if (status.ok()) status = read_version(connection, &version);
  if (status.ok() && version > kSchemaVersion) return newer_schema(connection, version);
  if (status.ok() && version == 0) status = connection.run_script("CREATE SCHEMA IF NOT EXISTS vornd");
  if (status.ok() && version == 0) status = connection.run_script(kCreateTables);
  if (status.ok()) status = connection.run_script(kHoldsAndEnds);
  if (status.ok()) status = connection.run_script(kRequestWhereabouts);
  if (status.ok()) status = connection.run_script(kCreateOutput);
  if (status.ok()) status = connection.run_script(kShortIds);
  if (status.ok()) status = connection.run_script(kConditions);
  if (status.ok()) status = connection.run_script(kJobFences);
  if (status.ok()) status = create_team_parts(connection, warnings);
  if (status.ok() && version < kSchemaVersion) {
    status = connection.run("UPDATE vornd.schema_version SET version = $1::int",
                            {number_param(kSchemaVersion)});
  }
  if (status.ok()) status = transaction.commit();
  if (!status.ok()) status.message = "cannot prepare the queues: " + status.message;
  return status;
}

Status check_schema(PgConnection& connection) {
  int version = 0;
  Status status = read_version_at_once(connection, &version);
  if (status.result == kErrorAccessDenied) {
    status.message += ": this role may not use the queues until the database's administrator runs "
                      "GRANT vornd_posters TO it";
  }
  if (!status.ok()) return status;
  if (version == 0) {
    return {kErrorPathNotFound, connection.masked() +
                                    " holds no queues yet: start vornd on it once to make them"};
  }
  if (version > kSchemaVersion) return newer_schema(connection, version);
  if (version < kSchemaVersion) {
    return {kErrorPathNotFound, "the queues in " + connection.masked() + " have layout version " +
                                    std::to_string(version) +
                                    " of an earlier release: start this release's vornd on them "
                                    "once to bring them up to date"};
  }
  return {};
}

Status queue_is_held(PgConnection& connection, int queue, bool* held) {
  PgResult rows;
  Status status = connection.run("SELECT EXISTS (SELECT 1 FROM vornd.held_queues WHERE queue = $1::int)",
                                 {number_param(queue)}, &rows);
  *held = status.ok() && rows.flag(0, 0);
  return status;
}

}  // namespace vorn::queue
