// The SQLite store against the store contract: what is kept, what is handed
// out once, what the queue answers, what survives a reopen, and what happens
// when many threads write at once.
#include "relay/sqlite_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/crypto.h"
#include "proto/codec.h"
#include "tests/relay/write_lock.h"
#include "tests/support/fs.h"
#include "tests/support/relay_wait.h"

namespace qelvo::relay {
namespace {

namespace fs = std::filesystem;
using qelvo::testing::mode_of;
using qelvo::testing::ScopedUmask;
using qelvo::testing::TempDir;
using qelvo::testing::write_file;

// Every byte gets the same value, so two calls with one fill give equal addresses and two
// different fills differ in every byte. The tests rebuild addresses this way instead of passing
// them around.
proto::Address address(std::uint8_t fill) {
  proto::Address a;
  a.bytes.fill(fill);
  return a;
}

// Like address(), a key is known by its fill alone: the pool test reads back only key[0] and still
// knows which key it was handed.
proto::Key32 key(std::uint8_t fill) {
  proto::Key32 k;
  k.fill(fill);
  return k;
}

// `signed_fill` plays the part of the device: it sets the signed prekey and its id, and, with all
// bits flipped, the signature. For 0x21 the signature is filled with 0xde and the id is 33. The
// identity key is the same for every bundle, and no fallback is set, so a test that wants one
// assigns it afterwards.
proto::PrekeyBundle bundle(std::uint8_t signed_fill, std::vector<proto::OneTimePrekey> keys) {
  proto::PrekeyBundle b;
  b.identity_key = key(0x11);
  b.signed_prekey = key(signed_fill);
  b.signed_prekey_sig.fill(static_cast<std::uint8_t>(signed_fill ^ 0xff));
  b.signed_prekey_id = signed_fill;
  b.one_time_prekeys = std::move(keys);
  return b;
}

// Distinct envelopes for one recipient, told apart by `n`.
proto::Envelope envelope(const proto::Address& to, std::uint32_t n) {
  proto::Envelope e;
  e.recipient = to;
  e.msg_kind = n % 2 == 0 ? proto::WireMsgKind::PreKey : proto::WireMsgKind::Normal;
  // The low three bytes of `n` go into the message, lowest first: 1000 is 0x03e8 and gives e8 03
  // 00. Numbers below 2^24 therefore give different messages; the two fixed bytes after them put a
  // zero and a 0xff in the stored blob.
  e.olm_message = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                   static_cast<std::uint8_t>(n >> 16), 0x00, 0xff};
  // The nonce is simply the low byte of `n`, not the result of a search, so thousands of envelopes
  // cost nothing to make. It repeats after 256 numbers and cannot serve to tell envelopes apart.
  e.pow.nonce = {0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(n)};
  e.pow.difficulty = 18;
  // The whole of `n` is added here, so `sent_at` also identifies an envelope. The test that closes
  // the store under load relies on this when it compares what was accepted with what is held.
  e.sent_at = 1'700'000'000 + n;
  return e;
}

// The id is computed from the envelope alone. Building envelope(alice, 1) a second time gives the
// same id, which is how the tests resend an envelope or acknowledge it without having kept the
// first object.
EnvelopeId id_of(const proto::Envelope& e) {
  return proto::envelope_id(e);
}

// Republishing as the owner, with room for every key the tests pool.
constexpr PublishTerms kAsOwner{.by_owner = true, .pool_cap = 1000};

// Each test gets its own directory with a freshly opened store. The helpers wrap the store's
// results: a store error is recorded as a test failure and replaced by a plain value, so test
// bodies can compare statuses directly. Tests that need other options, or the error itself, go to
// `store_` or SqliteStore::open instead.
class SqliteStoreTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir_ / "relay.db"; }

  // On failure this records the error and returns null. Nothing stops the test here, so a caller
  // that goes on to use the store has to check the pointer, as reopen() does.
  std::unique_ptr<SqliteStore> open() {
    auto s = SqliteStore::open(path());
    if (!s) ADD_FAILURE() << s.error().message;
    return s ? std::move(*s) : nullptr;
  }

  void reopen() {
    // The old store is destroyed before the file is opened again. Were the new one assigned over
    // it, both would have the file open for a moment, and the test would no longer show what a
    // single store finds on disk.
    store_.reset();
    store_ = open();
    ASSERT_NE(store_, nullptr);
  }

  EnqueueStatus enqueue(const proto::Envelope& e, std::size_t cap = 1000) {
    auto r = qelvo::testing::enqueue(*store_, id_of(e), e, cap);
    // The streamed operands are evaluated only when the expectation fails, so error() is not
    // touched on a result that holds a value. The other helpers and tests rely on the same rule.
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(EnqueueStatus::Full);
  }

  // The defaults ask for the whole queue: cursors are above 0, so a `since` of 0 excludes none,
  // and the two limits are far beyond what the tests queue.
  std::vector<Queued> fetch(const proto::Address& to, std::uint64_t since = 0,
                            std::size_t max = 10'000, std::size_t max_bytes = SIZE_MAX) {
    auto r = store_->fetch(to, since, max, max_bytes);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(std::vector<Queued>{});
  }

  // Two different outcomes are kept apart here: the outer result says whether the store could
  // answer, the inner optional whether the address has a bundle. An error also comes back as an
  // empty optional, but by then the failure is recorded.
  std::optional<TakenBundle> take(const proto::Address& a) {
    auto r = qelvo::testing::take_bundle(*store_, a);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(std::nullopt);
  }

  PublishStatus publish(const proto::Address& a, const proto::PrekeyBundle& b,
                        PublishTerms terms = kAsOwner) {
    auto r = qelvo::testing::publish(*store_, a, b, terms);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(PublishStatus::NeedsLogin);
  }

  // The ASSERT leaves only this helper, not the test that called it. After a failed
  // acknowledgement the test runs on with the failure noted.
  void acknowledge(const proto::Address& to, const std::vector<EnvelopeId>& ids) {
    auto r = qelvo::testing::acknowledge(*store_, to, ids);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }

  // A store on the test's clock (Unix seconds in `clock_`) whose sweeps
  // report to `expired_`.
  void reopen_with(std::chrono::seconds max_age) {
    store_.reset();
    // The writer's sweeps run beside the test body, which is why `clock_` is atomic and Reported
    // takes a lock. Moving the clock needs no reopen: the store asks for the time through the
    // callback, so a new value of `clock_` takes effect at its next reading.
    auto s = SqliteStore::open(path(), {.queue_max_age = max_age,
                                        .now = [this] { return clock_.load(); },
                                        .expired = [this](std::uint64_t n) { expired_.add(n); }});
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }

  // What the writer's own sweeps reported.
  struct Reported {
    // `total` adds up envelopes while `lines` counts the calls, so a test can tell one report of
    // 5000 from many small ones, and can show that there was no report at all.
    void add(std::uint64_t n) {
      std::lock_guard lock(mutex);
      total += n;
      ++lines;
      changed.notify_all();
    }
    // Waits (bounded) until `n` envelopes have been reported.
    std::uint64_t wait_for(std::uint64_t n) {
      std::unique_lock lock(mutex);
      // The predicate is checked under the lock before the first wait, so a report that came
      // earlier is not missed. After 30 seconds the current total is returned even if it is short
      // of `n`; callers therefore compare the returned number.
      changed.wait_for(lock, std::chrono::seconds(30), [&] { return total >= n; });
      return total;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t total = 0;
    std::uint64_t lines = 0;
  };

  // Declared before the store, which calls into them until it is closed.
  std::atomic<std::int64_t> clock_{1'000'000};
  Reported expired_;
  TempDir dir_;
  // This has to stay the last member. Its initialiser calls open(), which reads `dir_`, so the
  // directory must already exist; and since members are destroyed in reverse order, the store goes
  // before the directory and the objects its callbacks use.
  std::unique_ptr<SqliteStore> store_ = open();
};

