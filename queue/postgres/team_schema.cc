// Layouts 4 and 5: one queue, many roles. Made where missing, as the
// parts of schema.cc are:
//
//   roles vornd_posters, vornd_operators (a member of vornd_posters) and
//                   vornd_servers, NOLOGIN, made by a server whose role may
//                   make roles; an administrator grants them to people
//   servers         one row per queue: the role and the database process
//                   of the server that last took its lock, whether it
//                   runs each poster's requests as that poster (a server
//                   run as root) and, from layout 5, its bound on each
//                   poster's waiting requests (most_waiting, 0 for none)
//                   and, from layout 6, the roles whose posts it refuses
//                   (poster_refusals: role to why, poster_refusals.h);
//                   written by servers only, so the lock of anybody else
//                   never reads as the queue served
//   output.poster   whose output it is, stamped from the request's row
//
// Who is who: the servers are the schema's owner, superusers and members
// of vornd_servers; the operators are the servers and the members of
// vornd_operators. Every role is subject to row-level security but the
// owner and superusers: every row of requests, history, held_queues and
// servers may be read; a job's output only by its poster and operators;
// requests (from layout 5), history, output, held_queues, servers and
// queue_numbers are inserted by servers only; a poster posts through
// post_request, which stamps the poster, id, arrival and short id (from
// session_user, the arrival sequence and next_number, with the owner's
// rights), and changes only the priority of its own rows (operators: of
// anybody's). What a poster does beyond that goes through functions that
// run with the owner's rights and check the caller first (check_own):
// cancel_request, remove_aside (a discard, or the first half of a
// repost), set_held (operators only); a refusal of theirs has the state
// kRefusalState. A post of a special command or of a priority class above
// REGULAR is refused unless an operator makes it; so is one to a queue
// whose server runs only its own role's requests, and one past the
// server's bound (post_request; check_post for a server's own rows).
// A superuser server also keeps every role but the servers from the
// two-key advisory locks, so that nobody else can hold a queue's lock.
#include "queue/postgres/team_schema.h"

#include <algorithm>
#include <cstdint>

#include "queue/most_waiting.h"

namespace vorn::queue {

namespace {

// Each role is made in a block of its own: a server of another database
// of the cluster may be making it at the same moment.
constexpr const char* kMakeRoles = R"sql(
DO $do$
DECLARE
  wanted name;
BEGIN
  IF NOT (SELECT rolsuper OR rolcreaterole FROM pg_roles WHERE rolname = current_user) THEN
    RETURN;
  END IF;
  FOREACH wanted IN ARRAY ARRAY['vornd_posters', 'vornd_operators', 'vornd_servers']::name[] LOOP
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = wanted) THEN
      BEGIN
        EXECUTE format('CREATE ROLE %I NOLOGIN', wanted);
      EXCEPTION WHEN duplicate_object OR unique_violation THEN
        NULL;
      END;
    END IF;
  END LOOP;
  IF NOT pg_has_role('vornd_operators', 'vornd_posters', 'MEMBER') THEN
    GRANT vornd_posters TO vornd_operators;
  END IF;
END
$do$;
)sql";

// Whom a role is: a member of the schema's owner (superusers are members
// of every role) or of one of groups. A role that is gone is nobody.
constexpr const char* kIdentityFunctions = R"sql(
CREATE FUNCTION vornd.role_is(who name, groups name[]) RETURNS boolean LANGUAGE sql STABLE
  SET search_path = pg_catalog, pg_temp AS $fn$
  SELECT EXISTS (SELECT 1 FROM pg_roles m, pg_roles g WHERE m.rolname = who
    AND (g.rolname = ANY (groups) OR g.oid = (SELECT nspowner FROM pg_namespace WHERE nspname = 'vornd'))
    AND pg_has_role(m.oid, g.oid, 'MEMBER'))
