#include "relay/sqlite_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/crypto.h"
#include "base/db.h"
#include "proto/codec.h"
#include "relay/group_commit.h"
#include "relay/sqlite_schema.h"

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
using schema::id_key_of;
using schema::kAddMark;
using schema::kHighestCursor;
using schema::kInsertEnvelope;
using schema::recipient_key_of;
using schema::Salt;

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
constexpr std::string_view kCountQueue =
    "SELECT count(*) FROM queue WHERE recipient_key = ?1 AND recipient = ?2";
constexpr std::string_view kDeleteEnvelope =
    "DELETE FROM queue WHERE id_key = ?1 AND recipient = ?2 AND envelope_id = ?3 "
    "RETURNING cursor";
constexpr std::string_view kRaiseFloor =
    "UPDATE relay_state SET cursor_floor = max(cursor_floor, ?1) WHERE id = 1";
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

const StoreError kClosed{"relay store is closed"};

}  // namespace

// The store's side of group commit: the write connection's transactions,
// the log that a flush makes durable, and the expiry sweeps as the writer's
// periodic write.
struct SqliteStore::Impl final : Transactions {
  fs::path path;
  Options options;
  Salt salt{};  // fixed when the store was created
  Writer writer;
  int wal_fd = -1;
  std::chrono::milliseconds sweep_interval{60'000};
  // Dropped by the earlier steps of a sweep still going; only the syncer's
  // completions touch it.
  std::uint64_t sweep_carry = 0;
  std::unique_ptr<GroupCommit> engine;

  std::mutex readers_mu;
  std::condition_variable readers_done;
  std::vector<std::unique_ptr<Reader>> idle_readers;
  std::size_t readers_busy = 0;
  bool readers_closed = false;

  std::mutex close_mu;
  AcceptedSignal accepted;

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
  std::unique_ptr<Job> make_sweep_job(Completion<Swept> done) {
    const std::int64_t max_age = options.queue_max_age.count();
    auto work = [this, max_age] { return writer.sweep(now_unix(), max_age); };
    return make_job<Swept>(std::move(work), done, false);
  }

  // The writer's own sweep, made with the engine's lock held. Its completion
  // reports a sweep that dropped something once it has ended, and asks for
  // the next step at once when it stopped at the chunk size.
  std::unique_ptr<Job> periodic_sweep() {
    return make_sweep_job([this](StoreResult<Swept> r) {
      if (!r) return;  // its batch failed, and said so to every caller in it
      sweep_carry += r->expired;
      if (r->more) {
        engine->run_periodic_now();
        return;
      }
      const std::uint64_t report = std::exchange(sweep_carry, 0);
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
  // `done` runs once that batch has committed durably or failed, or at once
  // when the store is closed.
  template <class T, class Work>
  void submit(Work work, Completion<T> done, bool single_statement = false) noexcept {
    std::unique_ptr<Job> job;
    try {
      job = make_job<T>([this, work = std::move(work)]() mutable { return work(writer); }, done,
                        single_statement);
    } catch (...) {
      // Thrown by the allocation, before `done` was moved from.
      done(std::unexpected(StoreError{"out of memory queueing a write"}));
      return;
    }
    engine->submit(std::move(job));
  }

  StoreResult<void> begin() override {
    Writer& w = writer;
    if (auto r = control(w.begin); !r) return r;
    if (auto r = w.catch_up(); !r) {
      rollback();
      return r;
    }
    return {};
  }

  StoreResult<void> commit() override {
    Writer& w = writer;
    if (auto r = control(w.commit); !r) {
      rollback();
      return r;
    }
    w.batch_committed();
    return {};
  }

  void rollback() override {
    Writer& w = writer;
    w.batch_failed();
    if (w.db.in_transaction()) (void)control(w.rollback);
  }

  StoreResult<void> savepoint() override { return control(writer.savepoint); }
  StoreResult<void> release() override { return control(writer.release); }
  StoreResult<void> rollback_to() override { return control(writer.rollback_to); }
  bool in_transaction() const override { return writer.db.in_transaction(); }

  static StoreResult<void> control(Statement& s) {
    ResetGuard reset(s);
    return s.run();
  }

  // Changes are durable once the log file is, whichever descriptor flushes
  // it.
  StoreResult<void> sync_log() const {
    int rc = 0;
    do {
      rc = ::fdatasync(wal_fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      return std::unexpected(StoreError{std::string("sync failed: ") + std::strerror(errno)});
    }
    return {};
  }

  void close() {
    std::lock_guard closing_lock(close_mu);
    if (engine) engine->close();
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

namespace {

// An enqueue as the writer runs it. Once its batch is durable the sender is
// answered first, then the recipient announced (to whoever waits to push it
// the envelope), so that waking subscribers never delays an Ack.
template <class Work>
class EnqueueJob final : public Job {
 public:
  EnqueueJob(Work work, SqliteStore::Impl& store, const proto::Address& recipient,
             Store::Completion<EnqueueStatus>& done)
      : work_(std::move(work)), store_(store), recipient_(recipient), done_(std::move(done)) {
    single_statement = true;
  }

  StoreResult<void> run() override {
    auto r = work_(store_.writer);
    if (!r) return std::unexpected(std::move(r.error()));
    status_ = *r;
    return {};
  }

  void finish(StoreResult<void> outcome) noexcept override {
    try {
      if (outcome) {
        done_(status_);
      } else {
        done_(std::unexpected(std::move(outcome.error())));
      }
    } catch (...) {
      // As for every write: the writer goes on serving everyone else.
    }
    if (outcome && status_ == EnqueueStatus::Queued) store_.accepted.announce(recipient_);
  }

 private:
  Work work_;
  SqliteStore::Impl& store_;
  proto::Address recipient_;
  Store::Completion<EnqueueStatus> done_;
  EnqueueStatus status_ = EnqueueStatus::Queued;
};

}  // namespace

SqliteStore::SqliteStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SqliteStore::~SqliteStore() {
  close();
}

SqliteStore::Stats SqliteStore::stats() const {
  const auto s = impl_->engine->stats();
  return Stats{s.writes_submitted, s.batches_committed, s.writes_committed, s.syncs};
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
  impl->sweep_interval = sweep_interval_for(impl->options.queue_max_age);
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
  if (auto r = schema::create_or_check(*db, impl->now_unix()); !r) return fail(r.error());
  auto salt = schema::read_salt(*db);
  if (!salt) return fail(salt.error());
  impl->salt = *salt;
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
  Impl* p = impl.get();
  impl->engine = std::make_unique<GroupCommit>(
      *impl, GroupCommit::Options{.max_batch = impl->options.max_batch,
                                  .sync = [p] { return p->sync_log(); },
                                  .periodic = [p] { return p->periodic_sweep(); },
                                  .periodic_interval = impl->sweep_interval});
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
    impl_->engine->submit(std::move(job));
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
  std::unique_ptr<Job> job;
  try {
    job = std::make_unique<EnqueueJob<decltype(work)>>(std::move(work), *impl_, envelope.recipient,
                                                       done);
  } catch (...) {
    // Thrown by the allocation, before `done` was moved from.
    return done(std::unexpected(StoreError{"out of memory queueing a write"}));
  }
  impl_->engine->submit(std::move(job));
}

void SqliteStore::listen_accepted(AcceptedListener listener) {
  impl_->accepted.set(std::move(listener));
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