TEST_F(SqliteStoreTest, LatestPublishReplacesTheBundleAndItsOwnListStaysEmpty) {
  const auto alice = address(1);
  publish(alice, bundle(0x21, {{0, key(0x31)}}));
  // The second publish keeps the signed prekey 0x21 but changes the signature and the id. The
  // comparison below can then tell which bundle is stored, while the store still sees the same
  // device.
  auto later = bundle(0x21, {});
  later.signed_prekey_sig.fill(0x5a);
  later.signed_prekey_id = 9;
  publish(alice, later);

  auto taken = take(alice);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->bundle, later);
  EXPECT_TRUE(taken->bundle.one_time_prekeys.empty());
  // The same device (the same signed prekey) keeps its pool.
  ASSERT_TRUE(taken->one_time_prekey.has_value());
  EXPECT_EQ(taken->one_time_prekey->key, key(0x31));
}

// A bundle is stored by whoever publishes it first; after that only by its
// owner, decided in the same transaction as the write.
TEST_F(SqliteStoreTest, OnlyTheOwnerReplacesAStoredBundle) {
  const auto alice = address(1);
  const PublishTerms stranger{.by_owner = false, .pool_cap = 1000};
  struct Step {
    std::uint8_t device;
    PublishTerms terms;
    PublishStatus expected;
    std::uint8_t stored_device;  // the signed prekey held afterwards
    const char* why;
  };
  // The steps build on each other. After the first, 0x21 is stored; the two refused publishes must
  // leave it in place, and only the owner's publish in the last step moves the stored device to
  // 0x22. The bundle is read back after each step, so a publish that is refused but still written
  // would be caught.
  const Step steps[] = {
      {0x21, stranger, PublishStatus::Stored, 0x21, "a first bundle needs no login"},
      {0x22, stranger, PublishStatus::NeedsLogin, 0x21, "a second one does"},
      {0x21, stranger, PublishStatus::NeedsLogin, 0x21, "even the same device's"},
      {0x22, kAsOwner, PublishStatus::Stored, 0x22, "the owner replaces it"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(publish(alice, bundle(step.device, {{0, key(step.device)}}), step.terms),
              step.expected)
        << step.why;
    auto t = take(alice);
    ASSERT_TRUE(t.has_value()) << step.why;
    EXPECT_EQ(t->bundle.signed_prekey, key(step.stored_device)) << step.why;
  }

  // Two first publishes at once: one is stored, the other must log in.
  const auto bob = address(2);
  std::vector<std::future<StoreResult<PublishStatus>>> answers;
  for (std::uint8_t device : {0x41, 0x42}) {
    // The future is taken before the promise moves into the completion. From then on the
    // completion owns the promise, so it stays alive until the store runs it, whatever happens to
    // this loop's variables.
    std::promise<StoreResult<PublishStatus>> p;
    answers.push_back(p.get_future());
    store_->submit_publish(
        bob, bundle(device, {}), stranger,
        [p = std::move(p)](StoreResult<PublishStatus> r) mutable { p.set_value(std::move(r)); });
  }
  // Either of the two publishes may be handled first, so the answers are compared as a multiset,
  // without regard to order.
  std::multiset<PublishStatus> got;
  for (auto& a : answers) got.insert(a.get().value_or(PublishStatus::Stored));
  EXPECT_EQ(got, (std::multiset<PublishStatus>{PublishStatus::Stored, PublishStatus::NeedsLogin}));
}

// What FetchPrekeys is handed after a series of publishes: the pool's keys
// oldest first, then the fallback prekey for good.
TEST_F(SqliteStoreTest, PoolAndFallbackFollowThePublishes) {
  // One publish in short form: the fill of the signed prekey, the fills of the one-time keys in
  // order, and the fill of the fallback if the bundle carries one.
  struct Publish {
    std::uint8_t device;
    std::vector<std::uint8_t> keys;
    std::optional<std::uint8_t> fallback = std::nullopt;
  };
  struct Case {
    const char* name;
    std::size_t pool_cap;
    std::vector<Publish> publishes;
    std::vector<std::optional<std::uint8_t>> handed_out;  // by key, one per fetch
  };
  // A null entry in the last list means the fetch gave a bundle but no key. For the cap of 3, the
  // pool holds 0x31 and 0x32 when 0x33, 0x34 and 0x35 arrive; that makes five, the two oldest go,
  // and 0x33 is handed out first. With a cap of 2, a single publish of 0x31, 0x32 and 0x33 leaves
  // 0x32 and 0x33.
  const Case cases[] = {
      {"the same device adds to its pool",
       10,
       {{0x21, {0x31, 0x32}}, {0x21, {0x33}}},
       {0x31, 0x32, 0x33, std::nullopt}},
      {"another device's bundle empties the pool first",
       10,
       {{0x21, {0x31, 0x32}}, {0x22, {0x33}}},
       {0x33, std::nullopt}},
      {"the pool keeps the newest keys up to its cap",
       3,
       {{0x21, {0x31, 0x32}}, {0x21, {0x33, 0x34, 0x35}}},
       {0x33, 0x34, 0x35, std::nullopt}},
      {"one publish over the cap keeps its last keys",
       2,
       {{0x21, {0x31, 0x32, 0x33}}},
       {0x32, 0x33}},
      {"the fallback stands in once the pool is empty, and stays",
       10,
       {{0x21, {0x31}, 0x41}},
       {0x31, 0x41, 0x41, 0x41}},
      {"a later publish replaces the fallback",
       10,
       {{0x21, {}, 0x41}, {0x21, {}, 0x42}},
       {0x42, 0x42}},
      {"a publish without one clears it", 10, {{0x21, {}, 0x41}, {0x21, {}}}, {std::nullopt}},
      {"another device's fallback replaces the old one",
       10,
       {{0x21, {0x31}, 0x41}, {0x22, {}, 0x42}},
       {0x42, 0x42}},
  };
  // All cases share one store, so each gets an address of its own; otherwise the pool, the
  // fallback and the handed-out keys of one case would reach into the next.
  std::uint8_t next_address = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto to = address(next_address++);
    for (const Publish& p : c.publishes) {
      std::vector<proto::OneTimePrekey> keys;
      // The id is the key's position in this publish, because size() is read before the key is
      // added. Ids therefore start at 0 again in each publish, and only the key bytes identify a
      // key.
      for (std::uint8_t k : p.keys)
        keys.push_back({static_cast<std::uint32_t>(keys.size()), key(k)});
      auto b = bundle(p.device, keys);
      if (p.fallback) b.fallback_prekey = proto::OneTimePrekey{7, key(*p.fallback)};
      ASSERT_EQ(publish(to, b, {.by_owner = true, .pool_cap = c.pool_cap}), PublishStatus::Stored);
    }
    std::vector<std::optional<std::uint8_t>> handed;
    // One take is made per expected entry. A trailing null in the list proves that the pool is
    // empty and no fallback stands in; a case without one checks only the keys it names.
    for (std::size_t i = 0; i < c.handed_out.size(); ++i) {
      auto t = take(to);
      ASSERT_TRUE(t.has_value());
      EXPECT_FALSE(t->bundle.fallback_prekey) << "the fallback travels only on its own";
      EXPECT_TRUE(t->bundle.one_time_prekeys.empty());
      // Pooled keys and the fallback arrive in the same field, so the first byte, equal to the
      // fill, is what shows which of them was handed out.
      handed.push_back(t->one_time_prekey ? std::optional<std::uint8_t>(t->one_time_prekey->key[0])
                                          : std::nullopt);
    }
    EXPECT_EQ(handed, c.handed_out);
  }
}