$fn$;
CREATE FUNCTION vornd.is_server() RETURNS boolean LANGUAGE sql STABLE
  SET search_path = pg_catalog, pg_temp AS $fn$
  SELECT vornd.role_is(session_user, '{vornd_servers}')
$fn$;
CREATE FUNCTION vornd.is_operator() RETURNS boolean LANGUAGE sql STABLE
  SET search_path = pg_catalog, pg_temp AS $fn$
  SELECT vornd.role_is(session_user, '{vornd_servers,vornd_operators}')
$fn$;
)sql";

// The element's fields (queue/job_request.h): a text field ends at its
// first zero byte; the priority class is four bytes, least significant
// first (the parentheses matter: the operators share one precedence).
constexpr const char* kElementFunctions = R"sql(
CREATE FUNCTION vornd.element_text(element bytea, start integer, size integer) RETURNS bytea
  LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, pg_temp AS $fn$
  SELECT CASE WHEN position('\x00'::bytea IN f) > 0 THEN substring(f FROM 1 FOR position('\x00'::bytea IN f) - 1)
         ELSE f END
  FROM (SELECT substring(element FROM start + 1 FOR size) AS f) AS field
$fn$;
CREATE FUNCTION vornd.element_class(element bytea) RETURNS integer
  LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, pg_temp AS $fn$
  SELECT CASE WHEN length(element) >= 783 THEN get_byte(element, 779) | (get_byte(element, 780) << 8)
    | (get_byte(element, 781) << 16) | (get_byte(element, 782) << 24) ELSE 0 END
$fn$;
)sql";

// What a server will not run is refused when it is posted: a post of a
// role without the grant to post; any post of another role to a queue
// whose server runs its own role's requests only; one of a role whose
// local user the queue's server, run as root, will not run as (the line
// it published, poster_refusals.h); from anybody but an
// operator, a special command, a class above REGULAR (2), or a post past
// the server's bound on each poster's waiting requests, counted under a
// lock of the poster's taken first, so that two posts at once cannot both
// pass it (each statement here reads what was committed before it began).
constexpr const char* kCheckPost = R"sql(
CREATE OR REPLACE FUNCTION vornd.check_post(wanted_queue integer, wanted_element bytea) RETURNS void
  LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  s vornd.servers;
  mine bigint;
BEGIN
  IF NOT has_any_column_privilege(session_user, 'vornd.requests', 'INSERT') THEN
    RAISE EXCEPTION 'permission denied to post to the queues' USING ERRCODE = 'insufficient_privilege';
  END IF;
  SELECT * INTO s FROM vornd.servers WHERE queue = wanted_queue;
  IF FOUND AND NOT s.runs_posters AND s.role <> session_user THEN
    PERFORM vornd.refuse(format('queue %s is served by role %s, which runs only its own role''s requests (a server '
      'run as root runs each poster''s)', wanted_queue, s.role));
  END IF;
  IF FOUND AND s.runs_posters AND s.poster_refusals ? session_user THEN
    PERFORM vornd.refuse(s.poster_refusals ->> session_user);
  END IF;
  IF vornd.is_operator() THEN
    RETURN;
  END IF;
  IF substring(wanted_element FROM 5 FOR 2) = '\x3a3a'::bytea THEN
    PERFORM vornd.refuse('only an operator of the queues (a member of vornd_operators) may post a special command');
  END IF;
  IF vornd.element_class(wanted_element) > 2 THEN
    PERFORM vornd.refuse(format('only an operator of the queues (a member of vornd_operators) may post at priority '
      'class %s', vornd.element_class(wanted_element)));
  END IF;
  IF s.most_waiting > 0 THEN
    PERFORM pg_advisory_xact_lock(hashtext('vornd poster ' || wanted_queue || ' ' || session_user));
    SELECT count(*) INTO mine FROM vornd.requests
      WHERE queue = wanted_queue AND poster = session_user AND state = 'waiting';
    IF mine >= s.most_waiting THEN
      PERFORM vornd.refuse(format('the queue takes at most %s waiting requests of each poster, and %s of yours wait: '
        'post it once one has started', s.most_waiting, mine));
    END IF;
  END IF;
