// The store contract: what a relay behind any store relies on. What is
// kept, what is handed out once, what the queue answers, what expires, what
// survives a reopen, what happens when many threads or two store objects
// write at once. Compiled into every program that checks a store; each one
// instantiates StoreContract with its own kinds (see store_contract.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proto/codec.h"
#include "tests/relay/store_contract.h"
#include "tests/support/relay_wait.h"

namespace qelvo::relay::testing {
namespace {

TEST_P(StoreContract, LatestPublishReplacesTheBundleAndItsOwnListStaysEmpty) {
  const auto alice = address(1);
  publish(alice, bundle(0x21, {{0, key(0x31)}}));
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
TEST_P(StoreContract, OnlyTheOwnerReplacesAStoredBundle) {
  const auto alice = address(1);
  const PublishTerms stranger{.by_owner = false, .pool_cap = 1000};
  struct Step {
    std::uint8_t device;
    PublishTerms terms;
    PublishStatus expected;
    std::uint8_t stored_device;  // the signed prekey held afterwards
    const char* why;
  };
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
    std::promise<StoreResult<PublishStatus>> p;
    answers.push_back(p.get_future());
    store_->submit_publish(
        bob, bundle(device, {}), stranger,
        [p = std::move(p)](StoreResult<PublishStatus> r) mutable { p.set_value(std::move(r)); });
  }
  std::multiset<PublishStatus> got;
  for (auto& a : answers) got.insert(a.get().value_or(PublishStatus::Stored));
  EXPECT_EQ(got, (std::multiset<PublishStatus>{PublishStatus::Stored, PublishStatus::NeedsLogin}));
}

// What FetchPrekeys is handed after a series of publishes: the pool's keys
// oldest first, then the fallback prekey for good.
TEST_P(StoreContract, PoolAndFallbackFollowThePublishes) {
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
  std::uint8_t next_address = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto to = address(next_address++);
    for (const Publish& p : c.publishes) {
      std::vector<proto::OneTimePrekey> keys;
      for (std::uint8_t k : p.keys)
        keys.push_back({static_cast<std::uint32_t>(keys.size()), key(k)});
      auto b = bundle(p.device, keys);
      if (p.fallback) b.fallback_prekey = proto::OneTimePrekey{7, key(*p.fallback)};
      ASSERT_EQ(publish(to, b, {.by_owner = true, .pool_cap = c.pool_cap}), PublishStatus::Stored);
    }
    std::vector<std::optional<std::uint8_t>> handed;
    for (std::size_t i = 0; i < c.handed_out.size(); ++i) {
      auto t = take(to);
      ASSERT_TRUE(t.has_value());
      EXPECT_FALSE(t->bundle.fallback_prekey) << "the fallback travels only on its own";
      EXPECT_TRUE(t->bundle.one_time_prekeys.empty());
      handed.push_back(t->one_time_prekey ? std::optional<std::uint8_t>(t->one_time_prekey->key[0])
                                          : std::nullopt);
    }
    EXPECT_EQ(handed, c.handed_out);
  }
}

TEST_P(StoreContract, ReadingABundleTakesNothing) {
  const auto alice = address(1);
  auto b = bundle(0x21, {{0, key(0x31)}});
  b.fallback_prekey = proto::OneTimePrekey{7, key(0x41)};
  publish(alice, b);
  for (int i = 0; i < 2; ++i) {
    auto read = store_->read_bundle(alice);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, bundle(0x21, {}));
  }
  EXPECT_FALSE(store_->read_bundle(address(2)).value().has_value());
  auto t = take(alice);
  ASSERT_TRUE(t && t->one_time_prekey);
  EXPECT_EQ(t->one_time_prekey->key, key(0x31));
}

TEST_P(StoreContract, AddressThatNeverPublishedHasNoBundle) {
  publish(address(1), bundle(0x21, {{0, key(0x31)}}));
  EXPECT_FALSE(take(address(2)).has_value());
  // Asking for another address took nothing from this one's pool.
  auto taken = take(address(1));
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->one_time_prekey.has_value());
}