TEST_F(SqliteStoreTest, ReadingABundleTakesNothing) {
  const auto alice = address(1);
  auto b = bundle(0x21, {{0, key(0x31)}});
  b.fallback_prekey = proto::OneTimePrekey{7, key(0x41)};
  publish(alice, b);
  // Reading twice and then taking shows that nothing was used up: both reads give the bundle
  // without the pooled key or the fallback, and the take afterwards still gets 0x31. Had a read
  // consumed it, the take would have returned the fallback 0x41.
  for (int i = 0; i < 2; ++i) {
    auto read = store_->read_bundle(alice);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, bundle(0x21, {}));
  }
  // An unknown address is not an error: the outer result holds a value, and that value is an empty
  // optional.
  EXPECT_FALSE(store_->read_bundle(address(2)).value().has_value());
  auto t = take(alice);
  ASSERT_TRUE(t && t->one_time_prekey);
  EXPECT_EQ(t->one_time_prekey->key, key(0x31));
}

TEST_F(SqliteStoreTest, AddressThatNeverPublishedHasNoBundle) {
  publish(address(1), bundle(0x21, {{0, key(0x31)}}));
  EXPECT_FALSE(take(address(2)).has_value());
  // Asking for another address took nothing from this one's pool.
  auto taken = take(address(1));
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->one_time_prekey.has_value());
}

TEST_F(SqliteStoreTest, PoolIsKeyedByKeyBytesAndHandsEachKeyOutOnce) {
  const auto alice = address(1);
  const auto bob = address(2);
  // Ids are positions within one bundle and repeat across publishes.
  publish(alice, bundle(0x21, {{0, key(0x31)}, {1, key(0x32)}}));
  auto first = take(alice);
  ASSERT_TRUE(first && first->one_time_prekey);
  EXPECT_EQ(*first->one_time_prekey, (proto::OneTimePrekey{0, key(0x31)}));

  // 0x31 was handed out and 0x32 is still pooled: both are ignored; 0x33 is new.
  publish(alice, bundle(0x21, {{0, key(0x31)}, {1, key(0x32)}, {0, key(0x33)}}));
  // The same key bytes under another address are that address's own key.
  publish(bob, bundle(0x41, {{0, key(0x31)}}));

  std::vector<proto::OneTimePrekey> handed{*first->one_time_prekey};
  // The loop drains the pool until a bundle comes without a key. It ends because these bundles
  // have no fallback, which would be handed out for good. The size check bounds it as well: one
  // key was taken before and two are expected, so a fourth, meaning a key handed out twice, stops
  // the test.
  for (;;) {
    auto t = take(alice);
    ASSERT_TRUE(t.has_value());
    if (!t->one_time_prekey) break;
    handed.push_back(*t->one_time_prekey);
    ASSERT_LE(handed.size(), 3u);
  }
  const std::vector<proto::OneTimePrekey> expected{
      {0, key(0x31)}, {1, key(0x32)}, {0, key(0x33)}};  // oldest first, first id kept
  EXPECT_EQ(handed, expected);

  auto for_bob = take(bob);
  ASSERT_TRUE(for_bob && for_bob->one_time_prekey);
  EXPECT_EQ(for_bob->one_time_prekey->key, key(0x31));
}

TEST_F(SqliteStoreTest, HandedOutKeysStayHandedOutAfterReopen) {
  const auto alice = address(1);
  publish(alice, bundle(0x21, {{0, key(0x31)}}));
  ASSERT_TRUE(take(alice)->one_time_prekey.has_value());
  // The new store object knows only what is in the file. If handed-out keys were remembered in
  // memory alone, the publish below would put 0x31 back into the pool and the last take would
  // return it again.
  reopen();
  publish(alice, bundle(0x21, {{0, key(0x31)}}));
  auto t = take(alice);
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->one_time_prekey.has_value());
}

