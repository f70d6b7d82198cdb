// The relay's embedded store: one SQLite file in WAL mode, and a write is
// reported done only once its commit has reached the disk. One writer thread
// owns the write connection and commits every write submitted while the
// previous commit was running in a single transaction (group commit), so many
// concurrent writers share one transaction and no thread waits per write. A
// second thread flushes the log for every batch committed meanwhile and then
// runs their completions, while the writer goes on with the next batch.
// Fetches read committed data through separate connections and never wait for
// the writer; they may see a commit a moment before its flush ends.
#pragma once

#include <cstddef>
#include <filesystem>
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
  };

  // Creates a missing file owner-only (0600); refuses a path that exists and
  // is not a regular file, a database that is not a relay store, and a store
  // written by a newer schema.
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

  void submit_publish(const proto::Address& address, const proto::PrekeyBundle& bundle,
                      Completion<void> done) noexcept override;
  void submit_take_bundle(const proto::Address& address,
                          Completion<std::optional<TakenBundle>> done) noexcept override;
  void submit_enqueue(const EnvelopeId& id, const proto::Envelope& envelope, std::size_t queue_cap,
                      Completion<EnqueueStatus> done) noexcept override;
  void submit_acknowledge(const proto::Address& recipient, std::span<const EnvelopeId> ids,
                          Completion<void> done) noexcept override;
  StoreResult<std::vector<Queued>> fetch(const proto::Address& recipient, std::uint64_t since,
                                         std::size_t max) override;

  struct Impl;

 private:
  explicit SqliteStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelvo::relay