END
$fn$;
)sql";

// Replaces layout 3's trigger function: it runs with the owner's rights
// now, and stamps the id and arrival of every row a server inserts itself
// but a server's own choice of them (posters post through post_request).
// A change of anything but the priority and the end asked for is a
// server's.
constexpr const char* kStampRequest = R"sql(
CREATE OR REPLACE FUNCTION vornd.stamp_request() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp AS $fn$
BEGIN
  IF TG_OP = 'UPDATE' THEN
    NEW.poster := OLD.poster;
    NEW.number := OLD.number;
    IF (NEW.queue, NEW.id, NEW.arrival, NEW.state, NEW.element, NEW.reason, NEW.started, NEW.after,
        NEW.after_ok, NEW.at) IS DISTINCT FROM (OLD.queue, OLD.id, OLD.arrival, OLD.state, OLD.element,
        OLD.reason, OLD.started, OLD.after, OLD.after_ok, OLD.at) AND NOT vornd.is_server() THEN
      RAISE EXCEPTION 'only a server of the queues changes more of % than its priority', OLD.id
        USING ERRCODE = 'insufficient_privilege';
    END IF;
    RETURN NEW;
  END IF;
  NEW.poster := session_user;
  PERFORM vornd.check_post(NEW.queue, NEW.element);
  IF NEW.arrival IS NULL OR NEW.id IS NULL OR NOT vornd.is_server() THEN
    NEW.arrival := nextval('vornd.arrival');
    NEW.id := lpad(to_hex(255 - NEW.priority), 2, '0') || '-' || lpad(to_hex(NEW.arrival), 16, '0') || '-' ||
      lpad(to_hex(floor(random() * 4294967296)::bigint), 8, '0');
  END IF;
  NEW.number := vornd.next_number(NEW.queue);
  PERFORM pg_notify('vornd', NEW.queue::text);
  PERFORM pg_notify('vornd_changes', NEW.queue::text);
  RETURN NEW;
END
$fn$;
)sql";

// Whose output a row is, for the rows each role may read.
constexpr const char* kStampOutput = R"sql(
CREATE OR REPLACE FUNCTION vornd.stamp_output() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp AS $fn$
BEGIN
  NEW.poster := coalesce((SELECT poster FROM vornd.requests WHERE queue = NEW.queue AND id = NEW.id),
    (SELECT poster FROM vornd.history WHERE queue = NEW.queue AND id = NEW.id ORDER BY seq DESC LIMIT 1));
  RETURN NEW;
END
$fn$;
CREATE TRIGGER stamp_output BEFORE INSERT ON vornd.output FOR EACH ROW EXECUTE FUNCTION vornd.stamp_output();
)sql";

// A poster's own removals, each with its record in the same transaction.
// record_removal is for these functions alone (EXECUTE revoked below).
constexpr const char* kPosterFunctions = R"sql(
CREATE FUNCTION vornd.record_removal(r vornd.requests, outcome text) RETURNS void LANGUAGE sql
  SET search_path = pg_catalog, pg_temp AS $fn$
  SELECT set_config('synchronous_commit', 'on', true);
  INSERT INTO vornd.history (queue, id, priority, priority_class, command, directory, log_file, started,
    duration, outcome, value, number, poster)
  VALUES (r.queue, r.id, r.priority, vornd.element_class(r.element), vornd.element_text(r.element, 4, 255),
    vornd.element_text(r.element, 259, 260), vornd.element_text(r.element, 519, 260), -1, -1, outcome, 0,
    r.number, r.poster);
$fn$;
REVOKE EXECUTE ON FUNCTION vornd.record_removal(vornd.requests, text) FROM PUBLIC;
CREATE FUNCTION vornd.cancel_request(wanted_queue integer, wanted_id text) RETURNS text LANGUAGE plpgsql
  SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  r vornd.requests;
