// The group-commit engine on its own, with transactions that always work and
// a flush the test controls.
#include "relay/group_commit.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <semaphore>
#include <thread>
#include <vector>

namespace qelvo::relay {
namespace {

// Counts commits; every write sees how many came before its own.
class CountingTransactions final : public Transactions {
 public:
  int commits = 0;  // touched by the writer thread only

  StoreResult<void> begin() override { return {}; }
  StoreResult<void> commit() override {
    ++commits;
    return {};
  }
  void rollback() override {}
  StoreResult<void> savepoint() override { return {}; }
  StoreResult<void> release() override { return {}; }
  StoreResult<void> rollback_to() override { return {}; }
  bool in_transaction() const override { return true; }
};

TEST(GroupCommit, AFailedFlushFailsExactlyItsBatchAndTheNextOnesAreAcknowledged) {
  CountingTransactions tx;
  std::atomic<int> flushes{0};
  std::binary_semaphore first_flush_may_end{0};
  GroupCommit::Options options;
  options.sync = [&]() -> StoreResult<void> {
    const int n = ++flushes;
    if (n == 1) first_flush_may_end.acquire();
    if (n == 2) return std::unexpected(StoreError{"sync failed: No space left on device"});
    return {};
  };
  GroupCommit engine(tx, options);

  constexpr int kWrites = 24;
  std::array<int, kWrites + 1> batch_of{};  // 1 for the first commit, ...
  std::vector<std::future<StoreResult<int>>> results;
  auto submit = [&](int i) {
    std::promise<StoreResult<int>> promise;
    results.push_back(promise.get_future());
    Store::Completion<int> done(
        [p = std::move(promise)](StoreResult<int> r) mutable { p.set_value(std::move(r)); });
    engine.submit(make_job<int>(
        [&, i]() -> StoreResult<int> {
          batch_of[i] = tx.commits + 1;
          return i;
        },
        done, false));
  };

  // The first write commits alone and its flush is held, so every write
  // submitted meanwhile lands in later commits, the second one among them.
  submit(0);
  for (int waited = 0; flushes.load() < 1 && waited < 10'000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(flushes.load(), 1);
  for (int i = 1; i < kWrites; ++i) submit(i);
  first_flush_may_end.release();
  for (int i = 0; i < kWrites; ++i) {
    ASSERT_EQ(results[i].wait_for(std::chrono::seconds(30)), std::future_status::ready) << i;
  }
  // After the failure the engine goes on: a later write is acknowledged.
  submit(kWrites);
  ASSERT_EQ(results[kWrites].wait_for(std::chrono::seconds(30)), std::future_status::ready);

  EXPECT_EQ(batch_of[0], 1);
  EXPECT_EQ(batch_of[1], 2);
  for (int i = 0; i <= kWrites; ++i) {
    auto r = results[i].get();
    if (batch_of[i] == 2) {
      ASSERT_FALSE(r.has_value()) << "write " << i << " was acknowledged without its flush";
      EXPECT_EQ(r.error().message, "sync failed: No space left on device");
    } else {
      ASSERT_TRUE(r.has_value()) << "write " << i << ": " << r.error().message;
      EXPECT_EQ(*r, i);
    }
  }
  const auto stats = engine.stats();
  EXPECT_EQ(stats.writes_committed, static_cast<std::uint64_t>(kWrites + 1));
  EXPECT_EQ(stats.syncs + 1, stats.batches_committed);  // all but the failed one
}

}  // namespace
}  // namespace qelvo::relay
