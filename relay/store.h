// What the relay keeps: each address's latest prekey bundle, its pool of
// one-time prekeys, and the envelopes queued for it. Every mutating call has
// committed durably when it returns successfully, so the server may answer
// a request only after the call returns. The interface is deliberately
// narrow (whole requests, no transactions exposed) so that a networked
// database can sit behind it later.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proto/address.h"
#include "proto/envelope.h"
#include "proto/prekey.h"

namespace qelvo::relay {

using EnvelopeId = std::array<std::uint8_t, 32>;

// A failure of the storage engine; the text is for the relay's log only and
// never goes to a client.
struct StoreError {
  std::string message;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// What FetchPrekeys hands out: the bundle (its own one-time list empty) and at
// most one one-time prekey, which is removed from the pool in the same commit.
struct TakenBundle {
  proto::PrekeyBundle bundle;
  std::optional<proto::OneTimePrekey> one_time_prekey;
};

struct Queued {
  std::uint64_t cursor = 0;
  proto::Envelope envelope;
};

enum class EnqueueStatus {
  Queued,     // stored under a new cursor
  Duplicate,  // an envelope with this id is already queued for the recipient
  Full,       // the recipient's queue holds `queue_cap` envelopes already
};

class Store {
 public:
  virtual ~Store() = default;

  // Replaces the address's bundle with `bundle` (stored with an empty
  // one-time list) and adds its one-time prekeys to the address's pool, keyed
  // by the key bytes: a key already pooled or ever handed out for this address
  // is ignored.
  virtual StoreResult<void> publish(const proto::Address& address,
                                    const proto::PrekeyBundle& bundle) = 0;

  // nullopt when the address never published.
  virtual StoreResult<std::optional<TakenBundle>> take_bundle(const proto::Address& address) = 0;

  // Cursors are strictly increasing across the whole store, never reused.
  virtual StoreResult<EnqueueStatus> enqueue(const EnvelopeId& id,
                                             const proto::Envelope& envelope,
                                             std::size_t queue_cap) = 0;

  // The recipient's envelopes with cursor > since, oldest first, at most `max`.
  virtual StoreResult<std::vector<Queued>> fetch(const proto::Address& recipient,
                                                 std::uint64_t since, std::size_t max) = 0;

  // Deletes the listed envelopes queued for `recipient`; ids it does not hold
  // (unknown, or another recipient's) are ignored.
  virtual StoreResult<void> acknowledge(const proto::Address& recipient,
                                        std::span<const EnvelopeId> ids) = 0;
};

}  // namespace qelvo::relay