TEST_F(SqliteStoreTest, ConcurrentTakesHandOutEveryKeyExactlyOnce) {
  const auto alice = address(1);
  std::vector<proto::OneTimePrekey> keys;
  // Ids run from 0 to 59 and fills from 1 to 60, so all sixty keys differ.
  for (std::uint8_t i = 0; i < 60; ++i) keys.push_back({i, key(static_cast<std::uint8_t>(i + 1))});
  publish(alice, bundle(0x21, keys));

  constexpr int kThreads = 8;
  constexpr int kTakesEach = 10;  // 80 takes for 60 keys
  // Each thread appends only to its own inner vector, and the outer one has its full size before
  // the threads start, so no lock is needed.
  std::vector<std::vector<proto::Key32>> got(kThreads);
  std::atomic<int> failures{0};
  {
    // The threads are joined when this vector is destroyed at the end of the block. The results
    // are read after that, so the block must close before the checks.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kTakesEach; ++i) {
          auto r = qelvo::testing::take_bundle(*store_, alice);
          // Only a store error or a missing bundle counts as a failure. A bundle without a key is
          // expected: 80 takes on 60 keys leave 20 that find the pool empty.
          if (!r || !*r) {
            ++failures;
            continue;
          }
          if ((*r)->one_time_prekey) got[t].push_back((*r)->one_time_prekey->key);
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  std::multiset<proto::Key32> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  // The total and the count per key work together: 60 handed out in all, and each published key
  // exactly once, leaves no room for a lost, repeated or foreign key.
  EXPECT_EQ(all.size(), keys.size());
  for (const auto& k : keys) EXPECT_EQ(all.count(k.key), 1u);
}

// One recipient's queue under a cap of 2, step by step.
TEST_F(SqliteStoreTest, EnqueueAnswersQueuedDuplicateOrFull) {
  const auto alice = address(1);
  const auto bob = address(2);
  const auto a = [&](std::uint32_t n) { return envelope(alice, n); };
  struct Step {
    proto::Envelope env;
    EnqueueStatus expected;
    const char* why;
  };
  // The order matters, since each step meets the queue the earlier ones left. Alice holds 1
  // envelope after the first step and 2 after the third, which is the cap. Envelope 2 sent again
  // while the queue is full must still be Duplicate, so the id has to be looked up before the cap
  // is applied. Bob's envelope goes in because his own count is 0.
  const Step steps[] = {
      {a(1), EnqueueStatus::Queued, "first envelope"},
      {a(1), EnqueueStatus::Duplicate, "same id again"},
      {a(2), EnqueueStatus::Queued, "second envelope fills the cap"},
      {a(3), EnqueueStatus::Full, "third is over the cap"},
      {a(2), EnqueueStatus::Duplicate, "a held envelope is recognised even when full"},
      {envelope(bob, 3), EnqueueStatus::Queued, "the cap is per recipient"},
  };
  for (const Step& s : steps) EXPECT_EQ(enqueue(s.env, 2), s.expected) << s.why;

  // From here alice's queue goes from {1, 2} to {2}, then {2, 3} with envelope 3, and envelope 4
  // is refused before and after the reopen. Acknowledging 2 and 3 empties it, envelope 1 comes in
  // again, and envelope 5 is refused by its cap of 0 although only one is held. What is left at
  // the end is envelope 1 alone.
  acknowledge(alice, {id_of(a(1))});
  EXPECT_EQ(enqueue(a(3), 2), EnqueueStatus::Queued) << "an acknowledgement frees a place";
  EXPECT_EQ(enqueue(a(4), 2), EnqueueStatus::Full);
  reopen();
  EXPECT_EQ(enqueue(a(4), 2), EnqueueStatus::Full) << "the count survives a reopen";
  acknowledge(alice, {id_of(a(2)), id_of(a(3))});
  EXPECT_EQ(enqueue(a(1), 2), EnqueueStatus::Queued) << "an acknowledged id may come again";
  EXPECT_EQ(enqueue(a(5), 0), EnqueueStatus::Full) << "a cap of 0 takes nothing";
  reopen();
  EXPECT_EQ(enqueue(a(1), 2), EnqueueStatus::Duplicate)
      << "a sender resending after a restart gets its Ack, not a second copy";

  std::vector<proto::Envelope> left;
  for (const auto& q : fetch(alice)) left.push_back(q.envelope);
  EXPECT_EQ(left, (std::vector<proto::Envelope>{a(1)}));
}

TEST_F(SqliteStoreTest, CursorsIncreaseAcrossRecipientsAndAreNeverReused) {
  const auto alice = address(1);
  const auto bob = address(2);
  // Even numbers go to bob and odd ones to alice, so the two queues are filled in turn. The loop
  // below uses the same rule to work out which envelope belongs to each cursor.
  for (std::uint32_t n = 0; n < 6; ++n) enqueue(envelope(n % 2 ? alice : bob, n));
  std::map<std::uint64_t, proto::Envelope> by_cursor;
  for (const auto& to : {alice, bob}) {
    // The map puts both queues in one cursor order. A cursor given to both recipients would be
    // dropped by emplace, and the size check after the loop would then find fewer than 6.
    for (auto& q : fetch(to)) by_cursor.emplace(q.cursor, q.envelope);
  }
  ASSERT_EQ(by_cursor.size(), 6u);
  std::uint32_t n = 0;
  for (const auto& [cursor, env] : by_cursor) {
    EXPECT_GT(cursor, 0u);
    EXPECT_EQ(env, envelope(n % 2 ? alice : bob, n)) << "cursor order is enqueue order";
    ++n;
  }
  const std::uint64_t highest = by_cursor.rbegin()->first;

  // Emptying the queue, even of its newest envelope, and reopening must not
  // let a cursor come back: a reader holding `since` would skip the new one.
  for (std::uint32_t i = 0; i < 6; ++i) {
    acknowledge(i % 2 ? alice : bob, {id_of(envelope(i % 2 ? alice : bob, i))});
  }
  ASSERT_TRUE(fetch(alice).empty());
  ASSERT_TRUE(fetch(bob).empty());
  reopen();
  enqueue(envelope(alice, 100));
  auto after = fetch(alice, highest);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_GT(after[0].cursor, highest);
}

TEST_F(SqliteStoreTest, FetchReturnsOldestFirstAfterSinceAtMostMax) {
  const auto alice = address(1);
  const auto bob = address(2);
  std::vector<std::uint64_t> cursors;  // alice's, in order
  // Filling the queues in turn puts bob's envelopes between alice's, so her cursors have gaps and
  // a fetch that forgot the recipient would return his as well.
  for (std::uint32_t n = 0; n < 5; ++n) {
    enqueue(envelope(alice, n));
    enqueue(envelope(bob, n));
  }
  for (const auto& q : fetch(alice)) cursors.push_back(q.cursor);
  ASSERT_EQ(cursors.size(), 5u);

  struct Case {
    std::uint64_t since;
    std::size_t max;
    std::vector<std::uint32_t> expected;  // envelope numbers
  };
  // `since` is exclusive: from cursors[1] the answer starts at envelope 2. The two largest values
  // test the range: SQLite integers are signed 64-bit, and UINT64_MAX converted to one becomes -1,
  // which lies before every cursor and would return the whole queue instead of nothing.
  const Case cases[] = {
      {0, 500, {0, 1, 2, 3, 4}},
      {0, 2, {0, 1}},
      {cursors[1], 2, {2, 3}},
      {cursors[1] + 1, 500, {2, 3, 4}},  // since need not be a held cursor
      {cursors[4], 500, {}},
      {0, 0, {}},
      {UINT64_MAX, 500, {}},
      {static_cast<std::uint64_t>(INT64_MAX), 500, {}},
  };
  for (const Case& c : cases) {
    std::vector<proto::Envelope> expected;
    for (auto n : c.expected) expected.push_back(envelope(alice, n));
    std::vector<proto::Envelope> got;
    for (const auto& q : fetch(alice, c.since, c.max)) got.push_back(q.envelope);
    EXPECT_EQ(got, expected) << "since " << c.since << " max " << c.max;
  }
}

TEST_F(SqliteStoreTest, FetchStopsAtItsByteBudgetButAlwaysGivesOneEnvelope) {
  const auto alice = address(1);
  std::vector<proto::Envelope> sent;
  for (std::uint32_t n = 0; n < 4; ++n) {
    auto e = envelope(alice, n);
    // The third envelope is made far larger than the others, so the cases can place the budget
    // just below it, or start the fetch right at it.
    if (n == 2) e.olm_message.assign(20'000, 0x5a);
    enqueue(e);
    sent.push_back(e);
  }
  std::vector<std::size_t> size;  // encoded, as the reply carries them
  for (const auto& e : sent) size.push_back(proto::to_cbor(e).value().size());
  std::vector<std::uint64_t> cursor;
  for (const auto& q : fetch(alice)) cursor.push_back(q.cursor);
  ASSERT_EQ(cursor.size(), 4u);

  struct Case {
    const char* name;
    std::uint64_t since;
    std::size_t max;
    std::size_t max_bytes;
    std::vector<std::size_t> expected;  // indexes into `sent`
  };
  // With a budget one byte short of the first three, the fetch stops before the large envelope and
  // does not go on to the small fourth one, although that would fit. Skipping ahead would let a
  // reader move its cursor past an envelope it never received. The first envelope goes out
  // whatever its size: with a budget of 1 it is envelope 0, and after cursor[1] it is the large
  // one, against a budget of 100.
  const Case cases[] = {
      {"all fit", 0, 10, size[0] + size[1] + size[2] + size[3], {0, 1, 2, 3}},
      {"exactly the budget", 0, 10, size[0] + size[1], {0, 1}},
      {"the large one does not fit", 0, 10, size[0] + size[1] + size[2] - 1, {0, 1}},
      {"one envelope over the budget still goes", 0, 10, 1, {0}},
      {"a large one alone when it comes first", cursor[1], 10, 100, {2}},
      {"after it the small ones again", cursor[2], 10, size[3], {3}},
      {"the count still counts", 0, 2, SIZE_MAX, {0, 1}},
  };
  for (const Case& c : cases) {
    std::vector<proto::Envelope> expected;
    for (auto i : c.expected) expected.push_back(sent[i]);
    std::vector<proto::Envelope> got;
    for (const auto& q : fetch(alice, c.since, c.max, c.max_bytes)) got.push_back(q.envelope);
    EXPECT_EQ(got, expected) << c.name;
  }
}

// Expiry on the test's clock: an envelope goes once a sweep's mark older than
// the maximum age covers it, so never before it has been queued that long.
TEST_F(SqliteStoreTest, ExpiryDropsOldEnvelopesAndFreesTheirPlaces) {
  reopen_with(std::chrono::seconds(100));
  const std::int64_t t0 = clock_;
  const auto alice = address(1);
  const auto bob = address(2);
  // Sets the clock before it asks for the sweep, which takes its time from there. An error returns
  // 999, a number none of the checks expects, so it cannot pass for a sweep that dropped nothing.
  auto sweep_at = [&](std::int64_t t) {
    clock_ = t;
    auto r = store_->expire();
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(999);
  };

  EXPECT_EQ(sweep_at(t0), 0u);
  EXPECT_EQ(enqueue(envelope(alice, 1), 2), EnqueueStatus::Queued);
  EXPECT_EQ(enqueue(envelope(alice, 2), 2), EnqueueStatus::Queued);
  EXPECT_EQ(enqueue(envelope(bob, 1), 2), EnqueueStatus::Queued);
  EXPECT_EQ(enqueue(envelope(alice, 3), 2), EnqueueStatus::Full);
  // This sweep leaves a mark at t0 + 10 that covers the three envelopes. At t0 + 110 the mark is
  // exactly 100 seconds old, which is not enough; at t0 + 111 it is 101 and all three go. Bob's
  // second envelope came after the mark, is first covered at t0 + 110, and so stays.
  EXPECT_EQ(sweep_at(t0 + 10), 0u) << "the sweep that notes these three as queued";
  EXPECT_EQ(enqueue(envelope(bob, 2), 2), EnqueueStatus::Queued);
  EXPECT_EQ(sweep_at(t0 + 110), 0u) << "100 seconds after the mark is not older than 100";
  EXPECT_EQ(sweep_at(t0 + 111), 3u);
  EXPECT_TRUE(fetch(alice).empty());
  EXPECT_EQ(fetch(bob).size(), 1u) << "queued after the mark: not yet";
  EXPECT_EQ(enqueue(envelope(alice, 3), 2), EnqueueStatus::Queued) << "expiry freed places";
  const std::uint64_t newest = fetch(alice).at(0).cursor;

  // If the marks were lost here, bob's second envelope would be noted for the first time at t0 +
  // 211, and that sweep would drop nothing. With the mark of t0 + 110 it is 101 seconds old and
  // goes.
  reopen_with(std::chrono::seconds(100));  // the marks are kept in the file
  EXPECT_EQ(sweep_at(t0 + 211), 1u) << "bob's second, noted at t0 + 110";
  EXPECT_EQ(sweep_at(t0 + 312), 1u) << "alice's third, noted at t0 + 211";
  EXPECT_EQ(sweep_at(t0 + 1000), 0u);
  EXPECT_TRUE(fetch(bob).empty());

  // The newest envelope expired: its cursor is not handed out again.
  reopen_with(std::chrono::seconds(100));
  enqueue(envelope(alice, 4));
  EXPECT_GT(fetch(alice).at(0).cursor, newest);
  EXPECT_EQ(expired_.lines, 0u) << "sweeps asked for are not reported";
}

TEST_F(SqliteStoreTest, AcknowledgeDeletesOnlyTheRecipientsOwnEnvelopes) {
  const auto alice = address(1);
  const auto bob = address(2);
  const auto for_alice = envelope(alice, 1);
  const auto for_bob = envelope(bob, 1);
  enqueue(for_alice);
  enqueue(for_bob);

  EnvelopeId unknown{};
  unknown.fill(0xee);
  // The id is a real one, but it belongs to alice's queue. A delete that matched the id without
  // the recipient would let bob remove her envelope.
  acknowledge(bob, {id_of(for_alice), unknown});  // not bob's: nothing happens
  acknowledge(alice, {});
  ASSERT_EQ(fetch(alice).size(), 1u);
  ASSERT_EQ(fetch(bob).size(), 1u);

  // The same id twice and an unknown id in one call must neither fail nor be counted twice; the
  // held envelope is simply removed.
  acknowledge(alice, {id_of(for_alice), id_of(for_alice), unknown});
  EXPECT_TRUE(fetch(alice).empty());
  ASSERT_EQ(fetch(bob).size(), 1u);
  EXPECT_EQ(fetch(bob)[0].envelope, for_bob);
}

TEST_F(SqliteStoreTest, EverythingSurvivesCloseAndReopen) {
  const auto alice = address(1);
  auto b = bundle(0x21, {{7, key(0x31)}, {8, key(0x32)}});
  b.fallback_prekey = proto::OneTimePrekey{9, key(0x33)};
  publish(alice, b);
  ASSERT_TRUE(take(alice)->one_time_prekey.has_value());
  proto::Envelope big = envelope(alice, 1);
  big.olm_message.assign(64 * 1024, 0xa5);  // the relay's largest message
  enqueue(big);
  enqueue(envelope(alice, 2));
  const auto before = fetch(alice);
  // Closing without destroying leaves an object that can still be called, so the next two checks
  // can show that reads and writes on a closed store return errors.
  store_->close();
  EXPECT_FALSE(store_->fetch(alice, 0, 10, SIZE_MAX).has_value())
      << "a closed store answers nothing";
  EXPECT_FALSE(qelvo::testing::enqueue(*store_, id_of(envelope(alice, 3)), envelope(alice, 3), 10)
                   .has_value());
  reopen();

  auto after = fetch(alice);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].cursor, before[i].cursor);
    EXPECT_EQ(after[i].envelope, before[i].envelope);
  }
  EXPECT_EQ(after[0].envelope, big);
  // The keys continue where they stopped before the close: id 7 was taken then, so this take gets
  // id 8 from the pool, and the next one, with the pool empty, gets the fallback with id 9.
  auto t = take(alice);
  ASSERT_TRUE(t && t->one_time_prekey);
  EXPECT_EQ(*t->one_time_prekey, (proto::OneTimePrekey{8, key(0x32)}));
  EXPECT_EQ(t->bundle.signed_prekey_sig, b.signed_prekey_sig);
  t = take(alice);
  ASSERT_TRUE(t && t->one_time_prekey);
  EXPECT_EQ(*t->one_time_prekey, *b.fallback_prekey);
}

