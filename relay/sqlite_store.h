// The relay's embedded store: one SQLite file in WAL mode, and a write is
// reported done only once its commit has reached the disk. One writer thread
// owns the write connection and commits every write submitted while the
// previous commit was running in a single transaction (group commit), so many
// concurrent writers share one transaction and no thread waits per write. A
// second thread flushes the log for every batch committed meanwhile and then
// runs their completions, while the writer goes on with the next batch.
// Fetches read committed data through separate connections and never wait for
// the writer; they may see a commit a moment before its flush ends. The
// writer also drops envelopes that have been queued too long, in a sweep it
// runs as a write of its own every so often.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "relay/store.h"

namespace qelvo::relay {

class SqliteStore final : public Store {
 public:
  struct Options {
    // The most writes committed by one transaction. 1 gives every write its
    // own transaction and flush (the baseline that group commit is measured
    // against).
    std::size_t max_batch = 1024;
    int busy_timeout_ms = 5000;
    // Envelopes queued longer than this are dropped. The writer sweeps every
    // half of it, at most a minute apart; an envelope goes once it is this
    // old, at most two sweeps later.
    std::chrono::seconds queue_max_age = std::chrono::days(30);
    // Unix seconds: when an envelope counts as queued (tests move it).
    // Empty: the system clock.
    std::function<std::int64_t()> now = {};
    // Told how many envelopes one of the writer's own sweeps dropped, when it
    // dropped any; runs on a thread of the store's and must not block.
    std::function<void(std::uint64_t)> expired = {};
  };

  // Creates a missing file owner-only (0600); refuses a path that exists and
  // is not a regular file, a database that is not a relay store, and a store
  // written by a newer schema. An older store is converted in the opening
  // transaction; the envelopes it holds count as queued at the conversion.
  static StoreResult<std::unique_ptr<SqliteStore>> open(const std::filesystem::path& path,
                                                        Options options);
  static StoreResult<std::unique_ptr<SqliteStore>> open(const std::filesystem::path& path) {
    return open(path, Options{});
  }

  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // Commits every write already submitted and runs its completion, then
  // stops the writer and closes the file; calls made afterwards fail. Waits
  // for fetches in progress. The destructor does the same.
  void close();

  // Counts since open, for an operator's figures and for tests.
  struct Stats {
    std::uint64_t writes_submitted = 0;   // accepted into the writer's queue
    std::uint64_t batches_committed = 0;  // transactions that committed
    std::uint64_t writes_committed = 0;   // writes those transactions carried
    std::uint64_t syncs = 0;              // flushes of the log to the disk
  };
  Stats stats() const;

  // Runs the expiry sweep now, as the writer does on its own, and returns
  // how many envelopes it dropped (for tests, with a clock of their own).
  StoreResult<std::uint64_t> expire();

  void submit_publish(const proto::Address& address, const proto::PrekeyBundle& bundle,
                      PublishTerms terms, Completion<PublishStatus> done) noexcept override;
  void submit_take_bundle(const proto::Address& address,
                          Completion<std::optional<TakenBundle>> done) noexcept override;
  StoreResult<std::optional<proto::PrekeyBundle>> read_bundle(
      const proto::Address& address) override;
  void submit_enqueue(const EnvelopeId& id, const proto::Envelope& envelope, std::size_t queue_cap,
                      Completion<EnqueueStatus> done) noexcept override;
  void submit_acknowledge(const proto::Address& recipient, std::span<const EnvelopeId> ids,
                          Completion<void> done) noexcept override;
  StoreResult<std::vector<Queued>> fetch(const proto::Address& recipient, std::uint64_t since,
                                         std::size_t max, std::size_t max_bytes) override;
  // Announced on the syncer thread, after the sender's completion.
  void listen_accepted(AcceptedListener listener) override;

  struct Impl;

 private:
  explicit SqliteStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelvo::relay
