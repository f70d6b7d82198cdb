#include "relay/sqlite_schema.h"

#include <initializer_list>
#include <string>

namespace qelvo::relay::schema {
namespace {

using db::Connection;
using db::execute;
using db::ResetGuard;

// Written to `PRAGMA user_version` by the schema below. Version 1 kept the
// queue under AUTOINCREMENT with full addresses and ids in its indexes and a
// persistent count per recipient; version 2 had no fallback prekeys and no
// queue marks. Opening an older store converts it.
constexpr int kSchemaVersion = 3;

// The prekey tables. Versions 1 and 2 had the same, without the fallback
// columns.
constexpr const char* kPrekeySchema = R"sql(
CREATE TABLE bundles (
  address           BLOB PRIMARY KEY NOT NULL,
  identity_key      BLOB NOT NULL,
  signed_prekey     BLOB NOT NULL,
  signed_prekey_sig BLOB NOT NULL,
  signed_prekey_id  INTEGER NOT NULL,
  -- Both NULL when the device published no fallback prekey.
  fallback_key_id   INTEGER,
  fallback_key      BLOB
) WITHOUT ROWID;

-- seq orders an address's pool: its oldest key is handed out first.
CREATE TABLE prekey_pool (
  seq     INTEGER PRIMARY KEY,
  address BLOB NOT NULL,
  key     BLOB NOT NULL,
  key_id  INTEGER NOT NULL,
  UNIQUE (address, key)
);
CREATE INDEX prekey_pool_by_address ON prekey_pool (address, seq);

-- Every key ever handed out: one-time means once, even if its owner
-- publishes it again.
CREATE TABLE handed_out_prekeys (
  address BLOB NOT NULL,
  key     BLOB NOT NULL,
  PRIMARY KEY (address, key)
) WITHOUT ROWID;
)sql";

// Every accepted envelope costs the pages its commit rewrites, so the queue
// is laid out for few of them: rows are appended in cursor order, and the
// two indexes hold 64-bit keys instead of 32-byte addresses and ids, which
// keeps them a fraction of the size. recipient_key is a keyed hash of the
// address (the key lives in relay_state, so senders cannot pile their
// envelopes onto somebody else's key); id_key is the envelope id's first 8
// bytes, itself a hash of the whole envelope. Both only narrow a search: the
// full address and id are compared on every row they find.
constexpr const char* kQueueSchema = R"sql(
CREATE TABLE relay_state (
  id             INTEGER PRIMARY KEY CHECK (id = 1),
  recipient_salt BLOB NOT NULL,
  -- The highest cursor ever deleted. Cursors are handed out above both it
  -- and every queued cursor, so none comes back, not even after the newest
  -- envelope is acknowledged and the file reopened, and a reader's `since`
  -- stays valid.
  cursor_floor   INTEGER NOT NULL
);

CREATE TABLE queue (
  cursor        INTEGER PRIMARY KEY,
  recipient_key INTEGER NOT NULL,
  id_key        INTEGER NOT NULL,
  recipient     BLOB NOT NULL,
  envelope_id   BLOB NOT NULL,
  envelope      BLOB NOT NULL
);
)sql";

constexpr const char* kQueueIndexes = R"sql(
CREATE INDEX queue_by_recipient ON queue (recipient_key, cursor);
CREATE INDEX queue_by_id ON queue (id_key);
)sql";

// Expiry without a time per envelope (which would cost every Send another
// index to keep): each sweep notes the highest cursor handed out so far and
// when. Every envelope at or below a mark's cursor was queued at its time or
// before, so once a mark is old enough the queue is cut up to its cursor,
// a range of the table's own key.
constexpr const char* kMarksSchema = R"sql(
CREATE TABLE queue_marks (
  at     INTEGER PRIMARY KEY,  -- Unix seconds
  cursor INTEGER NOT NULL
);
)sql";

StoreResult<void> insert_state(Connection& db, std::int64_t cursor_floor) {
  Salt salt{};
  base::random_bytes(salt);
  auto s =
      db.prepare("INSERT INTO relay_state (id, recipient_salt, cursor_floor) VALUES (1, ?1, ?2)");
  if (!s) return std::unexpected(s.error());
  return execute(*s, {salt, cursor_floor});
}

StoreResult<void> create_schema(Connection& db) {
  for (const char* sql : {kPrekeySchema, kQueueSchema, kQueueIndexes, kMarksSchema}) {
    if (auto r = db.exec(sql); !r) return r;
  }
  return insert_state(db, 0);
}