TEST_F(SqliteStoreTest, ConcurrentEnqueuesAllLandExactlyOnce) {
  // Every envelope is sent twice by different threads, as a sender retrying
  // after a lost Ack would, and recipients are shared between threads.
  constexpr std::uint32_t kThreads = 12;
  constexpr std::uint32_t kEnvelopes = 240;
  constexpr std::uint32_t kRecipients = 5;
  // The atomics are created in place at their final number and start at zero. They cannot be
  // moved, so the vector must not be grown afterwards.
  std::vector<std::atomic<int>> queued(kEnvelopes);
  std::vector<std::atomic<int>> duplicate(kEnvelopes);
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread sends 2 * 240 / 12 = 40 envelopes, and thread t starts at 40t, wrapping at
        // 240. Threads 0 and 6 both send 0 to 39, threads 1 and 7 both send 40 to 79, and so on,
        // so each envelope is sent by exactly two threads.
        for (std::uint32_t i = 0; i < 2 * kEnvelopes / kThreads; ++i) {
          const std::uint32_t n = (t * (2 * kEnvelopes / kThreads) + i) % kEnvelopes;
          const auto e = envelope(address(static_cast<std::uint8_t>(n % kRecipients)), n);
          // The cap is the number of all envelopes, while one recipient gets only 48, so Full
          // cannot rightly occur and is counted as a failure below.
          auto r = qelvo::testing::enqueue(*store_, proto::envelope_id(e), e, kEnvelopes);
          if (!r) {
            ++failures;
          } else if (*r == EnqueueStatus::Queued) {
            ++queued[n];
          } else if (*r == EnqueueStatus::Duplicate) {
            ++duplicate[n];
          } else {
            ++failures;
          }
        }
      });
    }
  }
  ASSERT_EQ(failures, 0);
  // Which of the two senders comes first is left open, but one must hear Queued and the other
  // Duplicate. Two Queued answers would mean that the check for a held id and the insert were not
  // one step.
  for (std::uint32_t n = 0; n < kEnvelopes; ++n) {
    EXPECT_EQ(queued[n], 1) << n;
    EXPECT_EQ(duplicate[n], 1) << n;
  }
  std::set<std::uint64_t> cursors;
  std::size_t total = 0;
  for (std::uint32_t r = 0; r < kRecipients; ++r) {
    const auto list = fetch(address(static_cast<std::uint8_t>(r)));
    // The recipient is n % 5, so the 240 envelopes split evenly into 48 for each.
    EXPECT_EQ(list.size(), kEnvelopes / kRecipients);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const Queued& a, const Queued& b) {
      return a.cursor < b.cursor;
    }));
    for (const auto& q : list) {
      cursors.insert(q.cursor);
      EXPECT_EQ(q.envelope.recipient, address(static_cast<std::uint8_t>(r)));
    }
    total += list.size();
  }
  EXPECT_EQ(total, kEnvelopes);
  EXPECT_EQ(cursors.size(), kEnvelopes) << "no cursor given twice";
}

