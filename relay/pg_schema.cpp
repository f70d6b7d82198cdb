/*
 * Brings a database to the relay's table layout and holds the SQL that defines it. The script
 * creates the tables for prekey bundles, prekey pools and recipients' queues, plus the plpgsql
 * functions that change them, so row locking and queue counts are kept inside the server. At
 * startup the C++ part takes an advisory lock, reads the stored version, sends the missing steps
 * and the new version number as one script, then releases the lock. The functions depend on each
 * other's rules: those that add or remove queued envelopes lock the recipient's row in `queues`
 * first and change its count in the same transaction.
 */
#include "relay/pg_schema.h"

#include <iterator>
#include <string>

#include <fmt/format.h>

namespace qelvo::relay::pg_schema {
namespace {

// Held for the session while the layout is checked or made, so that nodes
// starting at once take turns. Any fixed number would do; this one is the
// schema's name spelled in bytes.
constexpr std::int64_t kLayoutLock = 0x71656c766f;

// Every write that adds to or takes from a recipient's queue first locks
// the recipient's row in `queues`, and writes that lock several lock them in
// ascending order of the address, so concurrent writers never deadlock.
// Holding that row while taking a cursor from the sequence and until the
// commit means that, for one recipient, cursors become visible in increasing
// order: a reader who has seen cursor n will never later find a smaller one.
// The row also keeps the queue's length, so the cap costs no count.
constexpr std::string_view kLayout = R"sql(
CREATE SCHEMA qelvo;

CREATE TABLE qelvo.layout (
  id      integer PRIMARY KEY CHECK (id = 1),
  version integer NOT NULL
);

CREATE TABLE qelvo.bundles (
  address           bytea PRIMARY KEY,
  identity_key      bytea NOT NULL,
  signed_prekey     bytea NOT NULL,
  signed_prekey_sig bytea NOT NULL,
  signed_prekey_id  bigint NOT NULL,
  -- Both NULL when the device published no fallback prekey.
  fallback_key_id   bigint,
  fallback_key      bytea
);

-- seq orders an address's pool: its oldest key is handed out first.
CREATE TABLE qelvo.prekey_pool (
  seq     bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  address bytea NOT NULL,
  key     bytea NOT NULL,
  key_id  bigint NOT NULL,
  UNIQUE (address, key)
);
CREATE INDEX prekey_pool_by_address ON qelvo.prekey_pool (address, seq);

-- Every key ever handed out: one-time means once, even if its owner
-- publishes it again.
CREATE TABLE qelvo.handed_out_prekeys (
  address bytea NOT NULL,
  key     bytea NOT NULL,
  PRIMARY KEY (address, key)
);

-- Cursors for the whole store: never reused, whichever node takes them.
CREATE SEQUENCE qelvo.queue_cursor;

CREATE TABLE qelvo.queues (
  recipient bytea PRIMARY KEY,
  queued    bigint NOT NULL
);

CREATE TABLE qelvo.queue (
  cursor      bigint PRIMARY KEY,
  recipient   bytea NOT NULL,
  envelope_id bytea NOT NULL,
  envelope    bytea NOT NULL
);
-- Ciphertext does not compress; trying costs every Send.
ALTER TABLE qelvo.queue ALTER COLUMN envelope SET STORAGE EXTERNAL;
CREATE INDEX queue_by_recipient ON qelvo.queue (recipient, cursor);
CREATE UNIQUE INDEX queue_by_id ON qelvo.queue (recipient, envelope_id);

-- Expiry without a time per envelope: each sweep notes the highest cursor
-- handed out so far and when. Every envelope at or below a mark's cursor
-- took its cursor at the mark's time or before, so once a mark is old
-- enough the queue is cut up to its cursor, a range of the table's key.
CREATE TABLE qelvo.queue_marks (
  at     bigint PRIMARY KEY,  -- Unix seconds
  cursor bigint NOT NULL
);

-- The functions a batch calls keep one plan each for the session: planning
-- their statements anew for every call (which PostgreSQL would otherwise
-- choose, its estimates of the arrays being blind) cost more than running
-- them, and every lookup in them is by key, which one plan serves.

-- Creates the rows of the recipients named (in address order, as every
-- writer does) and locks them for the transaction. A batch that both adds
-- and acknowledges takes all its locks here first.
CREATE FUNCTION qelvo.lock_queues(p_recipients bytea[]) RETURNS void LANGUAGE plpgsql
SET plan_cache_mode = force_generic_plan AS $$
BEGIN
  INSERT INTO qelvo.queues (recipient, queued)
    SELECT DISTINCT r, 0::bigint FROM unnest(p_recipients) AS r ORDER BY 1
    ON CONFLICT (recipient) DO NOTHING;
  PERFORM 1 FROM qelvo.queues WHERE recipient = ANY (p_recipients)
    ORDER BY recipient FOR UPDATE;
END;
$$;

-- A batch of envelopes, each with its recipient, id and the cap of the
-- recipient's queue, taken in the order given as if one after the other.
-- Each gets 0: queued under a new cursor; 1: already queued (a duplicate,
-- recognised even when the queue is full, so a sender whose Ack was lost
-- is answered again); 2: the recipient's queue is full. Every recipient
-- that got an envelope is notified at the commit, and nobody if the
-- transaction rolls back.
CREATE FUNCTION qelvo.enqueue(p_recipients bytea[], p_ids bytea[], p_envelopes bytea[],
                              p_caps bigint[], p_node text) RETURNS integer[]
LANGUAGE plpgsql SET plan_cache_mode = force_generic_plan AS $$
DECLARE
  statuses integer[];
BEGIN
  PERFORM qelvo.lock_queues(p_recipients);
  -- Every lookup of a row by its key is a subquery of its own, so it goes
  -- through the index whatever the planner believes of the tables' sizes
  -- (a plan made while they were empty would scan them for good).
  WITH input AS (
    SELECT t.ord, t.rcpt, t.id, t.env, t.cap,
      (SELECT true FROM qelvo.queue q
       WHERE q.recipient = t.rcpt AND q.envelope_id = t.id) AS held,
      (SELECT s.queued FROM qelvo.queues s WHERE s.recipient = t.rcpt) AS queued
    FROM unnest(p_recipients, p_ids, p_envelopes, p_caps) WITH ORDINALITY
      AS t (rcpt, id, env, cap, ord)),
  -- Each envelope not held yet, the first time the batch names it.
  fresh AS (
    SELECT DISTINCT ON (i.rcpt, i.id) i.ord, i.rcpt, i.id, i.env, i.cap, i.queued FROM input i
    WHERE i.held IS NULL
    ORDER BY i.rcpt, i.id, i.ord),
  admitted AS (
    SELECT f.ord, f.rcpt, f.id, f.env FROM (
      SELECT fresh.*, row_number() OVER (PARTITION BY fresh.rcpt ORDER BY fresh.ord) AS k
      FROM fresh) f
    WHERE f.queued + f.k <= f.cap),
  inserted AS (
    INSERT INTO qelvo.queue (cursor, recipient, envelope_id, envelope)
      SELECT nextval('qelvo.queue_cursor'), a.rcpt, a.id, a.env FROM admitted a ORDER BY a.ord
      RETURNING recipient),
  counted AS (
    UPDATE qelvo.queues s
      SET queued = s.queued + (SELECT count(*) FROM inserted g WHERE g.recipient = s.recipient)
      WHERE s.recipient = ANY (ARRAY(SELECT DISTINCT g.recipient FROM inserted g)))
  SELECT array_agg(CASE
      WHEN a.ord IS NOT NULL THEN 0
      WHEN i.held THEN 1
      WHEN EXISTS (SELECT 1 FROM admitted d WHERE d.rcpt = i.rcpt AND d.id = i.id) THEN 1
      ELSE 2 END ORDER BY i.ord)
    INTO statuses
    FROM input i LEFT JOIN admitted a ON a.ord = i.ord;
  -- One notification for the whole batch (each costs every listening node
  -- a wakeup), in parts of 100 addresses to stay inside PostgreSQL's limit
  -- on a payload.
  PERFORM pg_notify('qelvo_accepted', p_node || ':' || string_agg(encode(c.r, 'hex'), ','))
    FROM (SELECT x.r, (row_number() OVER (ORDER BY x.r) - 1) / 100 AS part
          FROM (SELECT DISTINCT p_recipients[n] AS r FROM generate_subscripts(statuses, 1) AS n
                WHERE statuses[n] = 0) x) c
    GROUP BY c.part;
  RETURN statuses;
END;
$$;

-- The number of the recipient's envelopes deleted; other ids are ignored.
CREATE FUNCTION qelvo.acknowledge(p_recipient bytea, p_ids bytea[]) RETURNS bigint
LANGUAGE plpgsql SET plan_cache_mode = force_generic_plan AS $$
DECLARE
  removed bigint;
BEGIN
  PERFORM 1 FROM qelvo.queues WHERE recipient = p_recipient FOR UPDATE;
  IF NOT FOUND THEN
    RETURN 0;
  END IF;
  WITH gone AS (
    DELETE FROM qelvo.queue WHERE recipient = p_recipient AND envelope_id = ANY (p_ids)
    RETURNING 1)
  SELECT count(*) INTO removed FROM gone;
  IF removed > 0 THEN
    UPDATE qelvo.queues SET queued = queued - removed WHERE recipient = p_recipient;
  END IF;
  RETURN removed;
END;
$$;

-- 0: stored; 1: the address has a bundle and only its owner may replace it.
CREATE FUNCTION qelvo.publish(p_address bytea, p_identity bytea, p_signed bytea, p_sig bytea,
                              p_signed_id bigint, p_fallback_id bigint, p_fallback bytea,
                              p_by_owner boolean, p_keys bytea[], p_key_ids bigint[],
                              p_cap bigint) RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
  stored bytea;
BEGIN
  LOOP
    SELECT signed_prekey INTO stored FROM qelvo.bundles WHERE address = p_address FOR UPDATE;
    IF FOUND THEN
      IF NOT p_by_owner THEN
        RETURN 1;
      END IF;
      -- A new signed prekey means another device: the pool belongs to one
      -- that no longer receives.
      IF stored <> p_signed THEN
        DELETE FROM qelvo.prekey_pool WHERE address = p_address;
      END IF;
      UPDATE qelvo.bundles SET identity_key = p_identity, signed_prekey = p_signed,
        signed_prekey_sig = p_sig, signed_prekey_id = p_signed_id,
        fallback_key_id = p_fallback_id, fallback_key = p_fallback
        WHERE address = p_address;
      EXIT;
    END IF;
    INSERT INTO qelvo.bundles (address, identity_key, signed_prekey, signed_prekey_sig,
                               signed_prekey_id, fallback_key_id, fallback_key)
      VALUES (p_address, p_identity, p_signed, p_sig, p_signed_id, p_fallback_id, p_fallback)
      ON CONFLICT (address) DO NOTHING;
    -- Otherwise another node stored a first bundle meanwhile: look again.
    EXIT WHEN FOUND;
  END LOOP;
  INSERT INTO qelvo.prekey_pool (address, key, key_id)
    SELECT p_address, k.key, k.key_id
    FROM unnest(p_keys, p_key_ids) WITH ORDINALITY AS k (key, key_id, n)
    WHERE NOT EXISTS (SELECT 1 FROM qelvo.handed_out_prekeys h
                      WHERE h.address = p_address AND h.key = k.key)
    ORDER BY k.n
    ON CONFLICT (address, key) DO NOTHING;
  -- The oldest beyond the cap go.
  DELETE FROM qelvo.prekey_pool WHERE address = p_address AND seq <= (
    SELECT seq FROM qelvo.prekey_pool WHERE address = p_address
    ORDER BY seq DESC LIMIT 1 OFFSET p_cap);
  RETURN 0;
END;
$$;

-- One step of the expiry sweep: notes a mark, then drops at most p_chunk
-- envelopes that a mark older than p_max_age covers. One node sweeps at a
-- time; the others find the lock taken and skip their turn.
CREATE FUNCTION qelvo.expire(p_now bigint, p_max_age bigint, p_chunk bigint,
                             OUT expired bigint, OUT more boolean) LANGUAGE plpgsql AS $$
DECLARE
  highest bigint;
  latest bigint;
  older_than bigint;
  cutoff bigint;
  whose bytea[];
BEGIN
  expired := 0;
  more := false;
  IF NOT pg_try_advisory_xact_lock(8246204003826611557) THEN
    RETURN;
  END IF;
  SELECT CASE WHEN is_called THEN last_value ELSE 0 END INTO highest FROM qelvo.queue_cursor;
  SELECT cursor INTO latest FROM qelvo.queue_marks ORDER BY at DESC LIMIT 1;
  -- A mark that covers nothing new would only hold back the older one.
  IF highest > 0 AND (latest IS NULL OR highest > latest) THEN
    INSERT INTO qelvo.queue_marks (at, cursor) VALUES (p_now, highest)
      ON CONFLICT (at) DO UPDATE SET cursor = greatest(qelvo.queue_marks.cursor, excluded.cursor);
  END IF;
  -- Strictly older: times are whole seconds, and an envelope queued late in
  -- the mark's second must still have had the whole age.
  older_than := CASE WHEN p_max_age >= p_now THEN 0 ELSE p_now - p_max_age END;
  SELECT max(m.cursor) INTO cutoff FROM qelvo.queue_marks m WHERE m.at < older_than;
  IF cutoff IS NULL THEN
    RETURN;
  END IF;
  -- The recipients concerned, locked in address order as every writer
  -- locks them.
  SELECT array_agg(r.recipient ORDER BY r.recipient) INTO whose FROM (
    SELECT DISTINCT c.recipient FROM (
      SELECT q.recipient FROM qelvo.queue q WHERE q.cursor <= cutoff
      ORDER BY q.cursor LIMIT p_chunk) c) r;
  IF whose IS NOT NULL THEN
    PERFORM 1 FROM qelvo.queues WHERE recipient = ANY (whose) ORDER BY recipient FOR UPDATE;
    WITH gone AS (
      DELETE FROM qelvo.queue WHERE cursor IN (
        SELECT q.cursor FROM qelvo.queue q
        WHERE q.cursor <= cutoff AND q.recipient = ANY (whose)
        ORDER BY q.cursor LIMIT p_chunk)
      RETURNING recipient),
    counts AS (SELECT g.recipient, count(*) AS n FROM gone g GROUP BY g.recipient),
    changed AS (
      UPDATE qelvo.queues s SET queued = s.queued - c.n FROM counts c
      WHERE s.recipient = c.recipient RETURNING c.n)
    SELECT coalesce(sum(changed.n), 0) INTO expired FROM changed;
  END IF;
  more := expired >= p_chunk;
  IF NOT more THEN
    -- The mark that the cut used stays: it says where the cut ends.
    DELETE FROM qelvo.queue_marks m WHERE m.at < older_than AND m.cursor < cutoff;
  END IF;
END;
$$;

INSERT INTO qelvo.layout (id, version) VALUES (1, 0);
)sql";

// Step i takes the layout from version i to version i + 1; the first makes
// it from nothing. A store opened by a newer relay runs the steps it lacks,
// all in one transaction, so it is never left between two versions.
constexpr std::string_view kSteps[] = {kLayout};
// Ties the step list to the version number: adding a step without raising kVersion, or raising it
// without a step, does not compile. The check also keeps the indexing in create_or_check in range,
// since a stored version is used there as the index of the first step still to run.
static_assert(std::size(kSteps) == kVersion);

// Turns a database error into the store's own error type. Only the message is carried over; the
// SQLSTATE and the timeout flag stay behind, so a caller of create_or_check cannot use them to
// decide whether to try again.
StoreResult<void> fail(const pg::Error& e) {
  return std::unexpected(StoreError{e.message});
}

}  // namespace

