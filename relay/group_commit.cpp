#include "relay/group_commit.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <new>

namespace qelvo::relay {
namespace {

const StoreError kClosed{"relay store is closed"};

}  // namespace

GroupCommit::GroupCommit(Transactions& transactions, Options options)
    : tx_(transactions), options_(std::move(options)) {
  options_.max_batch = std::max<std::size_t>(options_.max_batch, 1);
  next_periodic_ = std::chrono::steady_clock::now() + options_.periodic_interval;
  writer_ = std::thread([this] { run_writer(); });
  syncer_ = std::thread([this] { run_syncer(); });
}

GroupCommit::~GroupCommit() {
  close();
}

GroupCommit::Stats GroupCommit::stats() const {
  return Stats{writes_submitted_.load(std::memory_order_relaxed),
               batches_committed_.load(std::memory_order_relaxed),
               writes_committed_.load(std::memory_order_relaxed),
               syncs_.load(std::memory_order_relaxed)};
}

void GroupCommit::submit(std::unique_ptr<Job> job) noexcept {
  bool queued = false;
  bool closed = false;
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    closed = closing_;
    if (!closed) {
      try {
        pending_.push_back(std::move(job));
        queued = true;
        writes_submitted_.fetch_add(1, std::memory_order_relaxed);
        notify = pending_.size() == wake_at_;
      } catch (...) {
        // Strong guarantee: the job is still ours to fail.
      }
    }
  }
  if (queued) {
    if (notify) wake_.notify_one();
    return;
  }
  job->finish(std::unexpected(closed ? kClosed : StoreError{"out of memory queueing a write"}));
}

void GroupCommit::run_periodic_now() {
  {
    std::lock_guard lock(mu_);
    next_periodic_ = std::chrono::steady_clock::now();
  }
  wake_.notify_one();
}