BEGIN
  SELECT * INTO r FROM vornd.requests WHERE queue = wanted_queue AND id = wanted_id FOR UPDATE;
  IF NOT FOUND THEN
    RETURN CASE WHEN EXISTS (SELECT 1 FROM vornd.history WHERE queue = wanted_queue AND id = wanted_id)
      THEN 'finished' ELSE 'not_found' END;
  END IF;
  PERFORM vornd.check_own(r.poster, r.id, 'cancel it');
  IF r.state = 'waiting' THEN
    DELETE FROM vornd.requests WHERE queue = wanted_queue AND id = wanted_id;
    PERFORM vornd.record_removal(r, 'cancelled');
    RETURN 'cancelled';
  ELSIF r.state IN ('taken', 'started') THEN
    UPDATE vornd.requests SET end_asked = true WHERE queue = wanted_queue AND id = wanted_id;
    PERFORM pg_notify('vornd', wanted_queue::text);
    RETURN 'in_hand';
  END IF;
  RETURN 'aside';
END
$fn$;
CREATE FUNCTION vornd.remove_aside(wanted_queue integer, wanted_id text, discarding boolean) RETURNS bytea
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  r vornd.requests;
BEGIN
  SELECT * INTO r FROM vornd.requests WHERE queue = wanted_queue AND id = wanted_id
    AND state IN ('interrupted', 'set_aside') FOR UPDATE;
  IF NOT FOUND THEN
    RETURN NULL;
  END IF;
  PERFORM vornd.check_own(r.poster, r.id, CASE WHEN discarding THEN 'discard it' ELSE 'repost it' END);
  DELETE FROM vornd.requests WHERE queue = wanted_queue AND id = wanted_id;
  IF discarding THEN
    PERFORM vornd.record_removal(r, 'discarded');
  END IF;
  RETURN r.element;
END
$fn$;
)sql";

// Refusals of who the caller is, raised with the state kRefusalState, so
// that a client tells them from a fault of the database. refuse is
// PL/pgSQL, the only way to raise, and is called only to refuse: a post
// that passes never loads the language.
constexpr const char* kRefusals = R"sql(
CREATE OR REPLACE FUNCTION vornd.refuse(why text, state text DEFAULT 'VR001') RETURNS void LANGUAGE plpgsql
  SET search_path = pg_catalog, pg_temp AS $fn$
BEGIN
  RAISE EXCEPTION '%', why USING ERRCODE = state;
END
$fn$;
CREATE OR REPLACE FUNCTION vornd.check_own(poster name, request text, doing text) RETURNS void LANGUAGE plpgsql STABLE
  SET search_path = pg_catalog, pg_temp AS $fn$
BEGIN
  IF poster IS DISTINCT FROM session_user AND NOT vornd.is_operator() THEN
    PERFORM vornd.refuse(format('%s was posted by %s: only its poster or an operator (a member of vornd_operators) may %s',
      request, poster, doing));
  END IF;
END
$fn$;
CREATE OR REPLACE FUNCTION vornd.set_held(wanted_queue integer, holding boolean) RETURNS boolean LANGUAGE plpgsql
  SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  changed integer;
BEGIN
  IF NOT vornd.is_operator() THEN
    PERFORM vornd.refuse(format('only an operator (a member of vornd_operators) may %s this queue',
      CASE WHEN holding THEN 'hold' ELSE 'release' END));
  END IF;
  IF holding THEN
    INSERT INTO vornd.held_queues (queue) VALUES (wanted_queue) ON CONFLICT DO NOTHING;
  ELSE
    DELETE FROM vornd.held_queues WHERE queue = wanted_queue;
  END IF;
  GET DIAGNOSTICS changed = ROW_COUNT;
  IF changed > 0 THEN
    PERFORM pg_notify('vornd', wanted_queue::text);
  END IF;
  RETURN changed > 0;