// Checks the layout and, where it is behind, brings it up to kVersion. One absolute deadline
// covers the whole sequence, so time spent waiting for another node's lock is taken from the time
// left for the steps. Calling it again on a finished store changes no tables: it takes the lock,
// reads the version and lets go.
StoreResult<void> create_or_check(pg::Connection& db, pg::Deadline deadline) {
  // The same bound key serves both the lock and the unlock, so the two cannot drift apart. It must
  // also differ from the number that qelvo.expire locks: single-bigint advisory keys share one
  // space per database, and an equal key would make sweeps and starting nodes hold each other up.
  pg::Params lock;
  lock.int64(kLayoutLock);
  // Taken as a statement of its own, before anything is read. When two nodes start on an empty
  // database, the second waits here until the first has committed and unlocked; its later queries
  // then see the finished layout instead of trying to create the schema a second time. The lock
  // belongs to the session, not to a transaction, so it outlasts this statement and also survives
  // a script that fails and rolls back.
  if (auto r = db.query("SELECT pg_advisory_lock($1)", lock, deadline); !r) return fail(r.error());
  // Run on the spot as a lambda so that each early return below leaves only the check, not the
  // function: control still reaches the unlock, with the outcome kept in `checked`.
  auto checked = [&]() -> StoreResult<void> {
    // The to_reg functions give NULL for a name that does not exist, where naming the missing
    // table directly would be an error. A SELECT without FROM yields exactly one row, and IS NOT
    // NULL yields true or false, so row 0 can be read without checking the count or for NULL.
    auto present = db.query(
        "SELECT to_regnamespace('qelvo') IS NOT NULL, to_regclass('qelvo.layout') IS NOT NULL",
        pg::Params{}, deadline);
    if (!present) return fail(present.error());
    auto schema = present->boolean(0, 0);
    auto layout = present->boolean(0, 1);
    if (!schema) return fail(schema.error());
    if (!layout) return fail(layout.error());
    std::int64_t stored = 0;  // nothing yet
    // With no schema, `stored` stays 0 and the steps run from the first. With one, the version
    // must come from its layout table.
    if (*schema) {
      // A schema of this name without a layout table was made by something else. Stopping here
      // leaves its contents untouched.
      if (!*layout) return std::unexpected(StoreError{"the schema qelvo is not a relay store"});
      auto version =
          db.query("SELECT version FROM qelvo.layout WHERE id = 1", pg::Params{}, deadline);
      if (!version) return fail(version.error());
      // Unlike the query above, this one can come back empty, and reading row 0 of an empty result
      // would be out of range. In a table made by kLayout the count is 0 or 1, because id is the
      // primary key and its CHECK allows only 1.
      if (version->count() != 1) {
        return std::unexpected(StoreError{"the store's layout row is missing"});
      }
      auto v = version->int64(0, 0);
      if (!v) return fail(v.error());
      stored = *v;
      // Version 0 is refused as well: kLayout inserts it, but the same transaction raises it
      // before the commit, so a completed run never leaves it visible. A version above kVersion
      // belongs to a newer relay, whose tables this code cannot judge, so it is turned away before
      // any change.
      if (stored < 1 || stored > kVersion) {
        return std::unexpected(StoreError{
            fmt::format("schema version {} is not one this relay knows ({})", stored, kVersion)});
      }
    }
    // The usual case on a restart: the layout is current and no script is sent.
    if (stored == kVersion) return {};
    // One script, one implicit transaction: a failure leaves the store as
    // it was.
    std::string script;
    // The stored version is the index of the first missing step. For a new database with one step,
    // stored is 0, so kSteps[0] is appended and the version becomes 1. Were there three steps, a
    // store at version 1 would get kSteps[1] and kSteps[2]. A step must therefore hold no BEGIN or
    // COMMIT, nor a statement that PostgreSQL refuses inside a transaction, or the script would no
    // longer succeed or fail as a whole.
    for (auto step = static_cast<std::size_t>(stored); step < std::size(kSteps); ++step) {
      script += kSteps[step];
    }
    // Comes last because on a new database the row exists only after kLayout has inserted it. The
    // number is formatted into the text since a simple-protocol script takes no parameters; it is
    // a constant of the program, not outside input.
    script += fmt::format("UPDATE qelvo.layout SET version = {} WHERE id = 1;", kVersion);
    // If the connection is lost while the script commits, the error does not tell whether the
    // steps took effect. A later call settles it by reading the stored version again.
    if (auto r = db.exec(script, deadline); !r) return fail(r.error());
    return {};
  }();
  // A broken connection has let go of the lock with the session.
  if (db && !db.broken()) {
    // A failed unlock is reported only when the check itself succeeded; otherwise the earlier
    // error, which says what really went wrong, is the one returned. Reporting it does not undo
    // the layout, which is already committed by then, so a later call finds the version current.
    if (auto r = db.query("SELECT pg_advisory_unlock($1)", lock, deadline); !r && checked) {
      return fail(r.error());
    }
  }
  return checked;
}

}  // namespace qelvo::relay::pg_schema