TEST_P(StoreContract, PoolIsKeyedByKeyBytesAndHandsEachKeyOutOnce) {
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

TEST_P(StoreContract, HandedOutKeysStayHandedOutAfterReopen) {
  const auto alice = address(1);
  publish(alice, bundle(0x21, {{0, key(0x31)}}));
  ASSERT_TRUE(take(alice)->one_time_prekey.has_value());
  reopen();
  publish(alice, bundle(0x21, {{0, key(0x31)}}));
  auto t = take(alice);
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->one_time_prekey.has_value());
}

TEST_P(StoreContract, ConcurrentTakesHandOutEveryKeyExactlyOnce) {
  const auto alice = address(1);
  std::vector<proto::OneTimePrekey> keys;
  for (std::uint8_t i = 0; i < 60; ++i) keys.push_back({i, key(static_cast<std::uint8_t>(i + 1))});
  publish(alice, bundle(0x21, keys));

  constexpr int kThreads = 8;
  constexpr int kTakesEach = 10;  // 80 takes for 60 keys
  std::vector<std::vector<proto::Key32>> got(kThreads);
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kTakesEach; ++i) {
          auto r = qelvo::testing::take_bundle(*store_, alice);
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
  EXPECT_EQ(all.size(), keys.size());
  for (const auto& k : keys) EXPECT_EQ(all.count(k.key), 1u);
}

