// The store contract tests' common ground: a StoreKind says how to make a
// fresh store of one kind for a test and how to open store objects over it;
// StoreContract is the fixture the contract tests run in, once per kind; and
// the helpers that build bundles and envelopes serve every store's tests.
//
// The suite is shared by test programs, not by a library: the TEST_Ps live
// in tests/relay/store_contract_test.cpp, which every program that checks a
// store compiles in, and each program instantiates them with its own kinds
// in a file of its own. The relay's program does it for SQLite in
// sqlite_store_test.cpp; the PostgreSQL program (which needs a database it
// starts itself, so it cannot be the relay's) adds store_contract_test.cpp
// to its sources and instantiates with a StoreData of its own (a class like
// SqliteData there):
//
//   target_sources(qelvo_pg_tests PRIVATE relay/store_contract_test.cpp)
//   INSTANTIATE_TEST_SUITE_P(Postgres, StoreContract,
//                            ::testing::Values(store_kind<PgData>("postgres")));
//
// gtest joins TEST_P and INSTANTIATE_TEST_SUITE_P from different files when
// the program starts, so nothing else is shared. A program that compiles the
// tests in but instantiates none fails with gtest's "never instantiated"
// check instead of passing with no contract tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "proto/envelope.h"
#include "relay/store.h"
#include "tests/support/relay_wait.h"

namespace qelvo::relay::testing {

inline proto::Address address(std::uint8_t fill) {
  proto::Address a;
  a.bytes.fill(fill);
  return a;
}

inline proto::Key32 key(std::uint8_t fill) {
  proto::Key32 k;
  k.fill(fill);
  return k;
}

inline proto::PrekeyBundle bundle(std::uint8_t signed_fill,
                                  std::vector<proto::OneTimePrekey> keys) {
  proto::PrekeyBundle b;
  b.identity_key = key(0x11);
  b.signed_prekey = key(signed_fill);
  b.signed_prekey_sig.fill(static_cast<std::uint8_t>(signed_fill ^ 0xff));
  b.signed_prekey_id = signed_fill;
  b.one_time_prekeys = std::move(keys);
  return b;
}

// Distinct envelopes for one recipient, told apart by `n`.
inline proto::Envelope envelope(const proto::Address& to, std::uint32_t n) {
  proto::Envelope e;
  e.recipient = to;
  e.msg_kind = n % 2 == 0 ? proto::WireMsgKind::PreKey : proto::WireMsgKind::Normal;
  e.olm_message = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                   static_cast<std::uint8_t>(n >> 16), 0x00, 0xff};
  e.pow.nonce = {0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(n)};
  e.pow.difficulty = 18;
  e.sent_at = 1'700'000'000 + n;
  return e;
}

inline EnvelopeId id_of(const proto::Envelope& e) {
  return proto::envelope_id(e);
}

// Republishing as the owner, with room for every key the tests pool.
inline constexpr PublishTerms kAsOwner{.by_owner = true, .pool_cap = 1000};

// The bound on every wait for a store's answer or report: long enough for a
// loaded machine and a networked database, short enough that a lost
// completion fails the test instead of hanging it.
inline constexpr std::chrono::seconds kPatience{60};

// What a store's own expiry sweeps reported.
struct Reported {
  void add(std::uint64_t n) {
    std::lock_guard lock(mutex);
    total += n;
    ++lines;
    changed.notify_all();
  }
  // Waits (bounded) until `n` envelopes have been reported.
  std::uint64_t wait_for(std::uint64_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, kPatience, [&] { return total >= n; });
    return total;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t total = 0;
  std::uint64_t lines = 0;
};