END
$fn$;
)sql";

// Layout 5: a post is one call of post_request, plain SQL with the owner's
// rights, so that a session's first post compiles no trigger's code: it
// stamps the poster, id, arrival and short id, wakes the queue's server,
// and waits for the disk before it answers. A fresh session pays for every
// object a statement names, so the post names few: check_post runs only
// for a post that it may refuse (from a role without the grant, to a
// queue whose server runs its own role's requests only or bounds each
// poster's, of a special command or a class other than 0 to 2). Whoever
// may insert into requests may post; nobody but a server inserts a row
// itself any more, and one a server inserts without a short id is stamped
// by stamp_request as before.
constexpr const char* kPostRequest = R"sql(
DROP FUNCTION IF EXISTS vornd.check_post(vornd.requests);
ALTER TABLE vornd.servers ADD COLUMN IF NOT EXISTS most_waiting integer NOT NULL DEFAULT 0;
ALTER TABLE vornd.servers ADD COLUMN IF NOT EXISTS poster_refusals jsonb NOT NULL DEFAULT '{}';
CREATE INDEX IF NOT EXISTS requests_waiting_by_poster ON vornd.requests (queue, poster) WHERE state = 'waiting';
ALTER TABLE vornd.requests ALTER COLUMN poster SET DEFAULT session_user;
DROP TRIGGER IF EXISTS stamp_request ON vornd.requests;
CREATE TRIGGER stamp_request BEFORE UPDATE ON vornd.requests FOR EACH ROW EXECUTE FUNCTION vornd.stamp_request();
DROP TRIGGER IF EXISTS stamp_server_row ON vornd.requests;
CREATE TRIGGER stamp_server_row BEFORE INSERT ON vornd.requests FOR EACH ROW WHEN (NEW.number IS NULL)
  EXECUTE FUNCTION vornd.stamp_request();
DROP TRIGGER IF EXISTS tell_request_change ON vornd.requests;
CREATE TRIGGER tell_request_change AFTER UPDATE OR DELETE ON vornd.requests
  FOR EACH ROW EXECUTE FUNCTION vornd.tell_change();
DROP POLICY IF EXISTS posts_wait ON vornd.requests;
DROP POLICY IF EXISTS servers_insert ON vornd.requests;
CREATE POLICY servers_insert ON vornd.requests FOR INSERT WITH CHECK ((SELECT vornd.is_server()));
CREATE OR REPLACE FUNCTION vornd.post_request(wanted_queue integer, wanted_priority integer, wanted_element bytea,
    wanted_after text[], wanted_after_ok boolean, wanted_at bigint)
  RETURNS TABLE (posted_id text, posted_number bigint) LANGUAGE sql SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp AS $fn$
  SELECT vornd.check_post(wanted_queue, wanted_element)
    FROM (SELECT 1) AS one LEFT JOIN vornd.servers s ON s.queue = wanted_queue
    WHERE NOT has_any_column_privilege(session_user, 'vornd.requests', 'INSERT') OR s.most_waiting > 0
      OR (s.role <> session_user AND NOT s.runs_posters) OR (s.runs_posters AND s.poster_refusals ? session_user)
      OR substring(wanted_element FROM 5 FOR 2) = '\x3a3a'::bytea
      OR substring(wanted_element FROM 780 FOR 4) NOT IN ('\x00000000'::bytea, '\x01000000', '\x02000000');
  INSERT INTO vornd.requests AS r (queue, id, priority, arrival, element, poster, number, after, after_ok, at)
    SELECT wanted_queue, lpad(to_hex(255 - wanted_priority), 2, '0') || '-' || lpad(to_hex(a), 16, '0') || '-' ||
        lpad(to_hex(floor(random() * 4294967296)::bigint), 8, '0'),
      wanted_priority, a, wanted_element, session_user, vornd.next_number(wanted_queue), wanted_after,
      wanted_after_ok, wanted_at
    FROM nextval('vornd.arrival') AS a, set_config('synchronous_commit', 'on', true) AS durable,
      pg_notify('vornd', wanted_queue::text) AS woken, pg_notify('vornd_changes', wanted_queue::text) AS changed
    RETURNING r.id, r.number;
