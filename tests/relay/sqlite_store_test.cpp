// The SQLite store: the store contract over a file of its own per test, and
// what only this store does. Its expiry counts from the sweep that noted an
// envelope, it commits writes in groups and fails exactly the ones a failed
// transaction carried, it waits for another process's lock, and it creates,
// refuses and converts files.
#include "relay/sqlite_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/crypto.h"
#include "proto/codec.h"
#include "tests/relay/store_contract.h"
#include "tests/relay/write_lock.h"
#include "tests/support/fs.h"
#include "tests/support/relay_wait.h"

namespace qelvo::relay::testing {
namespace {

namespace fs = std::filesystem;
using qelvo::testing::mode_of;
using qelvo::testing::ScopedUmask;
using qelvo::testing::TempDir;
using qelvo::testing::write_file;

// Each contract test's data is one store file in a directory of its own.
class SqliteData final : public StoreData {
 public:
  // The file name is the same on each call, so when a contract test opens its store a second time
  // it gets the data the first one left. The age limit, the clock and the expiry callback come
  // from the contract's options and replace the store's defaults.
  StoreResult<std::unique_ptr<TestStore>> open(const ContractOptions& options) override {
    return TestStoreOf<SqliteStore>::wrap(SqliteStore::open(
        dir_ / "relay.db",
        {.queue_max_age = options.queue_max_age, .now = options.now, .expired = options.expired}));
  }

 private:
  // Lives as long as this object, not as long as one store, so the file is still there between
  // closing a store and opening the next.
  TempDir dir_;
};

// Runs the StoreContract tests with SqliteData as the source of stores. What follows this line
// covers behaviour that is particular to the SQLite store.
INSTANTIATE_TEST_SUITE_P(Sqlite, StoreContract,
                         ::testing::Values(store_kind<SqliteData>("sqlite")));

// Starts each test with an open store on a fresh file. A test that needs other options, or wants
// to see what really reached the file, calls reopen, which keeps the directory and swaps the
// store.
class SqliteStoreTest : public ::testing::Test, protected StoreCalls {
 protected:
  // Looks up store_ at the time of the call, so the shared helpers follow a reopen instead of
  // holding on to the store that was closed.
  Store& current() override { return *store_; }

  fs::path path() const { return dir_ / "relay.db"; }

  // A failed open is recorded as a test failure and gives null. It does not end the test by
  // itself, which is why reopen asserts on the result.
  std::unique_ptr<SqliteStore> open(SqliteStore::Options options = {}) {
    auto s = SqliteStore::open(path(), std::move(options));
    if (!s) ADD_FAILURE() << s.error().message;
    return s ? std::move(*s) : nullptr;
  }

  void reopen(SqliteStore::Options options = {}) {
    // Closes the old store before the new one opens. With the assignment alone, open would run
    // first and two stores would have the same file open for a while.
    store_.reset();
    store_ = open(std::move(options));
    ASSERT_NE(store_, nullptr);
  }

  // A store on the test's clock (Unix seconds in `clock_`) whose sweeps
  // report to `expired_`.
  void reopen_with(std::chrono::seconds max_age) {
    // The callbacks capture the fixture, not a copy of the time, so a test moves the store's clock
    // by assigning to clock_. It is atomic because the store may read it from a thread of its own.
    reopen({.queue_max_age = max_age,
            .now = [this] { return clock_.load(); },
            .expired = [this](std::uint64_t n) { expired_.add(n); }});
  }

