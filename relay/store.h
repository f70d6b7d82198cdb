// What the relay keeps: each address's latest prekey bundle (with the
// device's fallback prekey, if it gave one), its pool of one-time prekeys,
// and the envelopes queued for it. A write reports success only once it has
// committed durably, so the server may answer a request only from that
// report. The interface is deliberately narrow (whole requests, no
// transactions exposed, completions instead of waiting threads) so that a
// networked database can sit behind it later.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "proto/address.h"
#include "proto/envelope.h"
#include "proto/prekey.h"

namespace qelvo::db {
struct DbError;
}

namespace qelvo::relay {

using EnvelopeId = std::array<std::uint8_t, 32>;

// A failure of the storage engine; the text is for the relay's log only and
// never goes to a client.
struct StoreError {
  StoreError(std::string text) : message(std::move(text)) {}  // NOLINT
  // SQLite's failures pass through the SQLite store's code with a plain
  // return; its code joins the text.
  StoreError(const db::DbError& e);  // NOLINT

  std::string message;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// What FetchPrekeys hands out: the bundle (its own one-time list and fallback
// empty) and at most one one-time prekey, which is removed from the pool in
// the same commit. Once the pool is empty the fallback prekey is handed out
// instead, and it stays: it is neither removed nor recorded as handed out.
struct TakenBundle {
  proto::PrekeyBundle bundle;
  std::optional<proto::OneTimePrekey> one_time_prekey;
};

struct Queued {
  std::uint64_t cursor = 0;
  proto::Envelope envelope;
};

// Who publishes, and how many one-time prekeys an address may pool.
struct PublishTerms {
  // The publishing connection is logged in as the bundle's address.
  bool by_owner = false;
  // After a publish has added its keys, the oldest beyond this are dropped:
  // a device holds only so many, and the ones it has let go can never open
  // a session.
  std::size_t pool_cap = 100;
};

enum class PublishStatus {
  Stored,
  // The address has a bundle already and only its owner may replace it;
  // nothing was changed.
  NeedsLogin,
};

enum class EnqueueStatus {
  Queued,     // stored under a new cursor
  Duplicate,  // an envelope with this id is already queued for the recipient
  Full,       // the recipient's queue holds `queue_cap` envelopes already
};

class Store {
 public:
  // Receives a write's result: success only once the change is committed.
  // It may run on a thread of the store's own or inside the submitting call
  // (a store that answers at once, or one already closed), so it must
  // neither block nor assume which thread it is on. Called exactly once.
  template <class T>
  using Completion = std::move_only_function<void(StoreResult<T>)>;

  virtual ~Store() = default;

  // Writes are submitted, not awaited: the caller's thread is free at once,
  // and a store may commit many callers' writes together. Each submission
  // copies what it needs from its arguments before returning.

  // The first bundle of an address is stored whoever publishes it (its
  // signature was checked before); a later one only when `terms.by_owner`,
  // otherwise NeedsLogin, decided in the same transaction as the write.
  // The bundle and its fallback prekey (or none) replace the stored ones. A
  // new signed prekey means another device: the pool and the old fallback
  // belong to a device that no longer receives, so the pool is emptied
  // first. Then the one-time prekeys join the pool, keyed by the key bytes
  // (a key already pooled or ever handed out for this address is ignored),
  // and the pool is cut to its newest `terms.pool_cap` keys.
  virtual void submit_publish(const proto::Address& address, const proto::PrekeyBundle& bundle,
                              PublishTerms terms, Completion<PublishStatus> done) noexcept = 0;

  // nullopt when the address never published.
  virtual void submit_take_bundle(const proto::Address& address,
                                  Completion<std::optional<TakenBundle>> done) noexcept = 0;

  // The bundle alone (one-time list and fallback empty), taking nothing;
  // nullopt when the address never published. Blocks while it reads.
  virtual StoreResult<std::optional<proto::PrekeyBundle>> read_bundle(
      const proto::Address& address) = 0;

  // Cursors are strictly increasing across the whole store, never reused.
  virtual void submit_enqueue(const EnvelopeId& id, const proto::Envelope& envelope,
                              std::size_t queue_cap, Completion<EnqueueStatus> done) noexcept = 0;

  // Deletes the listed envelopes queued for `recipient`; ids it does not hold
  // (unknown, or another recipient's) are ignored.
  virtual void submit_acknowledge(const proto::Address& recipient, std::span<const EnvelopeId> ids,
                                  Completion<void> done) noexcept = 0;

  // The recipient's envelopes with cursor > since, oldest first, at most
  // `max` of them and at most `max_bytes` of encoded envelopes, but always
  // the first (a reader must get past an envelope larger than the budget).
  // Rows beyond the budget are not read. Blocks while it reads.
  virtual StoreResult<std::vector<Queued>> fetch(const proto::Address& recipient,
                                                 std::uint64_t since, std::size_t max,
                                                 std::size_t max_bytes) = 0;

  // Told the recipient's address once an envelope queued for it is durable,
  // so that whoever waits for that address can fetch it. Never told of a
  // duplicate, a refused or a failed write. It runs on a thread of the
  // store's, and a store shared between relay nodes may also call it when
  // another node has committed: it must neither block nor call the store.
  // A null address means the store may have missed announcements (its link
  // to the other nodes was down for a while): anything may have arrived for
  // anybody, and every waiter should look again.
  using AcceptedListener = std::function<void(const proto::Address* recipient)>;

  // Replaces the listener; an empty one ends the calls. Once this returns,
  // the earlier listener is not running and is never called again, so its
  // owner may go.
  virtual void listen_accepted(AcceptedListener listener) = 0;
};

// How often a store sweeps its queue for envelopes older than `max_age`:
// every half of it, so that an envelope goes at most two sweeps after it is
// due; at most a minute, at least a tenth of a second.
inline std::chrono::milliseconds sweep_interval_for(std::chrono::seconds max_age) {
  using std::chrono::milliseconds;
  if (max_age >= std::chrono::minutes(2)) return milliseconds(60'000);
  return std::max(milliseconds(100), std::chrono::duration_cast<milliseconds>(max_age) / 2);
}

// The listener slot a store keeps: announcing takes a shared lock, so
// announcements never wait for each other, only for a change of listener.
class AcceptedSignal {
 public:
  void set(Store::AcceptedListener listener) {
    std::unique_lock lock(mutex_);
    listener_ = std::move(listener);
  }

  void announce(const proto::Address& recipient) const noexcept { tell(&recipient); }
  void announce_everyone() const noexcept { tell(nullptr); }

 private:
  void tell(const proto::Address* recipient) const noexcept {
    std::shared_lock lock(mutex_);
    if (!listener_) return;
    try {
      listener_(recipient);
    } catch (...) {
      // Out of memory telling a listener: its subscribers still get the
      // envelope with the next announcement, or by fetching.
    }
  }

  mutable std::shared_mutex mutex_;
  Store::AcceptedListener listener_;
};

}  // namespace qelvo::relay