// The writer keeps one transaction open while the previous commit is being
// flushed, running every write that arrives meanwhile, and commits as soon as
// the disk is free. So the disk is never idle while writes wait, one flush
// carries everything that arrived during the last, and the pages a commit
// rewrites (index pages above all) are shared by as many writes as possible.
void GroupCommit::run_writer() {
  std::vector<std::unique_ptr<Job>> running;  // run in the open transaction
  std::vector<StoreResult<void>> outcomes;
  std::vector<std::unique_ptr<Job>> fresh;
  bool in_transaction = false;
  for (;;) {
    bool commit_now = false;
    {
      std::unique_lock lock(mu_);
      // While the open transaction waits for the disk, new writes do not
      // wake the writer one by one (each wake costs a context switch): the
      // end of the flush does, and they all run together then.
      wake_at_ = in_transaction && sync_busy_ ? std::numeric_limits<std::size_t>::max() : 1;
      const auto periodic_due = [&] {
        return options_.periodic && !closing_ && running.size() < options_.max_batch &&
               std::chrono::steady_clock::now() >= next_periodic_;
      };
      const auto ready = [&] {
        return (!pending_.empty() && running.size() < options_.max_batch) ||
               (in_transaction && !sync_busy_) ||
               (closing_ && pending_.empty() && !in_transaction) || periodic_due();
      };
      // The periodic write's time may move up while this waits (one that
      // goes on), which run_periodic_now announces. One that could not start
      // now sets no timer, or a past one would spin.
      while (!ready()) {
        if (!options_.periodic || closing_ || running.size() >= options_.max_batch) {
          wake_.wait(lock);
        } else {
          wake_.wait_until(lock, next_periodic_);
        }
      }
      if (in_transaction && !sync_busy_) {
        // The disk is free: what has run goes now, the rest joins the next.
        commit_now = true;
        sync_busy_ = true;  // claimed now: the flush of this commit follows
      } else if (running.size() < options_.max_batch && (!pending_.empty() || periodic_due())) {
        if (periodic_due()) {
          try {
            fresh.push_back(options_.periodic());
            writes_submitted_.fetch_add(1, std::memory_order_relaxed);
          } catch (...) {
            // Out of memory: the next interval tries again.
          }
          next_periodic_ = std::chrono::steady_clock::now() + options_.periodic_interval;
        }
        const auto n = static_cast<std::ptrdiff_t>(
            std::min(pending_.size(), options_.max_batch - running.size() - fresh.size()));
        fresh.insert(fresh.end(), std::make_move_iterator(pending_.begin()),
                     std::make_move_iterator(pending_.begin() + n));
        pending_.erase(pending_.begin(), pending_.begin() + n);
        if (fresh.empty()) continue;
      } else {
        return;  // closing, and every write submitted has been committed
      }
      wake_at_ = 0;  // busy: it looks at the queue again when done
    }

    if (commit_now) {
      in_transaction = false;
      if (auto r = tx_.commit(); !r) {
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
      if (auto r = tx_.begin(); !r) {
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
    // Success until run: a write the failure of its transaction left unrun
    // fails with that failure.
    outcomes.resize(running.size());
    if (auto r = run_writes(std::span(running).subspan(first), std::span(outcomes).subspan(first));
        !r) {
      // The transaction is gone, and with it every write it carried.
      in_transaction = false;
      tx_.rollback();
      fail_all(running, outcomes, r.error());
      running.clear();
      outcomes.clear();
    }
  }
}

// Runs writes in the open transaction, each inside its own savepoint, so a
// write whose statements fail is undone alone and the rest still commit. An
// error returned means the transaction itself failed: every write it carried
// is undone, and retrying them one by one would only meet the same disk again.
StoreResult<void> GroupCommit::run_writes(std::span<const std::unique_ptr<Job>> jobs,
                                          std::span<StoreResult<void>> outcomes) {
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const bool savepoint = !jobs[i]->single_statement;
    if (savepoint) {
      if (auto r = tx_.savepoint(); !r) return r;
    }
    StoreResult<void>& outcome = outcomes[i];
    try {
      outcome = jobs[i]->run();
    } catch (const std::bad_alloc&) {
      outcome = std::unexpected(StoreError{"out of memory running a write"});
    }
    if (!tx_.in_transaction()) {
      return std::unexpected(outcome ? StoreError{"the transaction was rolled back"}
                                     : outcome.error());
    }
    if (!savepoint) continue;
    if (!outcome) {
      if (auto r = tx_.rollback_to(); !r) return r;
    }
    if (auto r = tx_.release(); !r) return r;
  }
  return {};
}

void GroupCommit::fail_all(std::span<const std::unique_ptr<Job>> jobs,
                           std::span<StoreResult<void>> outcomes, const StoreError& e) {
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // A write that failed alone keeps its own reason.
    jobs[i]->finish(outcomes[i] ? StoreResult<void>(std::unexpected(e)) : std::move(outcomes[i]));
  }
}

void GroupCommit::hand_to_syncer(std::vector<std::unique_ptr<Job>>& jobs,
                                 std::vector<StoreResult<void>>& outcomes) {
  writes_committed_.fetch_add(jobs.size(), std::memory_order_relaxed);
  batches_committed_.fetch_add(1, std::memory_order_relaxed);
  {
    // A commit is made only while the disk is free, and the syncer takes the
    // previous commit's writes before it frees the disk, so `to_sync_` is
    // empty here and a swap (which cannot fail) hands the batch over.
    std::lock_guard lock(mu_);
    to_sync_.jobs.swap(jobs);
    to_sync_.outcomes.swap(outcomes);
  }
  sync_wake_.notify_one();
}

// The disk is free again: a transaction waiting for it may commit.
void GroupCommit::release_sync() {
  {
    std::lock_guard lock(mu_);
    sync_busy_ = false;
  }
  wake_.notify_one();
}

void GroupCommit::run_syncer() {
  Committed work;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      sync_wake_.wait(lock, [&] { return !to_sync_.jobs.empty() || sync_closing_; });
      if (to_sync_.jobs.empty()) return;  // closing, and every commit is flushed
      work.jobs.swap(to_sync_.jobs);
      work.outcomes.swap(to_sync_.outcomes);
    }
    const auto synced = options_.sync();
    if (synced) syncs_.fetch_add(1, std::memory_order_relaxed);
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

void GroupCommit::close() {
  std::lock_guard closing_lock(close_mu_);
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  {
    std::lock_guard lock(mu_);
    sync_closing_ = true;
  }
  sync_wake_.notify_all();
  if (syncer_.joinable()) syncer_.join();
}

}  // namespace qelvo::relay