  // Declared before the store, which calls into them until it is closed.
  std::atomic<std::int64_t> clock_{1'000'000};
  Reported expired_;
  // Must come before store_: the initializer of store_ calls open, which needs the directory, and
  // on destruction the store closes before the directory goes.
  TempDir dir_;
  std::unique_ptr<SqliteStore> store_ = open();
};

// Expiry on the test's clock, to the second. An enqueue writes no time: a
// sweep marks what was queued since the one before, and an envelope goes
// once a mark older than the maximum age covers it, so never before it has
// been queued that long.
TEST_F(SqliteStoreTest, ExpiryCountsAnEnvelopeFromTheSweepThatMarkedIt) {
  reopen_with(std::chrono::seconds(100));
  const std::int64_t t0 = clock_;
  const auto alice = address(1);
  const auto bob = address(2);
  // Moves the clock, then sweeps, and returns how many envelopes went. A failed sweep gives 999,
  // which matches none of the counts expected below, so the comparison fails too.
  auto sweep_at = [&](std::int64_t t) {
    clock_ = t;
    auto r = store_->expire();
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(999);
  };

  // This sweep finds an empty queue, so its mark covers none of the envelopes queued next. If it
  // did, they would be 110 seconds old at t0 + 110 and would already go in that sweep.
  EXPECT_EQ(sweep_at(t0), 0u);
  EXPECT_EQ(enqueue(envelope(alice, 1), 2), EnqueueStatus::Queued);
  EXPECT_EQ(enqueue(envelope(alice, 2), 2), EnqueueStatus::Queued);
  EXPECT_EQ(enqueue(envelope(bob, 1), 2), EnqueueStatus::Queued);
  // Alice already has two envelopes and the limit passed is 2, so this one is refused. Bob's queue
  // is counted separately. Three envelopes are now queued: two for alice and one for bob.
  EXPECT_EQ(enqueue(envelope(alice, 3), 2), EnqueueStatus::Full);
  EXPECT_EQ(sweep_at(t0 + 10), 0u) << "the sweep that notes these three as queued";
  EXPECT_EQ(enqueue(envelope(bob, 2), 2), EnqueueStatus::Queued);
  // The mark from t0 + 10 is exactly 100 seconds old here, and the limit must be exceeded, not
  // just reached. The same sweep also marks bob's second envelope, queued since the last one.
  EXPECT_EQ(sweep_at(t0 + 110), 0u) << "100 seconds after the mark is not older than 100";
  // One second later the mark is 101 seconds old, so alice's two envelopes and bob's first go
  // together.
  EXPECT_EQ(sweep_at(t0 + 111), 3u);
  EXPECT_TRUE(fetch(alice).empty());
  EXPECT_EQ(fetch(bob).size(), 1u) << "queued after the mark: not yet";
  EXPECT_EQ(enqueue(envelope(alice, 3), 2), EnqueueStatus::Queued) << "expiry freed places";
  // Kept for the end of the test, when this envelope has expired and no row in the queue shows its
  // cursor any more.
  const std::uint64_t newest = fetch(alice).at(0).cursor;

  reopen_with(std::chrono::seconds(100));  // the marks are kept in the file
  // 211 - 110 = 101 seconds since the mark on bob's second envelope, so it goes. Alice's third was
  // queued after the sweep at t0 + 111, so this is the first sweep to mark it.
  EXPECT_EQ(sweep_at(t0 + 211), 1u) << "bob's second, noted at t0 + 110";
  EXPECT_EQ(sweep_at(t0 + 312), 1u) << "alice's third, noted at t0 + 211";
  EXPECT_EQ(sweep_at(t0 + 1000), 0u);
  EXPECT_TRUE(fetch(bob).empty());

  // The newest envelope expired: its cursor is not handed out again.
  reopen_with(std::chrono::seconds(100));
  // The queue is empty and the store has just been reopened, so neither the rows nor memory can
  // tell it which cursors were used. A larger cursor here means the file itself remembers.
  enqueue(envelope(alice, 4));
  EXPECT_GT(fetch(alice).at(0).cursor, newest);
  EXPECT_EQ(expired_.lines, 0u) << "sweeps asked for are not reported";
}

TEST_F(SqliteStoreTest, WritesSubmittedDuringACommitShareTheNextAndCompleteOnlyAfterIt) {
  constexpr std::size_t kWrites = 300;
  const auto alice = address(1);
  Completions done;
  {
    // The lock lasts to the end of this block. The checks inside see the writes submitted but not
    // committed, and the wait for results has to come after the block, since none can succeed
    // before the lock is released.
    testing::WriteLock held(path());  // the store cannot commit until it is released
    for (std::size_t i = 0; i < kWrites; ++i) {
      const auto e = envelope(alice, static_cast<std::uint32_t>(i));
      // Each write completes into the slot of its own index, so a result can be traced to its
      // write. The queue limit of 100'000 is far above the 300 writes, so none can come back as
      // Full.
      store_->submit_enqueue(id_of(e), e, 100'000, done.slot(i));
    }
    EXPECT_EQ(store_->stats().writes_submitted, kWrites) << "submitting does not wait";
    // Gives a completion that runs too early time to show up. Without the pause the count below
    // could be zero just because the writer had not got that far.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(done.count(), 0u) << "a write reported before its commit";
    EXPECT_EQ(store_->stats().batches_committed, 0u);
  }
  const auto results = done.wait_for(kWrites);
  ASSERT_EQ(results.size(), kWrites);
  for (const auto& [i, r] : results) {
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message;
    EXPECT_EQ(*r, EnqueueStatus::Queued) << i;
  }
  // The writer may have taken the first write before the rest arrived.
  const auto stats = store_->stats();
  // Two batches allow for a split such as 1 write and then the other 299. A commit per write would
  // give 300.
  EXPECT_LE(stats.batches_committed, 2u);
  EXPECT_EQ(stats.writes_committed, kWrites);
  EXPECT_GE(stats.syncs, stats.batches_committed) << "a commit was reported without a flush";
  // Reads the envelopes back through a new store, so they must come from the file and not from
  // anything the first store held in memory.
  reopen();
  EXPECT_EQ(fetch(alice).size(), kWrites);
}

TEST_F(SqliteStoreTest, AFailedTransactionFailsExactlyTheWritesItCarried) {
  store_.reset();
  // The short busy timeout makes the store give up on the lock after about 100 ms, so the test
  // sees a failed transaction quickly. A batch limit of 1024 leaves room for all 40 writes of a
  // range in one transaction.
  auto opened = SqliteStore::open(path(), {.max_batch = 1024, .busy_timeout_ms = 100});
  ASSERT_TRUE(opened) << opened.error().message;
  store_ = std::move(*opened);
  const auto alice = address(1);
  constexpr std::size_t kEach = 40;
  // Slots run from 0 to 39 in both calls, but the envelopes differ: the first call makes numbers 0
  // to 39, the second 1000 to 1039. What is in the file at the end therefore tells which call it
  // came from.
  auto submit_range = [&](Completions& done, std::uint32_t first) {
    for (std::uint32_t i = 0; i < kEach; ++i) {
      const auto e = envelope(alice, first + i);
      store_->submit_enqueue(id_of(e), e, 100'000, done.slot(i));
    }
  };

  Completions refused;
  {
    testing::WriteLock held(path());  // longer than the store waits for it
    submit_range(refused, 0);
    // Waits while the lock is still held. If the block ended first, the store could get the lock
    // in time and commit writes that this test needs to fail.
    for (const auto& [i, r] : refused.wait_for(kEach)) {
      EXPECT_FALSE(r.has_value()) << i << " was reported stored without a commit";
    }
  }
  // Checked again after the lock is gone: the refused writes were not retried and completed a
  // second time.
  EXPECT_EQ(refused.count(), kEach);

  Completions accepted;
  // Uses the same store without reopening it, so a failed transaction must leave it able to commit
  // the next ones.
  submit_range(accepted, 1000);
  for (const auto& [i, r] : accepted.wait_for(kEach)) {
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message;
    EXPECT_EQ(*r, EnqueueStatus::Queued);
  }
  EXPECT_EQ(accepted.count(), kEach);
  reopen();
  const auto held = fetch(alice);
  ASSERT_EQ(held.size(), kEach);
  // Envelopes come back in the order they were submitted, and number i is 1000 + i. None of the
  // refused 0 to 39 may appear.
  for (std::uint32_t i = 0; i < kEach; ++i) EXPECT_EQ(held[i].envelope, envelope(alice, 1000 + i));
}

// The contract's announcement test has no way to make a write fail; here
// another connection holds the file's write lock longer than the store waits
// for it. A store alone on its file misses nothing, so it never calls
// without an address either.
TEST_F(SqliteStoreTest, AFailedWriteIsNeverAnnounced) {
  reopen({.max_batch = 1024, .busy_timeout_ms = 100});
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<proto::Address> heard;
  // The callback may run on a thread of the store, so the list is guarded by the mutex. The
  // assertion inside returns from the callback and not from the test.
  store_->listen_accepted([&](const proto::Address* a) {
    ASSERT_NE(a, nullptr);
    std::lock_guard lock(mutex);
    heard.push_back(*a);
    changed.notify_all();
  });
  // The listener reads this test's locals: it goes before they do.
  struct Unlisten {
    Store& store;
    // An empty function takes the listener away, also when an assertion ends the test early. The
    // lock taken further down is destroyed before this object, so the mutex is free if a call to
    // the listener is still finishing.
    ~Unlisten() { store.listen_accepted({}); }
  } unlisten{*store_};

  const auto a3 = address(3), a4 = address(4);
  {
    testing::WriteLock held(path());
    const auto e = envelope(a3, 0);
    EXPECT_FALSE(qelvo::testing::enqueue(*store_, id_of(e), e, 1000).has_value());
  }
  // A write that succeeds gives the test something to wait for. Had the failed write been
  // announced, a3 would stand in the list as well and the comparison would fail.
  EXPECT_EQ(enqueue(envelope(a4, 0)), EnqueueStatus::Queued);
  std::unique_lock lock(mutex);
  // The result of the wait is not needed: on a timeout the list is still empty and the comparison
  // below fails.
  changed.wait_for(lock, kPatience, [&] { return !heard.empty(); });
  EXPECT_EQ(heard, std::vector<proto::Address>{a4}) << "the failed write was announced";
}

TEST_F(SqliteStoreTest, CloseCommitsTheQueuedWritesAndRefusesLaterOnes) {
  constexpr std::size_t kWrites = 50;
  const auto alice = address(1);
  Completions done;
  // Declared outside the block because a jthread joins when it is destroyed. Inside, after the
  // lock, it would join before the lock is released, while close is waiting for the commit that
  // the lock holds up.
  std::jthread closer;
  {
    testing::WriteLock held(path());
    for (std::size_t i = 0; i < kWrites; ++i) {
      const auto e = envelope(alice, static_cast<std::uint32_t>(i));
      store_->submit_enqueue(id_of(e), e, 100'000, done.slot(i));
    }
    closer = std::jthread([&] { store_->close(); });
    // Gives close time to start while the writes are still waiting, so that it meets a queue that
    // is not empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  closer.join();
  const auto results = done.wait_for(kWrites);
  ASSERT_EQ(results.size(), kWrites) << "close returned before every completion ran";
  for (const auto& [i, r] : results) {
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message;
    EXPECT_EQ(*r, EnqueueStatus::Queued);
  }

  Completions late;
  const auto e = envelope(alice, 9999);
  // A write after close is answered through its completion like any other, so a caller waiting for
  // one is not left hanging.
  store_->submit_enqueue(id_of(e), e, 100'000, late.slot(0));
  const auto refused = late.wait_for(1);
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_FALSE(refused.at(0).has_value());
  EXPECT_EQ(refused.at(0).error().message, "relay store is closed");

  reopen();
  EXPECT_EQ(fetch(alice).size(), kWrites);
}

TEST(SqliteStoreOpen, NewFileIsOwnerOnlyAndInWalMode) {
  TempDir dir;
  // With an empty umask nothing is masked from the mode of a new file, so the 0600 found below
  // must come from the store itself.
  ScopedUmask umask(0);
  const auto path = dir / "relay.db";
  auto store = SqliteStore::open(path);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  const auto e = envelope(address(1), 1);
  // A write makes sure there is a WAL file whose mode can be checked. The store stays open, since
  // closing the last connection normally removes that file.
  ASSERT_TRUE(qelvo::testing::enqueue(**store, id_of(e), e, 10).has_value());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir / "relay.db-wal"), 0600u);

  sqlite3* raw = nullptr;
  // A second, read-only connection reads the journal mode, which SQLite keeps in the file for WAL,
  // so the answer does not depend on the store's own connection.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
}

// Creates the database file if it does not exist, which is how the tests below build files without
// going through the store. A failed assertion here leaves this function, not the calling test.
void run_sql(const fs::path& path, const char* sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  sqlite3_close(raw);
}

TEST(SqliteStoreOpen, RefusesWhatIsNotARelayStore) {
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
    const char* says;
  };
  // Each entry puts something else at the store's path, and `says` is a part of the error message
  // it must lead to. The lambdas capture nothing, so they convert to plain function pointers.
  const Case cases[] = {
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"garbage", [](const fs::path& p) { write_file(p, std::string(4096, 'x')); },
       "not a database"},
      {"another program's database",
       [](const fs::path& p) { run_sql(p, "CREATE TABLE meta (key TEXT, value BLOB)"); },
       "not a relay store"},
      {"newer schema",
       [](const fs::path& p) { run_sql(p, "CREATE TABLE later (x); PRAGMA user_version = 4"); },
       "schema version 4"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir / "relay.db";
    c.make(path);
    auto store = SqliteStore::open(path);
    ASSERT_FALSE(store.has_value()) << c.name;
    EXPECT_NE(store.error().message.find(c.says), std::string::npos)
        << c.name << ": " << store.error().message;
  }
}

// A store written by the earlier layout (kept here as that file format):
// opening it keeps every bundle, pooled key and queued envelope under its
// cursor, forgets no cursor handed out, and counts the queues again.
TEST(SqliteStoreOpen, ConvertsAStoreOfTheEarlierLayout) {
  TempDir dir;
  const auto path = dir / "relay.db";
  run_sql(path, R"sql(
    CREATE TABLE bundles (address BLOB PRIMARY KEY NOT NULL, identity_key BLOB NOT NULL,
      signed_prekey BLOB NOT NULL, signed_prekey_sig BLOB NOT NULL,
      signed_prekey_id INTEGER NOT NULL) WITHOUT ROWID;
    CREATE TABLE prekey_pool (seq INTEGER PRIMARY KEY, address BLOB NOT NULL, key BLOB NOT NULL,
      key_id INTEGER NOT NULL, UNIQUE (address, key));
    CREATE INDEX prekey_pool_by_address ON prekey_pool (address, seq);
    CREATE TABLE handed_out_prekeys (address BLOB NOT NULL, key BLOB NOT NULL,
      PRIMARY KEY (address, key)) WITHOUT ROWID;
    CREATE TABLE queue (cursor INTEGER PRIMARY KEY AUTOINCREMENT, recipient BLOB NOT NULL,
      envelope_id BLOB NOT NULL, envelope BLOB NOT NULL, UNIQUE (recipient, envelope_id));
    CREATE INDEX queue_by_recipient ON queue (recipient, cursor);
    CREATE TABLE queue_sizes (recipient BLOB PRIMARY KEY NOT NULL,
      queued INTEGER NOT NULL) WITHOUT ROWID;
    PRAGMA user_version = 1;
  )sql");
  const auto alice = address(1);
  const auto bob = address(2);
  const auto b = bundle(0x21, {});
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // Binds the blobs to ?1 onwards and the number to the parameter after them, so the integer
    // must be the last parameter of each statement. That is why the queue insert below names its
    // cursor column last. With no blobs, as in the sqlite_sequence update, the number is ?1.
    auto run = [&](const char* sql, const std::vector<std::vector<std::uint8_t>>& blobs,
                   std::int64_t number) {
      sqlite3_stmt* stmt = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(raw, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
      int i = 1;
      for (const auto& blob : blobs) {
        sqlite3_bind_blob(stmt, i++, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      }
      sqlite3_bind_int64(stmt, i, number);
      EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(raw);
      sqlite3_finalize(stmt);
    };
    auto bytes = [](const auto& a) { return std::vector<std::uint8_t>(a.begin(), a.end()); };
    run("INSERT INTO bundles VALUES (?1, ?2, ?3, ?4, ?5)",
        {bytes(alice.bytes), bytes(b.identity_key), bytes(b.signed_prekey),
         bytes(b.signed_prekey_sig)},
        b.signed_prekey_id);
    run("INSERT INTO prekey_pool (address, key, key_id) VALUES (?1, ?2, ?3)",
        {bytes(alice.bytes), bytes(key(0x41))}, 9);
    // Cursors 5, 7 and 8 queued; 9 was handed out and acknowledged since.
    const std::pair<std::int64_t, proto::Envelope> rows[] = {
        {5, envelope(alice, 1)}, {7, envelope(bob, 2)}, {8, envelope(alice, 3)}};
    for (const auto& [cursor, e] : rows) {
      run("INSERT INTO queue (recipient, envelope_id, envelope, cursor) VALUES (?1, ?2, ?3, ?4)",
          {bytes(e.recipient.bytes), bytes(id_of(e)), proto::to_cbor(e).value()}, cursor);
    }
    run("INSERT INTO queue_sizes VALUES (?1, ?2)", {bytes(alice.bytes)}, 2);
    // The inserts with explicit cursors left AUTOINCREMENT's counter at 8, the largest of them.
    // Raising it to 9 records a cursor that no row shows, which the conversion must carry over.
    run("UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'queue'", {}, 9);
    sqlite3_close(raw);
  }

  {
    auto opened = SqliteStore::open(path);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    auto& store = **opened;
    const auto queued = store.fetch(alice, 0, 10, SIZE_MAX).value();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].cursor, 5u);
    EXPECT_EQ(queued[0].envelope, envelope(alice, 1));
    EXPECT_EQ(queued[1].cursor, 8u);
    EXPECT_EQ(queued[1].envelope, envelope(alice, 3));
    ASSERT_EQ(store.fetch(bob, 0, 10, SIZE_MAX).value().size(), 1u);

    const auto again = envelope(alice, 3);
    // The limit is 3 and alice has two envelopes from the old file. The duplicate takes no place,
    // the fresh one makes three, and the next is refused, so the converted queue is counted
    // correctly.
    EXPECT_EQ(qelvo::testing::enqueue(store, id_of(again), again, 3).value(),
              EnqueueStatus::Duplicate);
    const auto fresh = envelope(alice, 4);
    EXPECT_EQ(qelvo::testing::enqueue(store, id_of(fresh), fresh, 3).value(),
              EnqueueStatus::Queued);
    const auto over = envelope(alice, 5);
    EXPECT_EQ(qelvo::testing::enqueue(store, id_of(over), over, 3).value(), EnqueueStatus::Full);
    // Fetching after cursor 8 leaves out both converted envelopes, so just the fresh one comes
    // back.
    const auto after = store.fetch(alice, 8, 10, SIZE_MAX).value();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_GT(after[0].cursor, 9u) << "a cursor handed out before the conversion came back";

    auto taken = qelvo::testing::take_bundle(store, alice).value();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->bundle.signed_prekey_sig, b.signed_prekey_sig);
    ASSERT_TRUE(taken->one_time_prekey.has_value());
    EXPECT_EQ(*taken->one_time_prekey, (proto::OneTimePrekey{9, key(0x41)}));
    // Acknowledges the envelope at cursor 5. Of alice's three, two remain, and that is the count
    // expected after the reopen, which now starts from an already converted file.
    const std::vector<EnvelopeId> first = {id_of(envelope(alice, 1))};
    ASSERT_TRUE(qelvo::testing::acknowledge(store, alice, first).has_value());
  }
  auto reopened = SqliteStore::open(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  EXPECT_EQ((*reopened)->fetch(alice, 0, 10, SIZE_MAX).value().size(), 2u);
}

using SqlValue = std::variant<std::int64_t, std::vector<std::uint8_t>>;

// Runs one bound statement on a file, as another program would write it.
void run_bound(const fs::path& path, const char* sql, const std::vector<SqlValue>& values) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
  // One counter serves both kinds of value, so they bind in the order given and integers may stand
  // anywhere among the blobs.
  int i = 1;
  for (const auto& v : values) {
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
      sqlite3_bind_int64(stmt, i++, *n);
    } else {
      const auto& blob = std::get<std::vector<std::uint8_t>>(v);
      sqlite3_bind_blob(stmt, i++, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    }
  }
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(raw);
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
}

template <class Bytes>
std::vector<std::uint8_t> blob(const Bytes& b) {
  return std::vector<std::uint8_t>(b.begin(), b.end());
}

// A store of the previous layout (kept here as that file format), without
// fallback prekeys or queue marks: opening it keeps every bundle, pooled key
// and queued envelope, and the envelopes count as queued at the conversion.
TEST(SqliteStoreOpen, ConvertsAStoreWithoutFallbacksOrQueueMarks) {
  TempDir dir;
  const auto path = dir / "relay.db";
  run_sql(path, R"sql(
    CREATE TABLE bundles (address BLOB PRIMARY KEY NOT NULL, identity_key BLOB NOT NULL,
      signed_prekey BLOB NOT NULL, signed_prekey_sig BLOB NOT NULL,
      signed_prekey_id INTEGER NOT NULL) WITHOUT ROWID;
    CREATE TABLE prekey_pool (seq INTEGER PRIMARY KEY, address BLOB NOT NULL, key BLOB NOT NULL,
      key_id INTEGER NOT NULL, UNIQUE (address, key));
    CREATE INDEX prekey_pool_by_address ON prekey_pool (address, seq);
    CREATE TABLE handed_out_prekeys (address BLOB NOT NULL, key BLOB NOT NULL,
      PRIMARY KEY (address, key)) WITHOUT ROWID;
    CREATE TABLE relay_state (id INTEGER PRIMARY KEY CHECK (id = 1),
      recipient_salt BLOB NOT NULL, cursor_floor INTEGER NOT NULL);
    CREATE TABLE queue (cursor INTEGER PRIMARY KEY, recipient_key INTEGER NOT NULL,
      id_key INTEGER NOT NULL, recipient BLOB NOT NULL, envelope_id BLOB NOT NULL,
      envelope BLOB NOT NULL);
    CREATE INDEX queue_by_recipient ON queue (recipient_key, cursor);
    CREATE INDEX queue_by_id ON queue (id_key);
    PRAGMA user_version = 2;
  )sql");
  const auto alice = address(1);
  const auto bob = address(2);
  const auto b = bundle(0x21, {});
  // The same salt goes into relay_state and into the hash that fills recipient_key below. They
  // have to agree, or a lookup that hashes an address with the stored salt would not find the old
  // rows.
  std::array<std::uint8_t, base::kShortHashKeyBytes> salt{};
  salt.fill(0x07);
  // Cursor 9 was handed out and acknowledged since.
  run_bound(path, "INSERT INTO relay_state VALUES (1, ?1, ?2)", {blob(salt), 9});
  run_bound(path, "INSERT INTO bundles VALUES (?1, ?2, ?3, ?4, ?5)",
            {blob(alice.bytes), blob(b.identity_key), blob(b.signed_prekey),
             blob(b.signed_prekey_sig), std::int64_t{b.signed_prekey_id}});
  run_bound(path, "INSERT INTO prekey_pool (address, key, key_id) VALUES (?1, ?2, ?3)",
            {blob(alice.bytes), blob(key(0x41)), 9});
  const std::pair<std::int64_t, proto::Envelope> rows[] = {
      {5, envelope(alice, 1)}, {7, envelope(bob, 2)}, {8, envelope(alice, 3)}};
  for (const auto& [cursor, e] : rows) {
    const auto id = id_of(e);
    std::uint64_t id_key = 0;
    // Packs the first eight bytes of the id into one integer, first byte highest: bytes 01 and 02
    // give 0x01 and then 0x0102. The cast in the insert keeps the bits, as SQLite's integers are
    // signed.
    for (std::size_t i = 0; i < 8; ++i) id_key = id_key << 8 | id[i];
    run_bound(path, "INSERT INTO queue VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
              {cursor, static_cast<std::int64_t>(base::short_hash(salt, e.recipient.bytes)),
               static_cast<std::int64_t>(id_key), blob(e.recipient.bytes), blob(id),
               proto::to_cbor(e).value()});
  }

  // The store gets this clock before it converts the file, so the moment the old envelopes start
  // to count from is known to the second.
  const std::int64_t converted_at = 1'000'000;
  std::atomic<std::int64_t> clock{converted_at};
  const SqliteStore::Options options{.queue_max_age = std::chrono::seconds(100),
                                     .now = [&] { return clock.load(); }};
  {
    auto opened = SqliteStore::open(path, options);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    auto& store = **opened;
    const auto queued = store.fetch(alice, 0, 10, SIZE_MAX).value();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].cursor, 5u);
    EXPECT_EQ(queued[0].envelope, envelope(alice, 1));
    EXPECT_EQ(queued[1].cursor, 8u);
    const auto again = envelope(alice, 3);
    EXPECT_EQ(qelvo::testing::enqueue(store, id_of(again), again, 10).value(),
              EnqueueStatus::Duplicate);