// Runs inside the opening transaction: a failure leaves the version 1 store
// as it was.
StoreResult<void> migrate_from_v1(Connection& db) {
  auto floor = db.query_text(
      "SELECT coalesce(max(seq), 0) FROM sqlite_sequence "
      "WHERE name = 'queue'");
  if (!floor) return std::unexpected(floor.error());
  if (auto r = db.exec("DROP INDEX queue_by_recipient; ALTER TABLE queue RENAME TO queue_v1"); !r) {
    return r;
  }
  if (auto r = db.exec(kQueueSchema); !r) return r;
  if (auto r = insert_state(db, std::stoll(*floor)); !r) return r;
  auto salt = read_salt(db);
  if (!salt) return std::unexpected(salt.error());

  auto read = db.prepare("SELECT cursor, recipient, envelope_id, envelope FROM queue_v1");
  if (!read) return std::unexpected(read.error());
  auto write = db.prepare(kInsertEnvelope);
  if (!write) return std::unexpected(write.error());
  {
    ResetGuard reset(*read);
    for (;;) {
      auto row = read->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto cursor = read->column_int64(0);
      auto recipient = read->column_fixed<32>(1);
      auto id = read->column_fixed<32>(2);
      auto envelope = read->column_bytes(3);
      if (!cursor) return std::unexpected(cursor.error());
      if (!recipient) return std::unexpected(recipient.error());
      if (!id) return std::unexpected(id.error());
      if (!envelope) return std::unexpected(envelope.error());
      if (auto r = execute(*write, {*cursor, recipient_key_of(*salt, *recipient), id_key_of(*id),
                                    std::span<const std::uint8_t>(*recipient),
                                    std::span<const std::uint8_t>(*id), *envelope});
          !r) {
        return r;
      }
    }
  }
  if (auto r = db.exec("DROP TABLE queue_v1; DROP TABLE queue_sizes"); !r) return r;
  return db.exec(kQueueIndexes);
}

// Runs inside the opening transaction, after the conversion from version 1
// if there was one. Version 2 kept no queuing times, so the envelopes queued
// now count from the conversion: a mark at `now` covers them all.
StoreResult<void> migrate_from_v2(Connection& db, std::int64_t now) {
  if (auto r = db.exec("ALTER TABLE bundles ADD COLUMN fallback_key_id INTEGER;"
                       "ALTER TABLE bundles ADD COLUMN fallback_key BLOB;");
      !r) {
    return r;
  }
  if (auto r = db.exec(kMarksSchema); !r) return r;
  auto highest = db.prepare(kHighestCursor);
  if (!highest) return std::unexpected(highest.error());
  std::int64_t cursor = 0;
  {
    ResetGuard reset(*highest);
    auto row = highest->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(StoreError{"relay_state row is missing"});
    auto c = highest->column_int64(0);
    if (!c) return std::unexpected(c.error());
    cursor = *c;
  }
  auto mark = db.prepare(kAddMark);
  if (!mark) return std::unexpected(mark.error());
  return execute(*mark, {now, cursor});
}

}  // namespace

using Salt = std::array<std::uint8_t, base::kShortHashKeyBytes>;

std::int64_t recipient_key_of(const Salt& salt, std::span<const std::uint8_t> address) {
  return static_cast<std::int64_t>(base::short_hash(salt, address));
}

std::int64_t id_key_of(std::span<const std::uint8_t, 32> id) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i) key = key << 8 | id[i];
  return static_cast<std::int64_t>(key);
}

StoreResult<void> create_or_check(Connection& db, std::int64_t now) {
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return r;
  auto result = [&]() -> StoreResult<void> {
    auto version = db.query_text("PRAGMA user_version");
    if (!version) return std::unexpected(version.error());
    StoreResult<void> made;
    if (*version == "0") {
      auto objects = db.query_text("SELECT count(*) FROM sqlite_schema");
      if (!objects) return std::unexpected(objects.error());
      if (*objects != "0") return std::unexpected(StoreError{"not a relay store"});
      made = create_schema(db);
    } else if (*version == "1") {
      made = migrate_from_v1(db);
      if (made) made = migrate_from_v2(db, now);
    } else if (*version == "2") {
      made = migrate_from_v2(db, now);
    } else if (*version == std::to_string(kSchemaVersion)) {
      return {};
    } else {
      return std::unexpected(StoreError{"schema version " + *version +
                                        " is not one this relay knows (" +
                                        std::to_string(kSchemaVersion) + ")"});
    }
    if (!made) return made;
    const std::string set_version = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
    return db.exec(set_version.c_str());
  }();
  if (!result) {
    if (db.in_transaction()) (void)db.exec("ROLLBACK");
    return result;
  }
  return db.exec("COMMIT");
}

StoreResult<Salt> read_salt(Connection& db) {
  auto s = db.prepare("SELECT recipient_salt FROM relay_state WHERE id = 1");
  if (!s) return std::unexpected(s.error());
  ResetGuard reset(*s);
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError{"relay_state row is missing"});
  return s->column_fixed<base::kShortHashKeyBytes>(0);
}

}  // namespace qelvo::relay::schema
