// Group commit: a writer thread runs every write submitted while the previous
// commit was being flushed in one transaction, and a syncer thread flushes
// each commit and only then runs its writes' completions, while the writer
// goes on with the next batch. What a transaction is, and how a commit
// reaches the disk, belong to the store that runs the engine: it hands them
// in, and the engine knows nothing of SQL.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "relay/store.h"

namespace qelvo::relay {

// One submitted write, owned by the engine from submission until its
// completion has run. `run` executes inside the batch's transaction and
// keeps its value; `finish` hands the caller either that value or the
// batch's failure, and only after the batch has committed durably or failed.
class Job {
 public:
  virtual ~Job() = default;
  virtual StoreResult<void> run() = 0;
  virtual void finish(StoreResult<void> outcome) noexcept = 0;

  // Set when the write changes the file with a single statement, which the
  // database undoes by itself when it fails (reads around it change
  // nothing): it needs no savepoint of its own.
  bool single_statement = false;
};

template <class T, class Work>
class TypedJob final : public Job {
 public:
  TypedJob(Work work, Store::Completion<T> done) : work_(std::move(work)), done_(std::move(done)) {}

  StoreResult<void> run() override {
    StoreResult<T> r = work_();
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

// A job running `work()` (which returns StoreResult<T>) and handing its
// result to `done`. Throws only std::bad_alloc, before `done` is moved from.
template <class T, class Work>
std::unique_ptr<Job> make_job(Work work, Store::Completion<T>& done, bool single_statement) {
  auto job = std::make_unique<TypedJob<T, Work>>(std::move(work), std::move(done));
  job->single_statement = single_statement;
  return job;
}

// The store's write connection as the engine drives it. Called on the
// writer thread only.
class Transactions {
 public:
  virtual ~Transactions() = default;
  virtual StoreResult<void> begin() = 0;
  // On failure the transaction is rolled back.
  virtual StoreResult<void> commit() = 0;
  virtual void rollback() = 0;
  // One write's own scope inside the open transaction.
  virtual StoreResult<void> savepoint() = 0;
  virtual StoreResult<void> release() = 0;
  virtual StoreResult<void> rollback_to() = 0;
  // False once the database has ended the transaction by itself (after a
  // full disk or an I/O error).
  virtual bool in_transaction() const = 0;
};

class GroupCommit {
 public:
  struct Options {
    // The most writes committed by one transaction; 1 gives every write its
    // own transaction and flush.
    std::size_t max_batch = 1024;
    // Makes everything committed so far durable. Runs on the syncer thread,
    // one call at a time; a batch's completions report success only when the
    // call after its commit succeeded.
    std::function<StoreResult<void>()> sync;
    // A write the writer makes for itself every `periodic_interval`, ahead
    // of the queue so that a steady stream of writes cannot hold it off.
    // Called with the engine's lock held: it must not call the engine.
    std::function<std::unique_ptr<Job>()> periodic = {};
    std::chrono::milliseconds periodic_interval{60'000};
  };

  // Starts the writer and the syncer.
  GroupCommit(Transactions& transactions, Options options);
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Hands a job to the writer; once closed, fails it at once.
  void submit(std::unique_ptr<Job> job) noexcept;
  // The periodic write is due again now (it stopped short of its work).
  void run_periodic_now();
  // Commits every write already submitted and runs its completion, then
  // stops both threads. Later submissions fail.
  void close();

  struct Stats {
    std::uint64_t writes_submitted = 0;   // accepted into the writer's queue
    std::uint64_t batches_committed = 0;  // transactions that committed
    std::uint64_t writes_committed = 0;   // writes those transactions carried
    std::uint64_t syncs = 0;              // flushes that succeeded
  };
  Stats stats() const;

 private:
  void run_writer();
  StoreResult<void> run_writes(std::span<const std::unique_ptr<Job>> jobs,
                               std::span<StoreResult<void>> outcomes);
  static void fail_all(std::span<const std::unique_ptr<Job>> jobs,
                       std::span<StoreResult<void>> outcomes, const StoreError& e);
  void hand_to_syncer(std::vector<std::unique_ptr<Job>>& jobs,
                      std::vector<StoreResult<void>>& outcomes);
  void release_sync();
  void run_syncer();

  Transactions& tx_;
  Options options_;

  std::mutex mu_;
  std::condition_variable wake_;
  // How many pending writes the writer is waiting for: a submission wakes it
  // only on reaching that, not once per write while it is busy.
  std::size_t wake_at_ = 1;
  std::deque<std::unique_ptr<Job>> pending_;
  bool closing_ = false;
  std::chrono::steady_clock::time_point next_periodic_;

  // Commits reach the disk through the syncer: the writer commits without
  // waiting for the disk and hands the writes over, and the syncer flushes
  // and only then runs their completions. Guarded by `mu_`.
  struct Committed {
    std::vector<std::unique_ptr<Job>> jobs;
    std::vector<StoreResult<void>> outcomes;
  };
  std::condition_variable sync_wake_;
  Committed to_sync_;
  bool sync_busy_ = false;  // a commit is being flushed, or about to be
  bool sync_closing_ = false;

  std::atomic<std::uint64_t> writes_submitted_{0};
  std::atomic<std::uint64_t> batches_committed_{0};
  std::atomic<std::uint64_t> writes_committed_{0};
  std::atomic<std::uint64_t> syncs_{0};

  std::mutex close_mu_;
  std::thread writer_;
  std::thread syncer_;
};

}  // namespace qelvo::relay