$fn$;
)sql";

// The rows each role may reach (the owner and superusers pass by them).
constexpr const char* kRowSecurity = R"sql(
ALTER TABLE vornd.requests ENABLE ROW LEVEL SECURITY;
CREATE POLICY everyone_sees ON vornd.requests FOR SELECT USING (true);
CREATE POLICY posts_wait ON vornd.requests FOR INSERT WITH CHECK ((SELECT vornd.is_server()) OR
  (state = 'waiting' AND NOT end_asked AND started IS NULL AND reason IS NULL AND taken IS NULL
   AND server_host IS NULL AND server_pid IS NULL));
CREATE POLICY own_or_operated ON vornd.requests FOR UPDATE
  USING (poster = session_user OR (SELECT vornd.is_operator()));
CREATE POLICY servers_remove ON vornd.requests FOR DELETE USING ((SELECT vornd.is_server()));
ALTER TABLE vornd.history ENABLE ROW LEVEL SECURITY;
CREATE POLICY everyone_reads ON vornd.history FOR SELECT USING (true);
CREATE POLICY servers_write ON vornd.history USING ((SELECT vornd.is_server())) WITH CHECK ((SELECT vornd.is_server()));
ALTER TABLE vornd.held_queues ENABLE ROW LEVEL SECURITY;
CREATE POLICY everyone_reads ON vornd.held_queues FOR SELECT USING (true);
CREATE POLICY servers_write ON vornd.held_queues USING ((SELECT vornd.is_server())) WITH CHECK ((SELECT vornd.is_server()));
ALTER TABLE vornd.queue_numbers ENABLE ROW LEVEL SECURITY;
CREATE POLICY servers_write ON vornd.queue_numbers USING ((SELECT vornd.is_server())) WITH CHECK ((SELECT vornd.is_server()));
REVOKE EXECUTE ON FUNCTION vornd.next_number(integer) FROM PUBLIC;
)sql";

constexpr const char* kServersTable = R"sql(
CREATE TABLE vornd.servers (
  queue integer PRIMARY KEY CHECK (queue BETWEEN 1 AND 255),
  role name NOT NULL,
  backend_pid integer NOT NULL,
  runs_posters boolean NOT NULL,
  since timestamptz NOT NULL DEFAULT now());
ALTER TABLE vornd.servers ENABLE ROW LEVEL SECURITY;
CREATE POLICY everyone_reads ON vornd.servers FOR SELECT USING (true);
CREATE POLICY servers_write ON vornd.servers USING ((SELECT vornd.is_server())) WITH CHECK ((SELECT vornd.is_server()));
)sql";

constexpr const char* kOutputRights = R"sql(
ALTER TABLE vornd.output ADD COLUMN poster name;
ALTER TABLE vornd.output ENABLE ROW LEVEL SECURITY;
CREATE POLICY own_output ON vornd.output FOR SELECT USING (poster = session_user OR (SELECT vornd.is_operator()));
CREATE POLICY servers_write ON vornd.output USING ((SELECT vornd.is_server())) WITH CHECK ((SELECT vornd.is_server()));
)sql";

// Each part of layouts 4 and 5 with the look that finds it missing (true
// then), made in this order where missing.
struct Part {
  const char* missing;
  std::vector<const char*> scripts;
};

