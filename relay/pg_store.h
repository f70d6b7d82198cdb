// The relay's shared store: one PostgreSQL database that several relay nodes
// use at once. Every write runs in a transaction of its own connection and
// is reported done only once PostgreSQL has made its COMMIT durable
// (synchronous_commit on); writes submitted while another is in flight ride
// together in one pipelined transaction, so a node needs few round trips and
// few flushes per envelope. What must hold across nodes is decided inside the
// database: each one-time prekey is handed out once (DELETE ... RETURNING
// over FOR UPDATE SKIP LOCKED), and a recipient's queue row is locked by each
// write that adds to it, so its cursors (from one sequence) commit in
// increasing order and a reader paging by cursor skips nothing. Every commit
// that queues an envelope also NOTIFYs, so each node hears what the others
// accepted. No call waits on the database without a time limit: a database
// that is down or silent turns into failed writes and reads, and the store
// connects again by itself once it is back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "relay/store.h"

namespace qelvo::relay {

class PgStore final : public Store {
 public:
  struct Options {
    // Connections for writes (each carries one transaction at a time) and
    // for reads; the store never opens more than these two numbers. Writes
    // to the same recipients wait for each other's commits, so more writers
    // mostly cut batches smaller: two keep one transaction filling while
    // the other commits.
    unsigned write_connections = 2;
    unsigned read_connections = 8;
    // The most writes one transaction carries.
    std::size_t max_batch = 256;
    // Connecting, and every exchange with the database: past it the
    // connection is dropped and the request fails.
    std::chrono::milliseconds timeout{5'000};
    // A write still waiting for a connection this long after it was
    // submitted fails without being tried: its requester has given up.
    std::chrono::milliseconds queue_timeout{10'000};
    // Envelopes queued longer than this are dropped by a sweep that some
    // node runs every half of it, at most a minute apart.
    std::chrono::seconds queue_max_age = std::chrono::days(30);
    // Unix seconds: when an envelope counts as queued (tests move it).
    // Empty: the system clock.
    std::function<std::int64_t()> now = {};
    // Told how many envelopes one of this node's sweeps dropped, when it
    // dropped any; runs on a thread of the store's and must not block.
    std::function<void(std::uint64_t)> expired = {};
    // Told when the store loses or regains the database, for the log.
    std::function<void(std::string_view event, std::string_view detail)> log = {};
  };

  // Whether `text` names a PostgreSQL database rather than a file.
  static bool is_uri(std::string_view text);

  // Connects, creates or migrates the schema (refusing one a newer relay
  // wrote) and starts listening for the other nodes' commits. Fails when the
  // database cannot be reached within the timeout.
  static StoreResult<std::unique_ptr<PgStore>> open(const std::string& uri, Options options);
  static StoreResult<std::unique_ptr<PgStore>> open(const std::string& uri) {
    return open(uri, Options{});
  }

  ~PgStore() override;
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  // Runs every write already submitted to its end and its completion, then
  // closes every connection; calls made afterwards fail. Waits for reads in
  // progress. The destructor does the same.
  void close();

  // Runs the expiry sweep now and returns how many envelopes it dropped
  // (for tests, with a clock of their own).
  StoreResult<std::uint64_t> expire();

  struct Stats {
    std::uint64_t writes_submitted = 0;
    std::uint64_t transactions_committed = 0;
    std::uint64_t writes_committed = 0;
    std::uint64_t notifications_heard = 0;  // other nodes' commits
    // Connections for writes or listening opened after open() returned:
    // the writers' first ones, and every one that replaced a lost one.
    std::uint64_t reconnects = 0;
  };
  Stats stats() const;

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
  // Announced after the sender's completion for this node's commits, and on
  // the listener's thread for the other nodes'.
  void listen_accepted(AcceptedListener listener) override;

  struct Impl;

 private:
  explicit PgStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelvo::relay
