#include "relay/sqlite_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/crypto.h"
#include "base/db.h"
#include "proto/codec.h"

namespace qelvo::relay {

StoreError::StoreError(const db::DbError& e)
    : message(e.message + " (SQLite code " + std::to_string(e.code) + ")") {}

namespace {

namespace fs = std::filesystem;
using db::bind_all;
using db::Connection;
using db::execute;
using db::exists;
using db::ResetGuard;
using db::Statement;
using db::Value;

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

constexpr std::string_view kSelectSignedPrekey =
    "SELECT signed_prekey FROM bundles WHERE address = ?1";
constexpr std::string_view kUpsertBundle =
    "INSERT INTO bundles (address, identity_key, signed_prekey, signed_prekey_sig, "
    "signed_prekey_id, fallback_key_id, fallback_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT (address) DO UPDATE SET "
    "identity_key = excluded.identity_key, signed_prekey = excluded.signed_prekey, "
    "signed_prekey_sig = excluded.signed_prekey_sig, signed_prekey_id = excluded.signed_prekey_id, "
    "fallback_key_id = excluded.fallback_key_id, fallback_key = excluded.fallback_key";
constexpr std::string_view kClearPool = "DELETE FROM prekey_pool WHERE address = ?1";
constexpr std::string_view kPoolPrekey =
    "INSERT INTO prekey_pool (address, key, key_id) SELECT ?1, ?2, ?3 WHERE NOT EXISTS "
    "(SELECT 1 FROM handed_out_prekeys WHERE address = ?1 AND key = ?2) "
    "ON CONFLICT (address, key) DO NOTHING";
// Everything from the newest key beyond the cap down: the oldest go.
constexpr std::string_view kTrimPool =
    "DELETE FROM prekey_pool WHERE address = ?1 AND seq <= (SELECT seq FROM prekey_pool "
    "WHERE address = ?1 ORDER BY seq DESC LIMIT 1 OFFSET ?2)";
constexpr std::string_view kSelectBundle =
    "SELECT identity_key, signed_prekey, signed_prekey_sig, signed_prekey_id, fallback_key_id, "
    "fallback_key FROM bundles WHERE address = ?1";
constexpr std::string_view kTakePrekey =
    "DELETE FROM prekey_pool WHERE seq = (SELECT seq FROM prekey_pool WHERE address = ?1 "
    "ORDER BY seq LIMIT 1) RETURNING key_id, key";
constexpr std::string_view kRecordHandedOut =
    "INSERT INTO handed_out_prekeys (address, key) VALUES (?1, ?2) ON CONFLICT DO NOTHING";
constexpr std::string_view kHasEnvelope =
    "SELECT 1 FROM queue WHERE id_key = ?1 AND recipient = ?2 AND envelope_id = ?3";
constexpr std::string_view kInsertEnvelope =
    "INSERT INTO queue (cursor, recipient_key, id_key, recipient, envelope_id, envelope) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kCountQueue =
    "SELECT count(*) FROM queue WHERE recipient_key = ?1 AND recipient = ?2";
constexpr std::string_view kDeleteEnvelope =
    "DELETE FROM queue WHERE id_key = ?1 AND recipient = ?2 AND envelope_id = ?3 "
    "RETURNING cursor";
constexpr std::string_view kRaiseFloor =
    "UPDATE relay_state SET cursor_floor = max(cursor_floor, ?1) WHERE id = 1";
constexpr std::string_view kHighestCursor =
    "SELECT max((SELECT coalesce(max(cursor), 0) FROM queue), cursor_floor) FROM relay_state "
    "WHERE id = 1";
// A fetch first reads only the sizes (length() of a blob reads none of its
// content), to find where the byte budget ends, and then the envelopes up to
// there: no large envelope is read only to be left out.
constexpr std::string_view kFetchSizes =
    "SELECT cursor, length(envelope) FROM queue WHERE recipient_key = ?1 AND cursor > ?2 "
    "AND recipient = ?4 ORDER BY cursor LIMIT ?3";
constexpr std::string_view kFetch =
    "SELECT cursor, envelope FROM queue WHERE recipient_key = ?1 AND cursor > ?2 "
    "AND cursor <= ?3 AND recipient = ?4 ORDER BY cursor";
constexpr std::string_view kLatestMark = "SELECT cursor FROM queue_marks ORDER BY at DESC LIMIT 1";
constexpr std::string_view kAddMark =
    "INSERT INTO queue_marks (at, cursor) VALUES (?1, ?2) "
    "ON CONFLICT (at) DO UPDATE SET cursor = max(cursor, excluded.cursor)";
constexpr std::string_view kExpiryCutoff = "SELECT max(cursor) FROM queue_marks WHERE at < ?1";
constexpr std::string_view kExpire =
    "DELETE FROM queue WHERE cursor IN (SELECT cursor FROM queue WHERE cursor <= ?1 "
    "ORDER BY cursor LIMIT ?2) RETURNING cursor, recipient";
// The mark that the cut used stays: until the cut is done, it is the one
// that says where the cut ends.
constexpr std::string_view kDropMarks = "DELETE FROM queue_marks WHERE at < ?1 AND cursor < ?2";

// The most envelopes one sweep's write drops: a large backlog going at once
// would hold every Send behind one long transaction. The sweep goes on in
// the next batch.
constexpr std::int64_t kExpireChunk = 4096;

std::span<const std::uint8_t> bytes_of(const proto::Address& a) {
  return a.bytes;
}

using Salt = std::array<std::uint8_t, base::kShortHashKeyBytes>;

std::int64_t recipient_key_of(const Salt& salt, std::span<const std::uint8_t> address) {
  return static_cast<std::int64_t>(base::short_hash(salt, address));
}

std::int64_t id_key_of(std::span<const std::uint8_t, 32> id) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i) key = key << 8 | id[i];
  return static_cast<std::int64_t>(key);
}

StoreError open_error(const fs::path& path, const std::string& why) {
  return StoreError{"cannot open relay store " + path.string() + ": " + why};
}