TEST_F(SqliteStoreTest, CloseCommitsEveryWriteThatReturnedSuccess) {
  const auto alice = address(1);
  constexpr std::uint32_t kThreads = 6;
  constexpr std::uint32_t kEach = 40;
  std::vector<std::vector<std::uint32_t>> accepted(kThreads);
  std::atomic<int> started{0};
  std::atomic<int> other_errors{0};
  {
    std::vector<std::jthread> threads;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The main thread closes the store only once every thread has got this far, so the close
        // falls among running writers rather than before they exist.
        ++started;
        for (std::uint32_t i = 0; i < kEach; ++i) {
          // Each thread has its own range: thread 0 sends 0 to 39, thread 1 sends 40 to 79. No
          // envelope is sent twice, so a Duplicate answer is wrong here and counts among the other
          // errors, like a Full one.
          const std::uint32_t n = t * kEach + i;
          const auto e = envelope(alice, n);
          auto r = qelvo::testing::enqueue(*store_, proto::envelope_id(e), e, 100'000);
          if (r && *r == EnqueueStatus::Queued) {
            accepted[t].push_back(n);
          } else if (r || r.error().message != "relay store is closed") {
            ++other_errors;
          }
        }
      });
    }
    while (started < static_cast<int>(kThreads)) std::this_thread::yield();
    store_->close();
  }
  EXPECT_EQ(other_errors, 0);
  reopen();
  // Envelopes are recognised by `sent_at`, which differs for each number. The loop below shows
  // that everything answered with Queued is held; the equal sizes after it show the reverse, that
  // no write was refused and then committed anyway.
  std::set<std::uint64_t> held_times;
  for (const auto& q : fetch(alice)) held_times.insert(q.envelope.sent_at);
  std::size_t total = 0;
  for (const auto& list : accepted) {
    total += list.size();
    for (auto n : list) EXPECT_EQ(held_times.count(envelope(alice, n).sent_at), 1u) << n;
  }
  EXPECT_EQ(held_times.size(), total) << "nothing committed that was not answered";
}