    auto taken = qelvo::testing::take_bundle(store, alice).value();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->bundle, b);
    ASSERT_TRUE(taken->one_time_prekey.has_value());
    EXPECT_EQ(*taken->one_time_prekey, (proto::OneTimePrekey{9, key(0x41)}));
    // The pool held one key and the take above used it. The bundle is still given out, but without
    // a one-time prekey.
    EXPECT_FALSE(qelvo::testing::take_bundle(store, alice).value()->one_time_prekey)
        << "no fallback was kept";

    // 100 seconds after the conversion is not older than the limit of 100, so nothing goes. At 101
    // alice's two envelopes and bob's one do.
    clock = converted_at + 100;
    EXPECT_EQ(store.expire().value(), 0u);
    clock = converted_at + 101;
    EXPECT_EQ(store.expire().value(), 3u) << "they count from the conversion";
    const auto fresh = envelope(alice, 4);
    EXPECT_EQ(qelvo::testing::enqueue(store, id_of(fresh), fresh, 10).value(),
              EnqueueStatus::Queued);
    // The queue was empty before this envelope, so a cursor above 9 can come only from what the
    // conversion kept, not from the remaining rows.
    EXPECT_GT(store.fetch(alice, 0, 10, SIZE_MAX).value().at(0).cursor, 9u);

    auto with_fallback = b;
    // A different key from the pooled one, so the take after the reopen shows which of the two was
    // given out.
    with_fallback.fallback_prekey = proto::OneTimePrekey{3, key(0x42)};
    EXPECT_EQ(qelvo::testing::publish(store, alice, with_fallback, kAsOwner).value(),
              PublishStatus::Stored);
  }
  auto reopened = SqliteStore::open(path, options);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  auto taken = qelvo::testing::take_bundle(**reopened, alice).value();
  ASSERT_TRUE(taken && taken->one_time_prekey);
  // With the pool used up, the fallback is handed out in the place of a one-time prekey, and it
  // was read from the file by a store that did not see it published.
  EXPECT_EQ(taken->one_time_prekey->key, key(0x42));
  // The three old envelopes expired, so the fresh one is all that is left for alice.
  EXPECT_EQ((*reopened)->fetch(alice, 0, 10, SIZE_MAX).value().size(), 1u);
}

}  // namespace
}  // namespace qelvo::relay::testing