// The file is made owner-only before SQLite sees it, so that its WAL and
// shared-memory files, which take its mode, are private too.
StoreResult<void> create_private_file(const fs::path& path) {
  auto made = db::create_private_file(path);
  if (made) return {};
  return std::unexpected(open_error(
      path, made.error().not_regular ? "not a regular file" : made.error().io.message()));
}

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
  auto salt = [&]() -> StoreResult<Salt> {
    auto s = db.prepare("SELECT recipient_salt FROM relay_state WHERE id = 1");
    if (!s) return std::unexpected(s.error());
    ResetGuard reset(*s);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    return s->column_fixed<base::kShortHashKeyBytes>(0);
  }();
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

StoreResult<void> create_or_check_schema(Connection& db, const fs::path& path, std::int64_t now) {
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return r;
  auto result = [&]() -> StoreResult<void> {
    auto version = db.query_text("PRAGMA user_version");
    if (!version) return std::unexpected(version.error());
    StoreResult<void> made;
    if (*version == "0") {
      auto objects = db.query_text("SELECT count(*) FROM sqlite_schema");
      if (!objects) return std::unexpected(objects.error());
      if (*objects != "0") return std::unexpected(open_error(path, "not a relay store"));
      made = create_schema(db);
    } else if (*version == "1") {
      made = migrate_from_v1(db);
      if (made) made = migrate_from_v2(db, now);
    } else if (*version == "2") {
      made = migrate_from_v2(db, now);
    } else if (*version == std::to_string(kSchemaVersion)) {
      return {};
    } else {
      return std::unexpected(open_error(path, "schema version " + *version +
                                                  " is not one this relay knows (" +
                                                  std::to_string(kSchemaVersion) + ")"));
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

// A stored key id: the protocol's ids are unsigned 32-bit.
StoreResult<std::uint32_t> key_id(const StoreResult<std::int64_t>& id, const char* what) {
  if (!id) return std::unexpected(id.error());
  if (*id < 0 || *id > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(StoreError{std::string("stored ") + what + " out of range"});
  }
  return static_cast<std::uint32_t>(*id);
}

// A stored bundle (its one-time list empty) and the fallback prekey kept
// beside it.
struct StoredBundle {
  proto::PrekeyBundle bundle;
  std::optional<proto::OneTimePrekey> fallback;
};

// Runs kSelectBundle; nullopt when the address never published.
StoreResult<std::optional<StoredBundle>> select_bundle(Statement& s,
                                                       const proto::Address& address) {
  ResetGuard reset(s);
  if (auto r = bind_all(s, {bytes_of(address)}); !r) return std::unexpected(r.error());
  auto row = s.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<StoredBundle>{};
  auto identity = s.column_fixed<32>(0);
  auto signed_prekey = s.column_fixed<32>(1);
  auto sig = s.column_fixed<64>(2);
  auto id = key_id(s.column_int64(3), "signed_prekey_id");
  if (!identity) return std::unexpected(identity.error());
  if (!signed_prekey) return std::unexpected(signed_prekey.error());
  if (!sig) return std::unexpected(sig.error());
  if (!id) return std::unexpected(id.error());
  StoredBundle out;
  out.bundle.identity_key = *identity;
  out.bundle.signed_prekey = *signed_prekey;
  out.bundle.signed_prekey_sig = *sig;
  out.bundle.signed_prekey_id = *id;
  if (!s.is_null(4) || !s.is_null(5)) {
    auto fallback_id = key_id(s.column_int64(4), "fallback prekey id");
    auto fallback_key = s.column_fixed<32>(5);
    if (!fallback_id) return std::unexpected(fallback_id.error());
    if (!fallback_key) return std::unexpected(fallback_key.error());
    out.fallback = proto::OneTimePrekey{*fallback_id, *fallback_key};
  }
  return std::optional<StoredBundle>{std::move(out)};
}

struct AddressHash {
  std::size_t operator()(const proto::Address& a) const noexcept {
    std::uint64_t h = 0;
    std::memcpy(&h, a.bytes.data(), sizeof h);
    return static_cast<std::size_t>(h);
  }
};

// What one step of the expiry sweep did.
struct Swept {
  std::uint64_t expired = 0;
  bool more = false;  // it stopped at kExpireChunk: the sweep goes on
};

// The write connection, every statement the writer runs (prepared once), and
// what the writer knows of the queue without asking the file.
struct Writer {
  Connection db;  // declared first: outlives the statements below
  Statement begin, commit, rollback, savepoint, release, rollback_to, data_version;
  Statement select_signed_prekey, upsert_bundle, clear_pool, pool_prekey, trim_pool, select_bundle,
      take_prekey, record_handed_out;
  Statement has_envelope, insert_envelope, count_queue, delete_envelope, raise_floor,
      highest_cursor;
  Statement latest_mark, add_mark, expiry_cutoff, expire, drop_marks;

  // Every cursor handed out so far is below this one.
  std::int64_t next_cursor = 1;
  // Queue lengths as committed, for the recipients looked at lately, and what
  // the open transaction's finished writes changed. A write adds to `delta`
  // only once all its statements have succeeded, so undoing one write undoes
  // nothing here; the batch's outcome folds `delta` in or drops it.
  std::unordered_map<proto::Address, std::int64_t, AddressHash> queued;
  std::unordered_map<proto::Address, std::int64_t, AddressHash> delta;
  // Changes when another connection commits to the file; then what is
  // known above may be stale.
  std::int64_t seen_data_version = -1;

  static constexpr std::size_t kMaxKnownQueues = 1 << 16;

  StoreResult<void> prepare() {
    const std::pair<Statement*, std::string_view> all[] = {
        {&begin, "BEGIN IMMEDIATE"},
        {&commit, "COMMIT"},
        {&rollback, "ROLLBACK"},
        {&savepoint, "SAVEPOINT one_write"},
        {&release, "RELEASE one_write"},
        {&rollback_to, "ROLLBACK TO one_write"},
        {&data_version, "PRAGMA data_version"},
        {&select_signed_prekey, kSelectSignedPrekey},
        {&upsert_bundle, kUpsertBundle},
        {&clear_pool, kClearPool},
        {&pool_prekey, kPoolPrekey},
        {&trim_pool, kTrimPool},
        {&select_bundle, kSelectBundle},
        {&take_prekey, kTakePrekey},
        {&record_handed_out, kRecordHandedOut},
        {&has_envelope, kHasEnvelope},
        {&insert_envelope, kInsertEnvelope},
        {&count_queue, kCountQueue},
        {&delete_envelope, kDeleteEnvelope},
        {&raise_floor, kRaiseFloor},
        {&highest_cursor, kHighestCursor},
        {&latest_mark, kLatestMark},
        {&add_mark, kAddMark},
        {&expiry_cutoff, kExpiryCutoff},
        {&expire, kExpire},
        {&drop_marks, kDropMarks},
    };
    for (const auto& [stmt, sql] : all) {
      auto s = db.prepare(sql, db::Reuse::Kept);
      if (!s) return std::unexpected(s.error());
      *stmt = std::move(*s);
    }
    return {};
  }

  // Called at the start of every transaction, holding the write lock: when
  // somebody else has written to the file since, the counts are forgotten and
  // the cursor moves above whatever they queued.
  StoreResult<void> catch_up() {
    std::int64_t version = 0;
    {
      ResetGuard reset(data_version);
      auto row = data_version.step();
      if (!row) return std::unexpected(row.error());
      auto v = data_version.column_int64(0);
      if (!v) return std::unexpected(v.error());
      version = *v;
    }
    if (version == seen_data_version) return {};
    queued.clear();
    ResetGuard reset(highest_cursor);
    auto row = highest_cursor.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(StoreError{"relay_state row is missing"});
    auto highest = highest_cursor.column_int64(0);
    if (!highest) return std::unexpected(highest.error());
    if (*highest == std::numeric_limits<std::int64_t>::max()) {
      return std::unexpected(StoreError{"cursors exhausted"});
    }
    next_cursor = std::max(next_cursor, *highest + 1);
    seen_data_version = version;
    return {};
  }

  // The recipient's queue length including this transaction's writes so far.
  StoreResult<std::int64_t> queue_length(const proto::Address& recipient,
                                         std::int64_t recipient_key) {
    auto known = queued.find(recipient);
    const auto d = delta.find(recipient);
    const std::int64_t pending = d == delta.end() ? 0 : d->second;
    if (known == queued.end()) {
      ResetGuard reset(count_queue);
      if (auto r = bind_all(count_queue, {recipient_key, bytes_of(recipient)}); !r) {
        return std::unexpected(r.error());
      }
      auto row = count_queue.step();
      if (!row) return std::unexpected(row.error());
      auto n = count_queue.column_int64(0);
      if (!n) return std::unexpected(n.error());
      // The count sees this transaction's own writes, which `delta` will add
      // again when it commits.
      known = queued.emplace(recipient, *n - pending).first;
    }
    return known->second + pending;
  }

  // One step of the expiry sweep at Unix time `now`, inside the open
  // transaction: notes the highest cursor handed out so far, then drops the
  // envelopes that a mark older than `max_age` covers, at most kExpireChunk.
  StoreResult<Swept> sweep(std::int64_t now, std::int64_t max_age) {
    // Every cursor below next_cursor was handed out before now (catch_up
    // has run for this transaction), so this mark claims nothing too early.
    const std::int64_t highest = next_cursor - 1;
    std::optional<std::int64_t> latest;
    {
      ResetGuard reset(latest_mark);
      auto row = latest_mark.step();
      if (!row) return std::unexpected(row.error());
      if (*row) {
        auto c = latest_mark.column_int64(0);
        if (!c) return std::unexpected(c.error());
        latest = *c;
      }
    }
    // A mark that covers nothing new would only hold back the older one.
    if (highest > 0 && (!latest || highest > *latest)) {
      if (auto r = execute(add_mark, {now, highest}); !r) return std::unexpected(r.error());
    }

    // Strictly older: times are whole seconds, and an envelope queued late
    // in the mark's second must still have had the whole age.
    const std::int64_t older_than = max_age >= now ? 0 : now - max_age;
    std::int64_t cutoff = 0;
    {
      ResetGuard reset(expiry_cutoff);
      if (auto r = bind_all(expiry_cutoff, {older_than}); !r) return std::unexpected(r.error());
      auto row = expiry_cutoff.step();
      if (!row) return std::unexpected(row.error());
      if (!*row || expiry_cutoff.is_null(0)) return Swept{};
      auto c = expiry_cutoff.column_int64(0);
      if (!c) return std::unexpected(c.error());
      cutoff = *c;
    }

    std::unordered_map<proto::Address, std::int64_t, AddressHash> dropped;
    std::int64_t removed = 0;
    std::int64_t top = 0;
    {
      ResetGuard reset(expire);
      if (auto r = bind_all(expire, {cutoff, kExpireChunk}); !r) return std::unexpected(r.error());
      for (;;) {
        auto row = expire.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto cursor = expire.column_int64(0);
        auto recipient = expire.column_fixed<32>(1);
        if (!cursor) return std::unexpected(cursor.error());
        if (!recipient) return std::unexpected(recipient.error());
        top = std::max(top, *cursor);
        ++dropped[proto::Address{*recipient}];
        ++removed;
      }
    }
    // As for an acknowledgement: the cursors dropped never come back.
    if (removed > 0) {
      if (auto r = execute(raise_floor, {top}); !r) return std::unexpected(r.error());
    }
    const bool more = removed == kExpireChunk;
    if (!more) {
      if (auto r = execute(drop_marks, {older_than, cutoff}); !r) return std::unexpected(r.error());
    }
    for (const auto& [recipient, n] : dropped) delta[recipient] -= n;
    return Swept{static_cast<std::uint64_t>(removed), more};
  }

  void batch_committed() {
    for (const auto& [recipient, change] : delta) {
      if (auto it = queued.find(recipient); it != queued.end()) it->second += change;
    }
    delta.clear();
    if (queued.size() > kMaxKnownQueues) queued.clear();
  }

  void batch_failed() {
    delta.clear();
    // A count read inside the failed transaction may include writes it undid.
    queued.clear();
  }
};

struct Reader {
  Connection db;
  Statement fetch_sizes, fetch, select_bundle;
};

// One submitted write, owned by the writer from submission until its
// completion has run. `run` executes inside the batch's transaction and
// keeps its value; `finish` hands the caller either that value or the
// batch's failure, and only after the batch has committed or failed.
class Job {
 public:
  virtual ~Job() = default;
  virtual StoreResult<void> run(Writer& w) = 0;
  virtual void finish(StoreResult<void> outcome) noexcept = 0;

  // Set when the write changes the file with a single statement, which
  // SQLite undoes by itself when it fails (reads around it change nothing):
  // it needs no savepoint of its own.
  bool single_statement = false;
};

template <class T, class Work>
class TypedJob final : public Job {
 public:
  TypedJob(Work work, Store::Completion<T> done) : work_(std::move(work)), done_(std::move(done)) {}

  StoreResult<void> run(Writer& w) override {
    StoreResult<T> r = work_(w);
    if (!r) return std::unexpected(std::move(r.error()));
    if constexpr (std::is_void_v<T>) {
      value_ = true;
    } else {
      value_ = std::move(*r);
    }
    return {};
  }

  void finish(StoreResult<void> outcome) noexcept override {
    try {
      if (!outcome) {
        done_(std::unexpected(std::move(outcome.error())));
      } else if constexpr (std::is_void_v<T>) {
        done_(StoreResult<void>{});
      } else {
        done_(StoreResult<T>(std::move(*value_)));
      }
    } catch (...) {
      // The caller's completion failed to hand the result on (out of
      // memory); the writer must go on serving everyone else.
    }
  }

 private:
  Work work_;
  Store::Completion<T> done_;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value_{};
};

const StoreError kClosed{"relay store is closed"};

}  // namespace

struct SqliteStore::Impl {
  fs::path path;
  Options options;
  Salt salt{};  // fixed when the store was created
  Writer writer;

  std::mutex mu;
  std::condition_variable wake;
  // How many pending writes the writer is waiting for: a submission wakes it
  // only on reaching that, not once per write while it is busy.
  std::size_t wake_at = 1;
  std::deque<std::unique_ptr<Job>> pending;
  std::atomic<std::uint64_t> writes_submitted{0};
  std::atomic<std::uint64_t> batches_committed{0};
  std::atomic<std::uint64_t> writes_committed{0};
  bool closing = false;
  std::thread thread;

  // Commits reach the disk through the syncer: the writer commits without
  // waiting for the disk and hands the writes over, and the syncer flushes
  // the log and only then runs their completions. Guarded by `mu`.
  struct Committed {
    std::vector<std::unique_ptr<Job>> jobs;
    std::vector<StoreResult<void>> outcomes;
  };
  int wal_fd = -1;
  std::condition_variable sync_wake;
  Committed to_sync;
  bool sync_busy = false;  // a commit is being flushed, or about to be
  bool sync_closing = false;
  std::atomic<std::uint64_t> syncs{0};
  std::thread syncer;

  // The writer's own expiry sweeps. Guarded by `mu`.
  std::chrono::steady_clock::time_point next_sweep;
  std::uint64_t sweep_carry = 0;  // dropped by the earlier steps of a sweep still going
  std::chrono::milliseconds sweep_interval{60'000};

  std::mutex readers_mu;
  std::condition_variable readers_done;
  std::vector<std::unique_ptr<Reader>> idle_readers;
  std::size_t readers_busy = 0;
  bool readers_closed = false;

  std::mutex close_mu;

  StoreResult<std::unique_ptr<Reader>> open_reader() const {
    auto db = Connection::open(path, db::OpenMode::Existing, options.busy_timeout_ms);
    if (!db) return std::unexpected(db.error());
    if (auto r = db->exec("PRAGMA query_only = ON"); !r) return std::unexpected(r.error());
    auto sizes = db->prepare(kFetchSizes, db::Reuse::Kept);
    if (!sizes) return std::unexpected(sizes.error());
    auto fetch = db->prepare(kFetch, db::Reuse::Kept);
    if (!fetch) return std::unexpected(fetch.error());
    auto bundle = db->prepare(kSelectBundle, db::Reuse::Kept);
    if (!bundle) return std::unexpected(bundle.error());
    return std::make_unique<Reader>(
        Reader{std::move(*db), std::move(*sizes), std::move(*fetch), std::move(*bundle)});
  }

  std::int64_t now_unix() const {
    if (options.now) return options.now();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // A step of the expiry sweep, as a write like any other: it runs in a
  // batch's transaction, so the writer's queue counts learn what it dropped
  // exactly when its batch commits.
  template <class Done>
  std::unique_ptr<Job> make_sweep_job(Done done) {
    const std::int64_t max_age = options.queue_max_age.count();
    auto work = [this, max_age](Writer& w) { return w.sweep(now_unix(), max_age); };
    return std::make_unique<TypedJob<Swept, decltype(work)>>(std::move(work),
                                                             Completion<Swept>(std::move(done)));
  }

  // The writer's own sweep, made with `mu` held. Its completion reports a
  // sweep that dropped something once it has ended, and asks for the next
  // step at once when it stopped at the chunk size.
  std::unique_ptr<Job> periodic_sweep() {
    return make_sweep_job([this](StoreResult<Swept> r) {
      if (!r) return;  // its batch failed, and said so to every caller in it
      std::uint64_t report = 0;
      {
        std::lock_guard lock(mu);
        sweep_carry += r->expired;
        if (r->more) {
          next_sweep = std::chrono::steady_clock::now();
        } else {
          report = std::exchange(sweep_carry, 0);
        }
      }
      if (r->more) wake.notify_one();
      if (report > 0 && options.expired) options.expired(report);
    });
  }

  StoreResult<std::unique_ptr<Reader>> acquire_reader() {
    {
      std::lock_guard lock(readers_mu);
      if (readers_closed) return std::unexpected(kClosed);
      ++readers_busy;
      if (!idle_readers.empty()) {
        auto r = std::move(idle_readers.back());
        idle_readers.pop_back();
        return r;
      }
    }
    auto r = open_reader();
    if (!r) release_reader(nullptr);
    return r;
  }

  void release_reader(std::unique_ptr<Reader> r) {
    std::lock_guard lock(readers_mu);
    if (r) idle_readers.push_back(std::move(r));
    if (--readers_busy == 0) readers_done.notify_all();
  }

  // Queues `work` (run on the writer thread inside a batch's transaction);
  // `done` runs once that batch has committed or failed, or at once when the
  // store is closed.
  template <class T, class Work>
  void submit(Work work, Completion<T> done, bool single_statement = false) noexcept {
    std::unique_ptr<Job> job;
    try {
      job = std::make_unique<TypedJob<T, Work>>(std::move(work), std::move(done));
      job->single_statement = single_statement;
    } catch (...) {
      // Thrown by the allocation, before `done` was moved from.
      done(std::unexpected(StoreError{"out of memory queueing a write"}));
      return;
    }
    enqueue_job(std::move(job));
  }

  // Hands a job to the writer; a closed store fails it at once.
  void enqueue_job(std::unique_ptr<Job> job) noexcept {
    bool queued = false;
    bool closed = false;
    bool notify = false;
    {
      std::lock_guard lock(mu);
      closed = closing;
      if (!closed) {
        try {
          pending.push_back(std::move(job));
          queued = true;
          writes_submitted.fetch_add(1, std::memory_order_relaxed);
          notify = pending.size() == wake_at;
        } catch (...) {
          // Strong guarantee: the job is still ours to fail.
        }
      }
    }
    if (queued) {
      if (notify) wake.notify_one();
      return;
    }
    job->finish(std::unexpected(closed ? kClosed : StoreError{"out of memory queueing a write"}));
  }

  // The writer keeps one transaction open while the previous commit is being
  // flushed, running every write that arrives meanwhile, and commits as soon
  // as the disk is free. So the disk is never idle while writes wait, one
  // flush carries everything that arrived during the last, and the pages a
  // commit rewrites (index pages above all) are shared by as many writes as
  // possible.
  void run_writer() {
    std::vector<std::unique_ptr<Job>> running;  // run in the open transaction
    std::vector<StoreResult<void>> outcomes;
    std::vector<std::unique_ptr<Job>> fresh;
    bool in_transaction = false;
    for (;;) {
      bool commit_now = false;
      {
        std::unique_lock lock(mu);
        // While the open transaction waits for the disk, new writes do not
        // wake the writer one by one (each wake costs a context switch):
        // the end of the flush does, and they all run together then.
        wake_at = in_transaction && sync_busy ? std::numeric_limits<std::size_t>::max() : 1;
        const auto sweep_due = [&] {
          return !closing && running.size() < options.max_batch &&
                 std::chrono::steady_clock::now() >= next_sweep;
        };
        const auto ready = [&] {
          return (!pending.empty() && running.size() < options.max_batch) ||
                 (in_transaction && !sync_busy) ||
                 (closing && pending.empty() && !in_transaction) || sweep_due();
        };
        // The sweep's time may move up while this waits (a sweep that goes
        // on), which the waker announces. A sweep that could not start now
        // sets no timer, or a past one would spin.
        while (!ready()) {
          if (closing || running.size() >= options.max_batch) {
            wake.wait(lock);
          } else {
            wake.wait_until(lock, next_sweep);
          }
        }
        if (in_transaction && !sync_busy) {
          // The disk is free: what has run goes now, the rest joins the next.
          commit_now = true;
          sync_busy = true;  // claimed now: the flush of this commit follows
        } else if (running.size() < options.max_batch && (!pending.empty() || sweep_due())) {
          // A due sweep goes first, so that a steady stream of writes cannot
          // hold it off.
          if (sweep_due()) {
            try {
              fresh.push_back(periodic_sweep());
              writes_submitted.fetch_add(1, std::memory_order_relaxed);
            } catch (...) {
              // Out of memory: the next interval tries again.
            }
            next_sweep = std::chrono::steady_clock::now() + sweep_interval;
          }
          const auto n = static_cast<std::ptrdiff_t>(
              std::min(pending.size(), options.max_batch - running.size() - fresh.size()));
          fresh.insert(fresh.end(), std::make_move_iterator(pending.begin()),
                       std::make_move_iterator(pending.begin() + n));
          pending.erase(pending.begin(), pending.begin() + n);
          if (fresh.empty()) continue;
        } else {
          return;  // closing, and every write submitted has been committed
        }
        wake_at = 0;  // busy: it looks at the queue again when done
      }

      if (commit_now) {
        in_transaction = false;
        if (auto r = commit(); !r) {
          fail_all(running, outcomes, StoreError{"commit failed: " + r.error().message});
          release_sync();
        } else {
          hand_to_syncer(running, outcomes);
        }
        running.clear();
        outcomes.clear();
        continue;
      }

      if (!in_transaction) {
        if (auto r = begin(); !r) {
          std::vector<StoreResult<void>> failed(fresh.size());
          fail_all(fresh, failed, r.error());
          fresh.clear();
          continue;
        }
        in_transaction = true;
      }
      const std::size_t first = running.size();
      for (auto& job : fresh) running.push_back(std::move(job));
      fresh.clear();
      // Success until run: a write the failure of its transaction left
      // unrun fails with that failure.
      outcomes.resize(running.size());
      if (auto r =
              run_writes(std::span(running).subspan(first), std::span(outcomes).subspan(first));
          !r) {
        // The transaction is gone, and with it every write it carried.
        in_transaction = false;
        rollback();
        fail_all(running, outcomes, r.error());
        running.clear();
        outcomes.clear();
      }
    }
  }

  StoreResult<void> begin() {
    Writer& w = writer;
    if (auto r = control(w.begin); !r) return r;
    if (auto r = w.catch_up(); !r) {
      rollback();
      return r;
    }
    return {};
  }

  StoreResult<void> commit() {
    Writer& w = writer;
    if (auto r = control(w.commit); !r) {
      rollback();
      return r;
    }
    w.batch_committed();
    return {};
  }

  void rollback() {
    Writer& w = writer;
    w.batch_failed();
    if (w.db.in_transaction()) (void)control(w.rollback);
  }

  static StoreResult<void> control(Statement& s) {
    ResetGuard reset(s);
    return s.run();
  }

  // Runs writes in the open transaction, each inside its own savepoint, so a
  // write whose statements fail is undone alone and the rest still commit.
  // An error returned means the transaction itself failed (SQLite abandons
  // it after a full disk or an I/O error): every write it carried is undone,
  // and retrying them one by one would only meet the same disk again.
  StoreResult<void> run_writes(std::span<const std::unique_ptr<Job>> jobs,
                               std::span<StoreResult<void>> outcomes) {
    Writer& w = writer;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const bool savepoint = !jobs[i]->single_statement;
      if (savepoint) {
        if (auto r = control(w.savepoint); !r) return r;
      }
      StoreResult<void>& outcome = outcomes[i];
      try {
        outcome = jobs[i]->run(w);
      } catch (const std::bad_alloc&) {
        outcome = std::unexpected(StoreError{"out of memory running a write"});
      }
      if (!w.db.in_transaction()) {
        return std::unexpected(outcome ? StoreError{"the transaction was rolled back"}
                                       : outcome.error());
      }
      if (!savepoint) continue;
      if (!outcome) {
        if (auto r = control(w.rollback_to); !r) return r;
      }
      if (auto r = control(w.release); !r) return r;
    }
    return {};
  }

  static void fail_all(std::span<const std::unique_ptr<Job>> jobs,
                       std::span<StoreResult<void>> outcomes, const StoreError& e) {
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      // A write that failed alone keeps its own reason.
      jobs[i]->finish(outcomes[i] ? StoreResult<void>(std::unexpected(e)) : std::move(outcomes[i]));
    }
  }

  void hand_to_syncer(std::vector<std::unique_ptr<Job>>& jobs,
                      std::vector<StoreResult<void>>& outcomes) {
    writes_committed.fetch_add(jobs.size(), std::memory_order_relaxed);
    batches_committed.fetch_add(1, std::memory_order_relaxed);
    {
      // A commit is made only while the disk is free, and the syncer takes
      // the previous commit's writes before it frees the disk, so `to_sync`
      // is empty here and a swap (which cannot fail) hands the batch over.
      std::lock_guard lock(mu);
      to_sync.jobs.swap(jobs);
      to_sync.outcomes.swap(outcomes);
    }
    sync_wake.notify_one();
  }

  // The disk is free again: a transaction waiting for it may commit.
  void release_sync() {
    {
      std::lock_guard lock(mu);
      sync_busy = false;
    }
    wake.notify_one();
  }

  // Changes are durable once the log file is, whichever descriptor flushes
  // it.
  StoreResult<void> sync_log() {
    int rc = 0;
    do {
      rc = ::fdatasync(wal_fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      return std::unexpected(StoreError{std::string("sync failed: ") + std::strerror(errno)});
    }
    syncs.fetch_add(1, std::memory_order_relaxed);
    return {};
  }

  void run_syncer() {
    Committed work;
    for (;;) {
      {
        std::unique_lock lock(mu);
        sync_wake.wait(lock, [&] { return !to_sync.jobs.empty() || sync_closing; });
        if (to_sync.jobs.empty()) return;  // closing, and every commit is flushed
        work.jobs.swap(to_sync.jobs);
        work.outcomes.swap(to_sync.outcomes);
      }
      const auto synced = sync_log();
      release_sync();
      for (std::size_t i = 0; i < work.jobs.size(); ++i) {
        // Committed but perhaps not on disk: the caller must not promise it.
        work.jobs[i]->finish(synced ? std::move(work.outcomes[i])
                                    : StoreResult<void>(std::unexpected(synced.error())));
      }
      work.jobs.clear();
      work.outcomes.clear();
    }
  }

  void close() {
    std::lock_guard closing_lock(close_mu);
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
    {
      std::lock_guard lock(mu);
      sync_closing = true;
    }
    sync_wake.notify_all();
    if (syncer.joinable()) syncer.join();
    {
      std::unique_lock lock(readers_mu);
      readers_closed = true;
      readers_done.wait(lock, [&] { return readers_busy == 0; });
      idle_readers.clear();
    }
    // The last connection to close checkpoints the WAL into the main file.
    writer = Writer{};
    if (wal_fd >= 0) {
      ::close(wal_fd);
      wal_fd = -1;
    }
  }
};

SqliteStore::SqliteStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SqliteStore::~SqliteStore() {
  close();
}

SqliteStore::Stats SqliteStore::stats() const {
  return Stats{impl_->writes_submitted.load(std::memory_order_relaxed),
               impl_->batches_committed.load(std::memory_order_relaxed),
               impl_->writes_committed.load(std::memory_order_relaxed),
               impl_->syncs.load(std::memory_order_relaxed)};
}

void SqliteStore::close() {
  impl_->close();
}

StoreResult<std::unique_ptr<SqliteStore>> SqliteStore::open(const fs::path& path, Options options) {
  options.max_batch = std::max<std::size_t>(options.max_batch, 1);
  options.queue_max_age = std::max(options.queue_max_age, std::chrono::seconds(1));
  if (auto r = create_private_file(path); !r) return std::unexpected(r.error());
  auto fail = [&](const StoreError& e) { return std::unexpected(open_error(path, e.message)); };

  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->options = std::move(options);
  {
    // Half the age, so that an envelope goes at most two sweeps after it is
    // due; at most a minute, at least a tenth of a second.
    using std::chrono::milliseconds;
    const auto age = impl->options.queue_max_age;
    impl->sweep_interval =
        age >= std::chrono::minutes(2)
            ? milliseconds(60'000)
            : std::max(milliseconds(100), std::chrono::duration_cast<milliseconds>(age) / 2);
    impl->next_sweep = std::chrono::steady_clock::now() + impl->sweep_interval;
  }
  auto db = Connection::open(impl->path, db::OpenMode::Existing, impl->options.busy_timeout_ms);
  if (!db) return fail(db.error());
  // Durability: a commit has reached the disk when it returns, and readers
  // never block the writer nor wait for it.
  auto mode = db->query_text("PRAGMA journal_mode = WAL");
  if (!mode) return fail(mode.error());
  if (*mode != "wal") return fail(StoreError{"WAL mode refused (journal mode " + *mode + ")"});
  // The writer flushes the log itself (see the syncer), so SQLite is not
  // asked to on every commit; it still flushes around checkpoints.
  if (auto r = db->exec("PRAGMA synchronous = NORMAL"); !r) return fail(r.error());
  if (auto r = create_or_check_schema(*db, path, impl->now_unix()); !r) {
    return std::unexpected(r.error());
  }
  {
    auto salt = db->prepare("SELECT recipient_salt FROM relay_state WHERE id = 1");
    if (!salt) return fail(salt.error());
    ResetGuard reset(*salt);
    auto row = salt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(StoreError{"relay_state row is missing"});
    auto bytes = salt->column_fixed<base::kShortHashKeyBytes>(0);
    if (!bytes) return fail(bytes.error());
    impl->salt = *bytes;
  }
  impl->writer.db = std::move(*db);
  if (auto r = impl->writer.prepare(); !r) return fail(r.error());

  auto reader = impl->open_reader();
  if (!reader) return fail(reader.error());
  impl->idle_readers.push_back(std::move(*reader));

  // The transaction that created or checked the schema has made the log. Its
  // name is SQLite's own: one rebuilt from `path` would miss it whenever
  // SQLite reads the name differently, and then the syncer would flush some
  // other file while acknowledged writes sat in the page cache. Never
  // created here, for the same reason.
  const fs::path log_path = impl->writer.db.wal_file();
  impl->wal_fd = ::open(log_path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (impl->wal_fd < 0) {
    return std::unexpected(open_error(path, log_path.string() + ": " + std::strerror(errno)));
  }
  impl->thread = std::thread([p = impl.get()] { p->run_writer(); });
  impl->syncer = std::thread([p = impl.get()] { p->run_syncer(); });
  return std::unique_ptr<SqliteStore>(new SqliteStore(std::move(impl)));
}

StoreResult<std::uint64_t> SqliteStore::expire() {
  std::uint64_t total = 0;
  for (;;) {
    std::promise<StoreResult<Swept>> promise;
    auto result = promise.get_future();
    std::unique_ptr<Job> job;
    try {
      job = impl_->make_sweep_job(
          [p = std::move(promise)](StoreResult<Swept> r) mutable { p.set_value(std::move(r)); });
    } catch (...) {
      return std::unexpected(StoreError{"out of memory queueing a write"});
    }
    impl_->enqueue_job(std::move(job));
    auto swept = result.get();
    if (!swept) return std::unexpected(swept.error());
    total += swept->expired;
    if (!swept->more) return total;
  }
}

void SqliteStore::submit_publish(const proto::Address& address, const proto::PrekeyBundle& bundle,
                                 PublishTerms terms, Completion<PublishStatus> done) noexcept {
  std::optional<proto::PrekeyBundle> copy;
  try {
    copy.emplace(bundle);
  } catch (...) {
    return done(std::unexpected(StoreError{"out of memory queueing a write"}));
  }
  const auto cap = static_cast<std::int64_t>(
      std::min<std::uint64_t>(terms.pool_cap, std::numeric_limits<std::int64_t>::max()));
  auto work = [address, by_owner = terms.by_owner, cap,
               bundle = std::move(*copy)](Writer& w) -> StoreResult<PublishStatus> {
    std::optional<proto::Key32> stored_prekey;
    {
      Statement& s = w.select_signed_prekey;
      ResetGuard reset(s);
      if (auto r = bind_all(s, {bytes_of(address)}); !r) return std::unexpected(r.error());
      auto row = s.step();
      if (!row) return std::unexpected(row.error());
      if (*row) {
        auto key = s.column_fixed<32>(0);
        if (!key) return std::unexpected(key.error());
        stored_prekey = *key;
      }
    }
    if (stored_prekey && !by_owner) return PublishStatus::NeedsLogin;
    if (stored_prekey && *stored_prekey != bundle.signed_prekey) {
      if (auto r = execute(w.clear_pool, {bytes_of(address)}); !r)
        return std::unexpected(r.error());
    }
    const auto& fallback = bundle.fallback_prekey;
    const Value fallback_id = fallback ? Value(std::int64_t{fallback->id}) : Value(nullptr);
    const Value fallback_key =
        fallback ? Value(std::span<const std::uint8_t>(fallback->key)) : Value(nullptr);
    if (auto r = execute(
            w.upsert_bundle,
            {bytes_of(address), bundle.identity_key, bundle.signed_prekey, bundle.signed_prekey_sig,
             std::int64_t{bundle.signed_prekey_id}, fallback_id, fallback_key});
        !r) {
      return std::unexpected(r.error());
    }
    for (const proto::OneTimePrekey& k : bundle.one_time_prekeys) {
      if (auto r = execute(w.pool_prekey, {bytes_of(address), k.key, std::int64_t{k.id}}); !r) {
        return std::unexpected(r.error());
      }
    }
    if (auto r = execute(w.trim_pool, {bytes_of(address), cap}); !r) {
      return std::unexpected(r.error());
    }
    return PublishStatus::Stored;
  };
  impl_->submit<PublishStatus>(std::move(work), std::move(done));
}

void SqliteStore::submit_take_bundle(const proto::Address& address,
                                     Completion<std::optional<TakenBundle>> done) noexcept {
  using Result = StoreResult<std::optional<TakenBundle>>;
  auto work = [address](Writer& w) -> Result {
    auto stored = select_bundle(w.select_bundle, address);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::optional<TakenBundle>{};
    TakenBundle out{std::move((*stored)->bundle), std::nullopt};
    {
      Statement& s = w.take_prekey;
      ResetGuard reset(s);
      if (auto r = bind_all(s, {bytes_of(address)}); !r) return std::unexpected(r.error());
      auto row = s.step();
      if (!row) return std::unexpected(row.error());
      if (*row) {
        auto id = key_id(s.column_int64(0), "one-time prekey id");
        auto key = s.column_fixed<32>(1);
        if (!id) return std::unexpected(id.error());
        if (!key) return std::unexpected(key.error());
        out.one_time_prekey = proto::OneTimePrekey{*id, *key};
      }
    }
    if (out.one_time_prekey) {
      if (auto r = execute(w.record_handed_out, {bytes_of(address), out.one_time_prekey->key});
          !r) {
        return std::unexpected(r.error());
      }
    } else {
      // The pool is empty: the device's fallback stands in, and stays, since
      // the device keeps it for every session opened with it.
      out.one_time_prekey = (*stored)->fallback;
    }
    return std::optional<TakenBundle>{std::move(out)};
  };
  impl_->submit<std::optional<TakenBundle>>(std::move(work), std::move(done));
}

StoreResult<std::optional<proto::PrekeyBundle>> SqliteStore::read_bundle(
    const proto::Address& address) {
  auto reader = impl_->acquire_reader();
  if (!reader) return std::unexpected(reader.error());
  auto stored = select_bundle((*reader)->select_bundle, address);
  impl_->release_reader(std::move(*reader));
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<proto::PrekeyBundle>{};
  return std::optional<proto::PrekeyBundle>{std::move((*stored)->bundle)};
}

void SqliteStore::submit_enqueue(const EnvelopeId& id, const proto::Envelope& envelope,
                                 std::size_t queue_cap, Completion<EnqueueStatus> done) noexcept {
  std::expected<std::vector<std::uint8_t>, proto::ProtoError> encoded_or;
  try {
    encoded_or = proto::to_cbor(envelope);
  } catch (...) {
    return done(std::unexpected(StoreError{"out of memory queueing a write"}));
  }
  if (!encoded_or) return done(std::unexpected(StoreError{encoded_or.error().message()}));
  const auto cap = static_cast<std::int64_t>(
      std::min<std::uint64_t>(queue_cap, std::numeric_limits<std::int64_t>::max()));
  const std::int64_t recipient_key = recipient_key_of(impl_->salt, envelope.recipient.bytes);
  auto work = [id, cap, recipient_key, recipient_address = envelope.recipient,
               encoded_bytes = std::move(*encoded_or)](Writer& w) -> StoreResult<EnqueueStatus> {
    const std::span<const std::uint8_t> recipient = recipient_address.bytes;
    const std::int64_t id_key = id_key_of(id);
    auto queued = w.queue_length(recipient_address, recipient_key);
    if (!queued) return std::unexpected(queued.error());
    if (*queued >= cap) {
      // An envelope already held is recognised even when the queue is full,
      // so a sender whose Ack was lost can be answered again.
      auto held = exists(w.has_envelope, {id_key, recipient, id});
      if (!held) return std::unexpected(held.error());
      return *held ? EnqueueStatus::Duplicate : EnqueueStatus::Full;
    }
    if (w.next_cursor == std::numeric_limits<std::int64_t>::max()) {
      return std::unexpected(StoreError{"cursors exhausted"});
    }
    auto held = exists(w.has_envelope, {id_key, recipient, id});
    if (!held) return std::unexpected(held.error());
    if (*held) return EnqueueStatus::Duplicate;
    // A cursor taken by a write that then fails is skipped, never reused:
    // nobody saw it, and the ones after it still increase.
    const std::int64_t cursor = w.next_cursor++;
    if (auto r = execute(w.insert_envelope,
                         {cursor, recipient_key, id_key, recipient, id, encoded_bytes});
        !r) {
      return std::unexpected(r.error());
    }
    ++w.delta[recipient_address];
    return EnqueueStatus::Queued;
  };
  impl_->submit<EnqueueStatus>(std::move(work), std::move(done), /*single_statement=*/true);
}

StoreResult<std::vector<Queued>> SqliteStore::fetch(const proto::Address& recipient,
                                                    std::uint64_t since, std::size_t max,
                                                    std::size_t max_bytes) {
  constexpr auto kMaxCursor = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Cursors are positive 64-bit SQLite integers: nothing lies beyond the largest.
  if (max == 0 || since >= kMaxCursor) return std::vector<Queued>{};
  const auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(max, kMaxCursor));
  const std::int64_t recipient_key = recipient_key_of(impl_->salt, recipient.bytes);

  auto reader = impl_->acquire_reader();
  if (!reader) return std::unexpected(reader.error());
  auto result = [&]() -> StoreResult<std::vector<Queued>> {
    // Where the page ends: at `max` envelopes or at the byte budget, but
    // never before the first envelope.
    std::int64_t last = 0;
    std::size_t count = 0;
    {
      Statement& s = (*reader)->fetch_sizes;
      ResetGuard reset(s);
      if (auto r = bind_all(
              s, {recipient_key, static_cast<std::int64_t>(since), limit, bytes_of(recipient)});
          !r) {
        return std::unexpected(r.error());
      }
      std::size_t bytes = 0;
      for (;;) {
        auto row = s.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto cursor = s.column_int64(0);
        auto length = s.column_int64(1);
        if (!cursor) return std::unexpected(cursor.error());
        if (!length) return std::unexpected(length.error());
        const auto size = static_cast<std::size_t>(std::max<std::int64_t>(*length, 0));
        if (count > 0 && size > max_bytes - bytes) break;
        bytes += size;
        last = *cursor;
        ++count;
        if (bytes >= max_bytes) break;
      }
    }
    std::vector<Queued> out;
    if (count == 0) return out;
    // Only acknowledgements and expiry can change the rows up to `last`
    // meanwhile (new envelopes get higher cursors), and they only remove.
    out.reserve(count);
    Statement& s = (*reader)->fetch;
    ResetGuard reset(s);
    if (auto r = bind_all(
            s, {recipient_key, static_cast<std::int64_t>(since), last, bytes_of(recipient)});
        !r) {
      return std::unexpected(r.error());
    }
    for (;;) {
      auto row = s.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto cursor = s.column_int64(0);
      auto bytes = s.column_bytes(1);
      if (!cursor) return std::unexpected(cursor.error());
      if (!bytes) return std::unexpected(bytes.error());
      auto envelope = proto::from_cbor<proto::Envelope>(*bytes);
      if (!envelope) {
        return std::unexpected(StoreError{"stored envelope at cursor " + std::to_string(*cursor) +
                                          " does not decode: " + envelope.error().message()});
      }
      out.push_back(Queued{static_cast<std::uint64_t>(*cursor), std::move(*envelope)});
    }
    return out;
  }();
  impl_->release_reader(std::move(*reader));
  return result;
}

void SqliteStore::submit_acknowledge(const proto::Address& recipient,
                                     std::span<const EnvelopeId> ids,
                                     Completion<void> done) noexcept {
  if (ids.empty()) return done(StoreResult<void>{});
  std::vector<EnvelopeId> owned;
  try {
    owned.assign(ids.begin(), ids.end());
  } catch (...) {
    return done(std::unexpected(StoreError{"out of memory queueing a write"}));
  }
  auto work = [recipient, ids = std::move(owned)](Writer& w) -> StoreResult<void> {
    std::int64_t removed = 0;
    std::int64_t highest = 0;
    for (const EnvelopeId& id : ids) {
      Statement& s = w.delete_envelope;
      ResetGuard reset(s);
      if (auto r = bind_all(s, {id_key_of(id), bytes_of(recipient), id}); !r) return r;
      for (;;) {
        auto row = s.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto cursor = s.column_int64(0);
        if (!cursor) return std::unexpected(cursor.error());
        highest = std::max(highest, *cursor);
        ++removed;
      }
    }
    if (removed == 0) return {};
    if (auto r = execute(w.raise_floor, {highest}); !r) return r;
    w.delta[recipient] -= removed;
    return {};
  };
  impl_->submit<void>(std::move(work), std::move(done));
}

}  // namespace qelvo::relay