// Collects the results of writes submitted without waiting, as the relay's
// connections submit them.
class Completions {
 public:
  // The callback keeps a pointer to this object, which must therefore outlive every write
  // submitted with it. The tests see to that by waiting for all results before the object goes out
  // of scope. Results are kept by slot, so the order in which completions run does not matter.
  Store::Completion<EnqueueStatus> slot(std::size_t i) {
    return [this, i](StoreResult<EnqueueStatus> r) {
      std::lock_guard lock(mutex_);
      results_[i] = std::move(r);
      changed_.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return results_.size();
  }
  // Waits (bounded) for `n` results and returns them by slot.
  std::map<std::size_t, StoreResult<EnqueueStatus>> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    // On a timeout the map is returned as it stands, perhaps with fewer than `n` entries. Callers
    // check its size first, since a loop over the missing entries would notice nothing.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return results_.size() >= n; });
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::size_t, StoreResult<EnqueueStatus>> results_;
};

// On the system clock: the writer's own sweeps, every half second here. More
// envelopes than one step of a sweep drops, so the sweep goes on over
// several batches; it is reported once it has ended.
TEST_F(SqliteStoreTest, TheWriterSweepsOnItsOwnAndReportsWhatItDropped) {
  // The fixture's store is closed first, so that only the one with the short maximum age writes to
  // the file and sweeps it.
  store_.reset();
  auto s = SqliteStore::open(path(), {.queue_max_age = std::chrono::seconds(1),
                                      .expired = [this](std::uint64_t n) { expired_.add(n); }});
  ASSERT_TRUE(s) << s.error().message;
  store_ = std::move(*s);
  constexpr std::size_t kQueued = 5000;
  const auto alice = address(1);
  Completions done;
  for (std::size_t i = 0; i < kQueued; ++i) {
    const auto e = envelope(alice, static_cast<std::uint32_t>(i));
    // Submitting without waiting lets many envelopes share a commit. Waiting for each of the 5000
    // in turn would need a commit for each.
    store_->submit_enqueue(id_of(e), e, kQueued, done.slot(i));
  }
  ASSERT_EQ(done.wait_for(kQueued).size(), kQueued);
  EXPECT_EQ(enqueue(envelope(alice, 999'999), kQueued), EnqueueStatus::Full);

  // The report must name exactly 5000: fewer would mean that it came before the sweep had ended,
  // more that some envelopes were counted twice. The enqueue at the end shows that the queue's
  // count went down along with the rows, as the same envelope was refused as Full before.
  EXPECT_EQ(expired_.wait_for(kQueued), kQueued);
  EXPECT_TRUE(fetch(alice).empty());
  EXPECT_EQ(enqueue(envelope(alice, 999'999), kQueued), EnqueueStatus::Queued);
}

TEST_F(SqliteStoreTest, WritesSubmittedDuringACommitShareTheNextAndCompleteOnlyAfterIt) {
  constexpr std::size_t kWrites = 300;
  const auto alice = address(1);
  Completions done;
  {
    testing::WriteLock held(path());  // the store cannot commit until it is released
    for (std::size_t i = 0; i < kWrites; ++i) {
      const auto e = envelope(alice, static_cast<std::uint32_t>(i));
      store_->submit_enqueue(id_of(e), e, 100'000, done.slot(i));
    }
    EXPECT_EQ(store_->stats().writes_submitted, kWrites) << "submitting does not wait";
    // Gives the writer time to go wrong: a store that answered before its commit would have run
    // completions by now. The lock is still held, so none can have been run rightly.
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
  // If the writer picked up the first write alone, that is one batch and the other 299 share the
  // second. Committing them one by one would give 300. The counters belong to this store object,
  // which has done nothing else in this test.
  EXPECT_LE(stats.batches_committed, 2u);
  EXPECT_EQ(stats.writes_committed, kWrites);
  EXPECT_GE(stats.syncs, stats.batches_committed) << "a commit was reported without a flush";
  reopen();
  EXPECT_EQ(fetch(alice).size(), kWrites);
}

TEST_F(SqliteStoreTest, AFailedTransactionFailsExactlyTheWritesItCarried) {
  store_.reset();
  // The short busy timeout makes a commit that meets the lock fail after about 100 ms instead of
  // waiting until the lock is gone. The batch limit is far above the 40 writes, so it does not
  // split them.
  auto opened = SqliteStore::open(path(), {.max_batch = 1024, .busy_timeout_ms = 100});
  ASSERT_TRUE(opened) << opened.error().message;
  store_ = std::move(*opened);
  const auto alice = address(1);
  constexpr std::size_t kEach = 40;
  // Slots always run from 0 to 39 while the envelope numbers start at `first`. The two calls use 0
  // and 1000, so the envelopes of the failed round cannot be mistaken for those of the second one
  // when the queue is read back.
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
    // The results are awaited while the lock is still held. If it were released first, writes
    // still waiting could be committed, and the test would see successes where it needs failures.
    for (const auto& [i, r] : refused.wait_for(kEach)) {
      EXPECT_FALSE(r.has_value()) << i << " was reported stored without a commit";
    }
  }
  EXPECT_EQ(refused.count(), kEach);

  Completions accepted;
  submit_range(accepted, 1000);
  for (const auto& [i, r] : accepted.wait_for(kEach)) {
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message;
    EXPECT_EQ(*r, EnqueueStatus::Queued);
  }
  EXPECT_EQ(accepted.count(), kEach);
  reopen();
  const auto held = fetch(alice);
  // Exactly 40 held means that nothing of the failed batch reached the file, neither at the time
  // nor along with the later commit. The loop checks that they are 1000 to 1039, in the order they
  // were submitted.
  ASSERT_EQ(held.size(), kEach);
  for (std::uint32_t i = 0; i < kEach; ++i) EXPECT_EQ(held[i].envelope, envelope(alice, 1000 + i));
}

// Whoever waits for an address hears of an envelope only once it is durable:
// each announcement finds its sender already answered, which happens only
// after the flush. A duplicate or a failed write is never announced.
TEST_F(SqliteStoreTest, OnlyNewDurableEnvelopesAreAnnounced) {
  store_.reset();
  auto opened = SqliteStore::open(path(), {.max_batch = 1024, .busy_timeout_ms = 100});
  ASSERT_TRUE(opened) << opened.error().message;
  store_ = std::move(*opened);

  std::mutex mutex;
  std::condition_variable changed;
  std::map<proto::Address, std::size_t> answered;  // completions run, by recipient
  std::vector<proto::Address> heard;
  std::size_t early = 0;  // announcements that came before their completion
  store_->listen_accepted([&](const proto::Address& a) {
    std::lock_guard lock(mutex);
    heard.push_back(a);
    // The nth announcement for an address needs at least n completions for it. If a1 is heard a
    // second time while only one of its writes has been answered, 2 > 1 and the announcement came
    // early. Both sides are counted under the same mutex, so the comparison sees a consistent
    // state.
    if (static_cast<std::size_t>(std::ranges::count(heard, a)) > answered[a]) ++early;
    changed.notify_all();
  });
  auto submit = [&](const proto::Envelope& e) {
    std::promise<StoreResult<EnqueueStatus>> promise;
    auto result = promise.get_future();
    // The completion takes a copy of the recipient, because `e` may be gone by the time it runs.
    // It counts the answer before it fulfils the promise, so whoever wakes from the future finds
    // the count already raised, and it lets go of the mutex first.
    store_->submit_enqueue(
        id_of(e), e, 1000,
        [&, to = e.recipient, p = std::move(promise)](StoreResult<EnqueueStatus> r) mutable {
          {
            std::lock_guard lock(mutex);
            ++answered[to];
          }
          p.set_value(std::move(r));
        });
    return result;
  };
  auto heard_so_far = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return heard.size() >= n; });
    return heard;
  };

  const auto a1 = address(1), a2 = address(2), a3 = address(3), a4 = address(4);
  std::vector<std::future<StoreResult<EnqueueStatus>>> first;
  for (const auto& e : {envelope(a1, 0), envelope(a2, 0), envelope(a1, 1)}) {
    first.push_back(submit(e));
  }
  for (auto& f : first) EXPECT_EQ(f.get(), EnqueueStatus::Queued);
  // A ready future says only that the sender was answered; the announcement may still be on its
  // way, so the test waits for three. Their order between addresses is not part of the contract,
  // hence the sort.
  auto sorted = heard_so_far(3);
  std::ranges::sort(sorted);
  EXPECT_EQ(sorted, (std::vector<proto::Address>{a1, a1, a2}));

  EXPECT_EQ(submit(envelope(a2, 0)).get(), EnqueueStatus::Duplicate);
  {
    testing::WriteLock held(path());  // longer than the store waits for it
    EXPECT_FALSE(submit(envelope(a3, 0)).get().has_value());
  }
  EXPECT_EQ(submit(envelope(a4, 0)).get(), EnqueueStatus::Queued);
  // The envelope for a4 was submitted last, so once it is heard, a wrong announcement for the
  // duplicate or for a3 would already be in the list. Four entries with a4 at the end rule both
  // out.
  const auto all = heard_so_far(4);
  ASSERT_EQ(all.size(), 4u) << "a duplicate or a failed write was announced";
  EXPECT_EQ(all.back(), a4);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(early, 0u) << "announced before the sender was answered";
  }

  // An empty listener ends the calls.
  store_->listen_accepted({});
  EXPECT_EQ(submit(envelope(a4, 1)).get(), EnqueueStatus::Queued);
  std::lock_guard lock(mutex);
  EXPECT_EQ(heard.size(), 4u);
}

TEST_F(SqliteStoreTest, CloseCommitsTheQueuedWritesAndRefusesLaterOnes) {
  constexpr std::size_t kWrites = 50;
  const auto alice = address(1);
  Completions done;
  // Declared outside the block so that it is not joined inside it. The close waits for the queued
  // writes and they wait for the file lock; a join before the lock is released would hold
  // everything up. It also comes after `done`, so if the test ends early the thread is joined
  // while the completions' target still exists.
  std::jthread closer;
  {
    testing::WriteLock held(path());
    for (std::size_t i = 0; i < kWrites; ++i) {
      const auto e = envelope(alice, static_cast<std::uint32_t>(i));
      store_->submit_enqueue(id_of(e), e, 100'000, done.slot(i));
    }
    closer = std::jthread([&] { store_->close(); });
    // Gives the other thread time to enter close() while the lock still holds the writes back,
    // which is the situation under test.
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
  // A refused write is answered through its completion too, so a caller that only waits for the
  // callback is not left hanging after a close.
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
  // With a umask of 0 the system takes no permission bits away, so the 0600 checked below must
  // come from the store itself.
  ScopedUmask umask(0);
  const auto path = dir / "relay.db";
  auto store = SqliteStore::open(path);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  const auto e = envelope(address(1), 1);
  // The write makes sure the WAL file exists and has content before its mode is looked at.
  ASSERT_TRUE(qelvo::testing::enqueue(**store, id_of(e), e, 10).has_value());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir / "relay.db-wal"), 0600u);

  sqlite3* raw = nullptr;
  // A second connection asks for the mode, as WAL mode is recorded in the database file and not
  // just set on the connection that chose it.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
}

// Runs one or more statements in a single call. The ASSERT leaves only this function, so a caller
// carries on after a failed open with the failure recorded.
void run_sql(const fs::path& path, const char* sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  sqlite3_close(raw);
}

TEST(SqliteStoreOpen, RefusesWhatIsNotARelayStore) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing. They return
    // void, which ASSERT needs to be usable inside one of them.
    void (*make)(const fs::path&);
    const char* says;
  };
  // The checks fall at different stages: the first two files cannot be opened as a database at
  // all, the third has no valid content, and the last two are sound SQLite files. Of those, the
  // fourth has tables but leaves user_version at its default of 0, and the fifth carries version
  // 4, which the message must name.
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

// Another process (or a second store object) writing to the same file: each
// writer must notice the other's commits, so cursors still increase across
// both and the cap counts what both queued.
TEST_F(SqliteStoreTest, TwoStoresOnOneFileSeeEachOthersWrites) {
  auto other = open();
  ASSERT_NE(other, nullptr);
  const auto alice = address(1);
  constexpr std::size_t kCap = 6;
  std::vector<EnqueueStatus> answers;
  // Even numbers go through the first store, odd ones through the second. After n = 3 four are
  // queued and envelope 0 is acknowledged, which leaves three; 4, 5 and 6 bring the queue to the
  // cap of 6, and 7 is refused. A store that counted only its own writes would have let 7 in.
  for (std::uint32_t n = 0; n < 8; ++n) {
    SqliteStore& s = n % 2 == 0 ? *store_ : *other;
    const auto e = envelope(alice, n);
    auto r = qelvo::testing::enqueue(s, id_of(e), e, kCap);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    answers.push_back(*r);
    if (n == 3) {
      // One store acknowledges what the other queued.
      const std::vector<EnvelopeId> first = {id_of(envelope(alice, 0))};
      ASSERT_TRUE(qelvo::testing::acknowledge(*other, alice, first).has_value());
    }
  }
  const std::vector<EnqueueStatus> expected = {
      EnqueueStatus::Queued, EnqueueStatus::Queued, EnqueueStatus::Queued, EnqueueStatus::Queued,
      EnqueueStatus::Queued, EnqueueStatus::Queued, EnqueueStatus::Queued, EnqueueStatus::Full};
  EXPECT_EQ(answers, expected);
  const auto e = envelope(alice, 2);
  EXPECT_EQ(qelvo::testing::enqueue(*other, id_of(e), e, kCap).value_or(EnqueueStatus::Full),
            EnqueueStatus::Duplicate)
      << "an envelope the other store queued is recognised";
  const auto list = fetch(alice);
  ASSERT_EQ(list.size(), kCap);
  // Envelope 0 was acknowledged and 7 refused, so position i holds envelope i + 1. The rising
  // cursors show that neither store gave out a number the other had already passed.
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].envelope, envelope(alice, static_cast<std::uint32_t>(i + 1)));
    if (i > 0) {
      EXPECT_GT(list[i].cursor, list[i - 1].cursor);
    }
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
    // Binds the blobs to ?1 onwards and the number to the parameter after the last blob. Each
    // statement below must therefore take its integer last, which is why the queue insert names
    // its columns with the cursor at the end.
    auto run = [&](const char* sql, const std::vector<std::vector<std::uint8_t>>& blobs,
                   std::int64_t number) {
      sqlite3_stmt* stmt = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(raw, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
      int i = 1;
      for (const auto& blob : blobs) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the binding does not
        // depend on how long the vector lives.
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
    // SQLite keeps the highest AUTOINCREMENT value in this table. The inserts above created the
    // row with 8; raising it to 9 leaves the file as if a ninth envelope had been queued and
    // deleted.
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
    EXPECT_EQ(qelvo::testing::enqueue(store, id_of(again), again, 3).value(),
              EnqueueStatus::Duplicate);
    const auto fresh = envelope(alice, 4);
    // The cap of 3 tests the count after the conversion. Alice has two envelopes, the duplicate
    // adds none, this one is the third and fits, and the next is refused.
    EXPECT_EQ(qelvo::testing::enqueue(store, id_of(fresh), fresh, 3).value(),
              EnqueueStatus::Queued);
    const auto over = envelope(alice, 5);
    EXPECT_EQ(qelvo::testing::enqueue(store, id_of(over), over, 3).value(), EnqueueStatus::Full);
    // Starting after cursor 8 leaves out both converted envelopes, so the single result is the new
    // one.
    const auto after = store.fetch(alice, 8, 10, SIZE_MAX).value();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_GT(after[0].cursor, 9u) << "a cursor handed out before the conversion came back";

    auto taken = qelvo::testing::take_bundle(store, alice).value();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->bundle.signed_prekey_sig, b.signed_prekey_sig);
    ASSERT_TRUE(taken->one_time_prekey.has_value());
    EXPECT_EQ(*taken->one_time_prekey, (proto::OneTimePrekey{9, key(0x41)}));
    const std::vector<EnvelopeId> first = {id_of(envelope(alice, 1))};
    ASSERT_TRUE(qelvo::testing::acknowledge(store, alice, first).has_value());
  }
  auto reopened = SqliteStore::open(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  // Alice had envelopes 1 and 3, gained 4 and acknowledged 1, so two remain. This second open also
  // shows that a converted file is accepted as it now stands.
  EXPECT_EQ((*reopened)->fetch(alice, 0, 10, SIZE_MAX).value().size(), 2u);
}

using SqlValue = std::variant<std::int64_t, std::vector<std::uint8_t>>;

// Runs one bound statement on a file, as another program would write it.
void run_bound(const fs::path& path, const char* sql, const std::vector<SqlValue>& values) {
  // Every call opens and closes its own connection, so the file is not held open when the store
  // comes to convert it. The values are bound in the order of the list, starting at ?1, and the
  // type each one holds decides how it is bound.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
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

// Takes anything with begin() and end() over bytes, so addresses, keys, signatures, ids and the
// salt all go through the same conversion.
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
  // The salt is written to the file and also used below to compute each row's recipient_key. Both
  // must be the same bytes, or the rows would carry keys that do not belong to the salt stored
  // beside them.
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
    // Packs the first eight bytes of the id into one number, first byte highest: an id starting 01
    // 02 03 04 05 06 07 08 gives 0x0102030405060708.
    for (std::size_t i = 0; i < 8; ++i) id_key = id_key << 8 | id[i];
    // Both hashes are unsigned 64-bit values, while SQLite stores signed ones. The casts keep all
    // the bits, so a value with the top bit set is simply stored as a negative number.
    run_bound(path, "INSERT INTO queue VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
              {cursor, static_cast<std::int64_t>(base::short_hash(salt, e.recipient.bytes)),
               static_cast<std::int64_t>(id_key), blob(e.recipient.bytes), blob(id),
               proto::to_cbor(e).value()});
  }

  const std::int64_t converted_at = 1'000'000;
  // The clock is declared before the store that reads it through a reference, so it is still there
  // when the store is destroyed. Changing it moves the store's time without a reopen.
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
    // The pool held a single key and the take above used it. The old layout had no place for a
    // fallback, so this take finds a bundle and nothing to go with it.
    EXPECT_FALSE(qelvo::testing::take_bundle(store, alice).value()->one_time_prekey)
        << "no fallback was kept";

    // Converted envelopes have no earlier time on record, so their age starts at the conversion:
    // at 100 seconds they are not yet older than the maximum, at 101 all three go, bob's included.
    clock = converted_at + 100;
    EXPECT_EQ(store.expire().value(), 0u);
    clock = converted_at + 101;
    EXPECT_EQ(store.expire().value(), 3u) << "they count from the conversion";
    const auto fresh = envelope(alice, 4);
    EXPECT_EQ(qelvo::testing::enqueue(store, id_of(fresh), fresh, 10).value(),
              EnqueueStatus::Queued);
    // The queue was empty before this envelope came in, so its cursor cannot be derived from the
    // rows that are left. It must be above 9, the floor the old file recorded.
    EXPECT_GT(store.fetch(alice, 0, 10, SIZE_MAX).value().at(0).cursor, 9u);

    // Stores a fallback in a file whose old layout had none. The pool is empty by now, so the take
    // after the reopen can get key 0x42 only if the fallback was written to the file.
    auto with_fallback = b;
    with_fallback.fallback_prekey = proto::OneTimePrekey{3, key(0x42)};
    EXPECT_EQ(qelvo::testing::publish(store, alice, with_fallback, kAsOwner).value(),
              PublishStatus::Stored);
  }
  auto reopened = SqliteStore::open(path, options);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  auto taken = qelvo::testing::take_bundle(**reopened, alice).value();
  ASSERT_TRUE(taken && taken->one_time_prekey);
  EXPECT_EQ(taken->one_time_prekey->key, key(0x42));
  EXPECT_EQ((*reopened)->fetch(alice, 0, 10, SIZE_MAX).value().size(), 1u);
}

}  // namespace
}  // namespace qelvo::relay