const Part kParts[] = {
    {"SELECT to_regprocedure('vornd.role_is(name, name[])') IS NULL", {kIdentityFunctions, kElementFunctions}},
    {"SELECT to_regclass('vornd.servers') IS NULL", {kServersTable}},
    {"SELECT to_regprocedure('vornd.cancel_request(integer, text)') IS NULL",
     {kCheckPost, kPosterFunctions, kRowSecurity}},
    {"SELECT NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = 'vornd.output'::regclass "
     "AND attname = 'poster' AND NOT attisdropped)",
     {kOutputRights, kStampOutput}},
    // Made again should an earlier layout's part have replaced it.
    {"SELECT NOT prosecdef FROM pg_proc WHERE oid = 'vornd.stamp_request()'::regprocedure", {kStampRequest}},
    {"SELECT to_regprocedure('vornd.post_request(integer, integer, bytea, text[], boolean, bigint)') IS NULL",
     {kRefusals, kCheckPost, kStampRequest, kPostRequest}},
    // Layout 6: the roles a server run as root will not run, refused.
    {"SELECT NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = 'vornd.servers'::regclass "
     "AND attname = 'poster_refusals' AND NOT attisdropped)",
     {kCheckPost, kPostRequest}},
};

// Run by the schema's owner at every start, so that roles made since are
// granted too. Any role may read the layout's version, so that a post of
// one without the grant is refused for what it is. A poster's grant to
// insert the columns of a post is what lets it call post_request; it
// changes only a priority.
constexpr const char* kGrants = R"sql(
GRANT USAGE ON SCHEMA vornd TO PUBLIC;
GRANT SELECT ON vornd.schema_version TO PUBLIC;
-- Whether a queue is served comes back with every post, whatever the
-- poster's grants; who serves is in pg_locks and pg_stat_activity anyway.
GRANT SELECT ON vornd.servers TO PUBLIC;
GRANT SELECT ON vornd.schema_version, vornd.requests, vornd.history, vornd.output, vornd.held_queues,
  vornd.servers TO vornd_posters, vornd_servers;
GRANT INSERT (queue, priority, element, after, after_ok, at), UPDATE (priority) ON vornd.requests TO vornd_posters;
GRANT INSERT, UPDATE, DELETE ON vornd.requests, vornd.history, vornd.output, vornd.held_queues, vornd.servers
  TO vornd_servers;
GRANT SELECT, INSERT, UPDATE ON vornd.queue_numbers TO vornd_servers;
GRANT SELECT, INSERT, UPDATE ON vornd.fences TO vornd_servers;
GRANT USAGE ON SEQUENCE vornd.arrival, vornd.history_seq_seq TO vornd_servers;
)sql";

// The two-key advisory lock functions, which anybody may call by default.
constexpr const char* kLockFunctions =
    "pg_advisory_lock(integer, integer), pg_advisory_lock_shared(integer, integer), "
    "pg_try_advisory_lock(integer, integer), pg_try_advisory_lock_shared(integer, integer), "
    "pg_advisory_xact_lock(integer, integer), pg_advisory_xact_lock_shared(integer, integer), "
    "pg_try_advisory_xact_lock(integer, integer), pg_try_advisory_xact_lock_shared(integer, integer)";

// owner: the schema owner's name as an identifier.
std::string lock_grants(const std::string& owner) {
  return std::string("REVOKE EXECUTE ON FUNCTION ") + kLockFunctions + " FROM PUBLIC; GRANT EXECUTE ON FUNCTION " +
         kLockFunctions + " TO vornd_servers, " + owner + ";";
}

Status make_missing_parts(PgConnection& connection) {
  for (const Part& part : kParts) {
    PgResult missing;
    Status status = connection.run(part.missing, {}, &missing);
    for (const char* script : part.scripts) {
      if (status.ok() && missing.flag(0, 0)) status = connection.run_script(script);
    }
    if (!status.ok()) return status;
  }
  return {};
}

// What this session's role is and may do: whether the roles are all
// there, it owns the schema, it is a superuser, the posters' group has
// members, and PUBLIC may still take the queues' locks.
struct Standing {
  bool roles = false;
  bool owner = false;
  bool superuser = false;
  bool shared = false;
  bool locks_open = false;
  std::string owner_name;  // as an identifier
};