// One recipient's queue under a cap of 2, step by step.
TEST_P(StoreContract, EnqueueAnswersQueuedDuplicateOrFull) {
  const auto alice = address(1);
  const auto bob = address(2);
  const auto a = [&](std::uint32_t n) { return envelope(alice, n); };
  struct Step {
    proto::Envelope env;
    EnqueueStatus expected;
    const char* why;
  };
  const Step steps[] = {
      {a(1), EnqueueStatus::Queued, "first envelope"},
      {a(1), EnqueueStatus::Duplicate, "same id again"},
      {a(2), EnqueueStatus::Queued, "second envelope fills the cap"},
      {a(3), EnqueueStatus::Full, "third is over the cap"},
      {a(2), EnqueueStatus::Duplicate, "a held envelope is recognised even when full"},
      {envelope(bob, 3), EnqueueStatus::Queued, "the cap is per recipient"},
  };
  for (const Step& s : steps) EXPECT_EQ(enqueue(s.env, 2), s.expected) << s.why;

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

TEST_P(StoreContract, CursorsIncreaseAcrossRecipientsAndAreNeverReused) {
  const auto alice = address(1);
  const auto bob = address(2);
  for (std::uint32_t n = 0; n < 6; ++n) enqueue(envelope(n % 2 ? alice : bob, n));
  std::map<std::uint64_t, proto::Envelope> by_cursor;
  for (const auto& to : {alice, bob}) {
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

TEST_P(StoreContract, FetchReturnsOldestFirstAfterSinceAtMostMax) {
  const auto alice = address(1);
  const auto bob = address(2);
  std::vector<std::uint64_t> cursors;  // alice's, in order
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

TEST_P(StoreContract, FetchStopsAtItsByteBudgetButAlwaysGivesOneEnvelope) {
  const auto alice = address(1);
  std::vector<proto::Envelope> sent;
  for (std::uint32_t n = 0; n < 4; ++n) {
    auto e = envelope(alice, n);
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

// Expiry on the test's clock. A store may count an envelope as queued from
// its enqueue or only from the first sweep after it (SQLite's does), so the
// times here sit where both readings agree: no envelope goes before it has
// been queued the maximum age, and each goes at the first sweep more than the
// maximum age after a sweep that followed it.
TEST_P(StoreContract, ExpiryDropsOldEnvelopesAndFreesTheirPlaces) {
  reopen_with(std::chrono::seconds(100));
  const std::int64_t t0 = clock_;
  const auto alice = address(1);
  const auto bob = address(2);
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
  EXPECT_EQ(sweep_at(t0 + 10), 0u) << "the sweep after the first three";
  clock_ = t0 + 50;
  EXPECT_EQ(enqueue(envelope(bob, 2), 2), EnqueueStatus::Queued);
  EXPECT_EQ(sweep_at(t0 + 100), 0u) << "queued 100 seconds ago is not older than 100";
  EXPECT_EQ(sweep_at(t0 + 111), 3u) << "over 100 seconds after the sweep at t0 + 10";
  EXPECT_TRUE(fetch(alice).empty());
  EXPECT_EQ(fetch(bob).size(), 1u) << "queued 61 seconds ago: not yet";
  EXPECT_EQ(enqueue(envelope(alice, 3), 2), EnqueueStatus::Queued) << "expiry freed places";
  const std::uint64_t newest = fetch(alice).at(0).cursor;

  reopen_with(std::chrono::seconds(100));  // what expiry counts from is kept
  EXPECT_EQ(sweep_at(t0 + 150), 0u) << "bob's second, queued 100 seconds ago";
  EXPECT_EQ(sweep_at(t0 + 201), 1u) << "bob's second, over 100 seconds after the sweep at t0 + 100";
  EXPECT_EQ(sweep_at(t0 + 211), 0u) << "alice's third, queued 100 seconds ago";
  EXPECT_EQ(sweep_at(t0 + 251), 1u)
      << "alice's third, over 100 seconds after the sweep at t0 + 150";
  EXPECT_EQ(sweep_at(t0 + 1000), 0u);
  EXPECT_TRUE(fetch(alice).empty());
  EXPECT_TRUE(fetch(bob).empty());

  // The newest envelope expired: its cursor is not handed out again.
  reopen_with(std::chrono::seconds(100));
  enqueue(envelope(alice, 4));
  EXPECT_GT(fetch(alice).at(0).cursor, newest);
  EXPECT_EQ(expired_.lines, 0u) << "sweeps asked for are not reported";
}

// On the system clock: the store's own sweeps, every second here. More
// envelopes than a sweep would drop in one transaction, so a sweep that goes
// on over several is still reported in full.
TEST_P(StoreContract, TheStoreSweepsOnItsOwnAndReportsWhatItDropped) {
  // Two seconds, so that all of them are queued well before the first can go.
  reopen({.queue_max_age = std::chrono::seconds(2),
          .expired = [this](std::uint64_t n) { expired_.add(n); }});
  constexpr std::size_t kQueued = 5000;
  const auto alice = address(1);
  Completions done;
  for (std::size_t i = 0; i < kQueued; ++i) {
    const auto e = envelope(alice, static_cast<std::uint32_t>(i));
    store_->submit_enqueue(id_of(e), e, kQueued, done.slot(i));
  }
  const auto results = done.wait_for(kQueued);
  ASSERT_EQ(results.size(), kQueued);
  for (const auto& [i, r] : results) {
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message;
    ASSERT_EQ(*r, EnqueueStatus::Queued) << i;
  }
  EXPECT_EQ(enqueue(envelope(alice, 999'999), kQueued), EnqueueStatus::Full);

  EXPECT_EQ(expired_.wait_for(kQueued), kQueued);
  EXPECT_TRUE(fetch(alice).empty());
  EXPECT_EQ(enqueue(envelope(alice, 999'999), kQueued), EnqueueStatus::Queued);
}

TEST_P(StoreContract, AcknowledgeDeletesOnlyTheRecipientsOwnEnvelopes) {
  const auto alice = address(1);
  const auto bob = address(2);
  const auto for_alice = envelope(alice, 1);
  const auto for_bob = envelope(bob, 1);
  enqueue(for_alice);
  enqueue(for_bob);

  EnvelopeId unknown{};
  unknown.fill(0xee);
  acknowledge(bob, {id_of(for_alice), unknown});  // not bob's: nothing happens
  acknowledge(alice, {});
  ASSERT_EQ(fetch(alice).size(), 1u);
  ASSERT_EQ(fetch(bob).size(), 1u);

  acknowledge(alice, {id_of(for_alice), id_of(for_alice), unknown});
  EXPECT_TRUE(fetch(alice).empty());
  ASSERT_EQ(fetch(bob).size(), 1u);
  EXPECT_EQ(fetch(bob)[0].envelope, for_bob);
}

TEST_P(StoreContract, EverythingSurvivesCloseAndReopen) {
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
  auto t = take(alice);
  ASSERT_TRUE(t && t->one_time_prekey);
  EXPECT_EQ(*t->one_time_prekey, (proto::OneTimePrekey{8, key(0x32)}));
  EXPECT_EQ(t->bundle.signed_prekey_sig, b.signed_prekey_sig);
  t = take(alice);
  ASSERT_TRUE(t && t->one_time_prekey);
  EXPECT_EQ(*t->one_time_prekey, *b.fallback_prekey);
}

TEST_P(StoreContract, ConcurrentEnqueuesAllLandExactlyOnce) {
  // Every envelope is sent twice by different threads, as a sender retrying
  // after a lost Ack would, and recipients are shared between threads.
  constexpr std::uint32_t kThreads = 12;
  constexpr std::uint32_t kEnvelopes = 240;
  constexpr std::uint32_t kRecipients = 5;
  std::vector<std::atomic<int>> queued(kEnvelopes);
  std::vector<std::atomic<int>> duplicate(kEnvelopes);
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::uint32_t i = 0; i < 2 * kEnvelopes / kThreads; ++i) {
          const std::uint32_t n = (t * (2 * kEnvelopes / kThreads) + i) % kEnvelopes;
          const auto e = envelope(address(static_cast<std::uint8_t>(n % kRecipients)), n);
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
  for (std::uint32_t n = 0; n < kEnvelopes; ++n) {
    EXPECT_EQ(queued[n], 1) << n;
    EXPECT_EQ(duplicate[n], 1) << n;
  }
  std::set<std::uint64_t> cursors;
  std::size_t total = 0;
  for (std::uint32_t r = 0; r < kRecipients; ++r) {
    const auto list = fetch(address(static_cast<std::uint8_t>(r)));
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

// Writers racing a close: what was answered Queued is there afterwards,
// nothing else is, and the only failure is the closed store's refusal.
TEST_P(StoreContract, CloseCommitsEveryWriteThatReturnedSuccess) {
  const auto alice = address(1);
  constexpr std::uint32_t kThreads = 6;
  constexpr std::uint32_t kEach = 40;
  std::vector<std::vector<std::uint32_t>> accepted(kThreads);
  std::atomic<int> started{0};
  std::atomic<int> other_answers{0};
  std::mutex errors_mutex;
  std::set<std::string> errors;
  {
    std::vector<std::jthread> threads;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++started;
        for (std::uint32_t i = 0; i < kEach; ++i) {
          const std::uint32_t n = t * kEach + i;
          const auto e = envelope(alice, n);
          auto r = qelvo::testing::enqueue(*store_, proto::envelope_id(e), e, 100'000);
          if (r && *r == EnqueueStatus::Queued) {
            accepted[t].push_back(n);
          } else if (r) {
            ++other_answers;
          } else {
            std::lock_guard lock(errors_mutex);
            errors.insert(r.error().message);
          }
        }
      });
    }
    while (started < static_cast<int>(kThreads)) std::this_thread::yield();
    store_->close();
  }
  EXPECT_EQ(other_answers, 0);
  // A write after the close shows what the store's refusal says.
  const auto late = envelope(alice, 9999);
  const auto refused = qelvo::testing::enqueue(*store_, id_of(late), late, 100'000);
  ASSERT_FALSE(refused.has_value());
  for (const auto& message : errors) {
    EXPECT_EQ(message, refused.error().message) << "a write failed other than by the close";
  }
  reopen();
  std::set<std::uint64_t> held_times;
  for (const auto& q : fetch(alice)) held_times.insert(q.envelope.sent_at);
  std::size_t total = 0;
  for (const auto& list : accepted) {
    total += list.size();
    for (auto n : list) EXPECT_EQ(held_times.count(envelope(alice, n).sent_at), 1u) << n;
  }
  EXPECT_EQ(held_times.size(), total) << "nothing committed that was not answered";
}

// Writes submitted without waiting, then a close: by the time close returns
// every one has been committed and answered, and a later write is refused.
TEST_P(StoreContract, CloseRunsEveryWriteSubmittedBeforeIt) {
  constexpr std::size_t kWrites = 200;
  const auto alice = address(1);
  Completions done;
  for (std::size_t i = 0; i < kWrites; ++i) {
    const auto e = envelope(alice, static_cast<std::uint32_t>(i));
    store_->submit_enqueue(id_of(e), e, 100'000, done.slot(i));
  }
  store_->close();
  EXPECT_EQ(done.count(), kWrites) << "close returned before every completion ran";
  const auto results = done.wait_for(kWrites);
  ASSERT_EQ(results.size(), kWrites);
  for (const auto& [i, r] : results) {
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message;
    EXPECT_EQ(*r, EnqueueStatus::Queued) << i;
  }

  Completions late;
  const auto e = envelope(alice, 9999);
  store_->submit_enqueue(id_of(e), e, 100'000, late.slot(0));
  const auto refused = late.wait_for(1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_FALSE(refused.at(0).has_value());

  reopen();
  // Writes that rode in different transactions may have committed in any
  // order, so their cursors may too.
  const auto list = fetch(alice);
  ASSERT_EQ(list.size(), kWrites);
  std::map<std::uint64_t, proto::Envelope> held;  // by sent_at
  for (const auto& q : list) held.emplace(q.envelope.sent_at, q.envelope);
  for (std::size_t i = 0; i < kWrites; ++i) {
    const auto sent = envelope(alice, static_cast<std::uint32_t>(i));
    EXPECT_EQ(held[sent.sent_at], sent) << i;
  }
}

// Whoever waits for an address hears of an envelope only once it is durable:
// each announcement finds its sender already answered, which happens only
// after the commit. A duplicate or a refused write is never announced. A call
// without an address (the store may have missed some) names nobody and is
// left aside here.
TEST_P(StoreContract, OnlyNewDurableEnvelopesAreAnnounced) {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<proto::Address, std::size_t> answered;  // completions run, by recipient
  std::vector<proto::Address> heard;
  std::size_t early = 0;  // announcements that came before their completion
  store_->listen_accepted([&](const proto::Address* a) {
    if (a == nullptr) return;
    std::lock_guard lock(mutex);
    heard.push_back(*a);
    if (static_cast<std::size_t>(std::ranges::count(heard, *a)) > answered[*a]) ++early;
    changed.notify_all();
  });
  // The listener reads this test's locals: it goes before they do.
  struct Unlisten {
    Store& store;
    ~Unlisten() { store.listen_accepted({}); }
  } unlisten{*store_};

  auto submit = [&](const proto::Envelope& e, std::size_t cap = 1000) {
    std::promise<StoreResult<EnqueueStatus>> promise;
    auto result = promise.get_future();
    store_->submit_enqueue(
        id_of(e), e, cap,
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
    changed.wait_for(lock, kPatience, [&] { return heard.size() >= n; });
    return heard;
  };

  const auto a1 = address(1), a2 = address(2), a4 = address(4);
  std::vector<std::future<StoreResult<EnqueueStatus>>> first;
  for (const auto& e : {envelope(a1, 0), envelope(a2, 0), envelope(a1, 1)}) {
    first.push_back(submit(e));
  }
  for (auto& f : first) EXPECT_EQ(f.get(), EnqueueStatus::Queued);
  auto sorted = heard_so_far(3);
  std::ranges::sort(sorted);
  EXPECT_EQ(sorted, (std::vector<proto::Address>{a1, a1, a2}));

  EXPECT_EQ(submit(envelope(a2, 0)).get(), EnqueueStatus::Duplicate);
  EXPECT_EQ(submit(envelope(a1, 2), 2).get(), EnqueueStatus::Full);
  EXPECT_EQ(submit(envelope(a4, 0)).get(), EnqueueStatus::Queued);
  const auto all = heard_so_far(4);
  ASSERT_EQ(all.size(), 4u) << "a duplicate or a refused write was announced";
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

// A second store object on the same data (another relay process on the same
// file, another node on the same database) writing too: each must notice
// the other's commits, so cursors still increase across both, the cap counts
// what both queued, and each reads what the other wrote.
TEST_P(StoreContract, TwoStoresOnTheSameDataSeeEachOthersWrites) {
  auto other = open();
  ASSERT_NE(other, nullptr);
  const auto alice = address(1);
  constexpr std::size_t kCap = 6;
  std::vector<EnqueueStatus> answers;
  for (std::uint32_t n = 0; n < 8; ++n) {
    Store& s = n % 2 == 0 ? *store_ : *other;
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
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].envelope, envelope(alice, static_cast<std::uint32_t>(i + 1)));
    if (i > 0) {
      EXPECT_GT(list[i].cursor, list[i - 1].cursor);
    }
  }
  const auto seen_by_other = other->fetch(alice, 0, 10'000, SIZE_MAX);
  ASSERT_TRUE(seen_by_other.has_value()) << seen_by_other.error().message;
  ASSERT_EQ(seen_by_other->size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ((*seen_by_other)[i].cursor, list[i].cursor);
    EXPECT_EQ((*seen_by_other)[i].envelope, list[i].envelope);
  }
}

}  // namespace
}  // namespace qelvo::relay::testing