// Collects the results of writes submitted without waiting, as the relay's
// connections submit them.
class Completions {
 public:
  Store::Completion<EnqueueStatus> slot(std::size_t i) {
    return [this, i](StoreResult<EnqueueStatus> r) {
      std::lock_guard lock(mutex_);
      results_.insert_or_assign(i, std::move(r));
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
    changed_.wait_for(lock, kPatience, [&] { return results_.size() >= n; });
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::size_t, StoreResult<EnqueueStatus>> results_;
};

// The waiting forms of the store's calls on a fixture's current store; an
// error fails the test.
class StoreCalls {
 public:
  virtual ~StoreCalls() = default;

 protected:
  virtual Store& current() = 0;

  EnqueueStatus enqueue(const proto::Envelope& e, std::size_t cap = 1000) {
    auto r = qelvo::testing::enqueue(current(), id_of(e), e, cap);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(EnqueueStatus::Full);
  }

  std::vector<Queued> fetch(const proto::Address& to, std::uint64_t since = 0,
                            std::size_t max = 10'000, std::size_t max_bytes = SIZE_MAX) {
    auto r = current().fetch(to, since, max, max_bytes);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(std::vector<Queued>{});
  }

  std::optional<TakenBundle> take(const proto::Address& a) {
    auto r = qelvo::testing::take_bundle(current(), a);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(std::nullopt);
  }

  PublishStatus publish(const proto::Address& a, const proto::PrekeyBundle& b,
                        PublishTerms terms = kAsOwner) {
    auto r = qelvo::testing::publish(current(), a, b, terms);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(PublishStatus::NeedsLogin);
  }

  void acknowledge(const proto::Address& to, const std::vector<EnvelopeId>& ids) {
    auto r = qelvo::testing::acknowledge(current(), to, ids);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
};

// A store as the contract tests hold it: the interface, and the two calls
// every store has that the relay's handler never makes.
class TestStore : public Store {
 public:
  // Commits every write already submitted and runs its completion; calls
  // made afterwards fail.
  virtual void close() = 0;
  // Runs the expiry sweep now and returns how many envelopes it dropped.
  virtual StoreResult<std::uint64_t> expire() = 0;
};

// Any store class whose close() and expire() have those shapes, as
// SqliteStore's and PgStore's do.
template <class S>
class TestStoreOf final : public TestStore {
 public:
  explicit TestStoreOf(std::unique_ptr<S> store) : store_(std::move(store)) {}

  static StoreResult<std::unique_ptr<TestStore>> wrap(StoreResult<std::unique_ptr<S>> opened) {
    if (!opened) return std::unexpected(opened.error());
    return std::make_unique<TestStoreOf>(std::move(*opened));
  }

  void close() override { store_->close(); }
  StoreResult<std::uint64_t> expire() override { return store_->expire(); }

  void submit_publish(const proto::Address& address, const proto::PrekeyBundle& bundle,
                      PublishTerms terms, Completion<PublishStatus> done) noexcept override {
    store_->submit_publish(address, bundle, terms, std::move(done));
  }
  void submit_take_bundle(const proto::Address& address,
                          Completion<std::optional<TakenBundle>> done) noexcept override {
    store_->submit_take_bundle(address, std::move(done));
  }
  StoreResult<std::optional<proto::PrekeyBundle>> read_bundle(
      const proto::Address& address) override {
    return store_->read_bundle(address);
  }
  void submit_enqueue(const EnvelopeId& id, const proto::Envelope& envelope, std::size_t queue_cap,
                      Completion<EnqueueStatus> done) noexcept override {
    store_->submit_enqueue(id, envelope, queue_cap, std::move(done));
  }
  void submit_acknowledge(const proto::Address& recipient, std::span<const EnvelopeId> ids,
                          Completion<void> done) noexcept override {
    store_->submit_acknowledge(recipient, ids, std::move(done));
  }
  StoreResult<std::vector<Queued>> fetch(const proto::Address& recipient, std::uint64_t since,
                                         std::size_t max, std::size_t max_bytes) override {
    return store_->fetch(recipient, since, max, max_bytes);
  }
  void listen_accepted(AcceptedListener listener) override {
    store_->listen_accepted(std::move(listener));
  }

 private:
  std::unique_ptr<S> store_;
};

// What a contract test may choose when it opens a store. Every store's own
// Options has these members, with the same meaning.
struct ContractOptions {
  std::chrono::seconds queue_max_age = std::chrono::days(30);
  // Unix seconds; empty: the system clock.
  std::function<std::int64_t()> now = {};
  std::function<void(std::uint64_t)> expired = {};
};

// One test's store data (a file, a database), empty when made and gone when
// destroyed. Each open() is a new store object over it, whether or not
// another is open: after the last one was closed or destroyed it shows what
// persisted; beside an open one it is a second relay process on the same
// file, or a second relay node on the same database.
class StoreData {
 public:
  virtual ~StoreData() = default;
  virtual StoreResult<std::unique_ptr<TestStore>> open(const ContractOptions& options) = 0;
};

// One row of a program's parameter table. `make` runs once per test, before
// anything is opened; it may GTEST_SKIP() where the kind cannot run (and
// then return nullptr).
struct StoreKind {
  std::string name;
  std::function<std::unique_ptr<StoreData>()> make;
};

template <class Data>
StoreKind store_kind(std::string name) {
  return {std::move(name), [] { return std::make_unique<Data>(); }};
}

// Names the kind in gtest's messages ("where GetParam() = sqlite").
inline void PrintTo(const StoreKind& kind, std::ostream* os) {
  *os << kind.name;
}

class StoreContract : public ::testing::TestWithParam<StoreKind>, protected StoreCalls {
 protected:
  void SetUp() override {
    data_ = GetParam().make();
    if (IsSkipped()) return;
    ASSERT_NE(data_, nullptr) << GetParam().name << " made no store";
    store_ = open();
    ASSERT_NE(store_, nullptr);
  }

  Store& current() override { return *store_; }

  // A new store object over this test's data, beside any already open.
  std::unique_ptr<TestStore> open(const ContractOptions& options = {}) {
    auto s = data_->open(options);
    if (!s) ADD_FAILURE() << s.error().message;
    return s ? std::move(*s) : nullptr;
  }

  // Closes the store (by destroying it) and opens the same data again.
  void reopen(const ContractOptions& options = {}) {
    store_.reset();
    store_ = open(options);
    ASSERT_NE(store_, nullptr);
  }

  // Options on the test's clock (Unix seconds in `clock_`), reporting the
  // store's own sweeps to `expired_`.
  ContractOptions on_test_clock(std::chrono::seconds max_age) {
    return {.queue_max_age = max_age,
            .now = [this] { return clock_.load(); },
            .expired = [this](std::uint64_t n) { expired_.add(n); }};
  }

  void reopen_with(std::chrono::seconds max_age) { reopen(on_test_clock(max_age)); }

  // Declared before the stores, which call into them until they are closed.
  std::atomic<std::int64_t> clock_{1'000'000};
  Reported expired_;
  std::unique_ptr<StoreData> data_;
  std::unique_ptr<TestStore> store_;
};

}  // namespace qelvo::relay::testing