Status read_standing(PgConnection& connection, Standing* standing) {
  PgResult rows;
  Status status = connection.run(
      "SELECT (SELECT count(*) = 3 FROM pg_roles WHERE rolname IN ('vornd_posters', 'vornd_operators', "
      "'vornd_servers')), pg_has_role(current_user, (SELECT nspowner FROM pg_namespace WHERE nspname = 'vornd'), "
      "'USAGE'), (SELECT rolsuper FROM pg_roles WHERE rolname = current_user), "
      "EXISTS (SELECT 1 FROM pg_auth_members m JOIN pg_roles g ON g.oid = m.roleid "
      "WHERE g.rolname IN ('vornd_posters', 'vornd_operators')), "
      "has_function_privilege('public', 'pg_advisory_lock(integer, integer)', 'EXECUTE'), "
      "(SELECT nspowner::regrole::text FROM pg_namespace WHERE nspname = 'vornd')",
      {}, &rows);
  if (!status.ok()) return status;
  *standing = {rows.flag(0, 0), rows.flag(0, 1), rows.flag(0, 2), rows.flag(0, 3), rows.flag(0, 4), rows.text(0, 5)};
  return {};
}

}  // namespace

// The lock's holder read from the functions beneath pg_locks and
// pg_stat_activity: a session's first look plans no view.
std::string served_test(const char* lock_class, const char* queue) {
  return std::string("EXISTS (SELECT 1 FROM vornd.servers s, pg_lock_status() l, "
                     "pg_stat_get_activity(s.backend_pid) a WHERE s.queue = ") +
         queue + "::int AND l.pid = s.backend_pid AND pg_get_userbyid(a.usesysid) = s.role "
                 "AND l.locktype = 'advisory' AND l.granted "
                 "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                 "AND l.classid = " +
         lock_class + "::int::oid AND l.objid = " + queue + "::int::oid AND l.objsubid = 2)";
}

Status create_team_parts(PgConnection& connection, std::vector<std::string>* warnings) {
  Status status = connection.run_script(kMakeRoles);
  if (status.ok()) status = make_missing_parts(connection);
  Standing standing;
  if (status.ok()) status = read_standing(connection, &standing);
  if (!status.ok()) return status;
  if (!standing.roles) {
    warnings->push_back(
        "The roles vornd_posters, vornd_operators and vornd_servers are missing, and this server's role may not "
        "make them: to share the queues, a superuser runs CREATE ROLE vornd_posters NOLOGIN; CREATE ROLE "
        "vornd_operators NOLOGIN IN ROLE vornd_posters; CREATE ROLE vornd_servers NOLOGIN; and this server is "
        "started again");
    return {};
  }
  if (standing.owner) status = connection.run_script(kGrants);
  if (status.ok() && standing.locks_open && standing.superuser) status = connection.run_script(lock_grants(standing.owner_name).c_str());
  if (status.ok() && standing.locks_open && !standing.superuser && standing.shared) {
    warnings->push_back("Any role may take the queues' locks, and so keep a server from its queue: a superuser "
                        "runs, in this database: " + lock_grants(standing.owner_name));
  }
  return status;
}

Status claim_queue(PgConnection& connection, int queue, bool runs_posters) {
  return connection.run(
      "INSERT INTO vornd.servers AS s (queue, role, backend_pid, runs_posters, most_waiting) "
      "VALUES ($1::int, session_user, pg_backend_pid(), $2::boolean, $3::int) ON CONFLICT (queue) DO UPDATE "
      "SET role = excluded.role, backend_pid = excluded.backend_pid, runs_posters = excluded.runs_posters, "
      "most_waiting = excluded.most_waiting, poster_refusals = '{}', since = now()",
      {number_param(queue), text_param(runs_posters ? "true" : "false"),
       number_param(static_cast<int64_t>(std::min<std::size_t>(most_waiting_setting(), INT32_MAX)))});
}

}  // namespace vorn::queue
