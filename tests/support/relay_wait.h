// The relay's store and handler answer through completions; these wait for
// the answer, for tests and benchmarks that may block their own thread.
#pragma once

#include <future>
#include <optional>
#include <span>
#include <utility>

#include "relay/handler.h"
#include "relay/store.h"

namespace qelvo::testing {

// The promise's shared state outlives whichever side lets go last, so the
// completing thread may still be returning from set_value when the waiter
// has already gone.
template <class R, class Submit>
R wait_for(Submit submit) {
  std::promise<R> promise;
  auto result = promise.get_future();
  submit([p = std::move(promise)](R r) mutable { p.set_value(std::move(r)); });
  return result.get();
}

inline relay::StoreResult<relay::PublishStatus> publish(relay::Store& store,
                                                        const proto::Address& address,
                                                        const proto::PrekeyBundle& bundle,
                                                        relay::PublishTerms terms) {
  return wait_for<relay::StoreResult<relay::PublishStatus>>(
      [&](auto done) { store.submit_publish(address, bundle, terms, std::move(done)); });
}

inline relay::StoreResult<std::optional<relay::TakenBundle>> take_bundle(
    relay::Store& store, const proto::Address& address) {
  return wait_for<relay::StoreResult<std::optional<relay::TakenBundle>>>(
      [&](auto done) { store.submit_take_bundle(address, std::move(done)); });
}

inline relay::StoreResult<relay::EnqueueStatus> enqueue(relay::Store& store,
                                                        const relay::EnvelopeId& id,
                                                        const proto::Envelope& envelope,
                                                        std::size_t queue_cap) {
  return wait_for<relay::StoreResult<relay::EnqueueStatus>>(
      [&](auto done) { store.submit_enqueue(id, envelope, queue_cap, std::move(done)); });
}

inline relay::StoreResult<void> acknowledge(relay::Store& store, const proto::Address& recipient,
                                            std::span<const relay::EnvelopeId> ids) {
  return wait_for<relay::StoreResult<void>>(
      [&](auto done) { store.submit_acknowledge(recipient, ids, std::move(done)); });
}

inline relay::Outcome handle(relay::Handler& handler, relay::ConnectionState& conn,
                             std::span<const std::uint8_t> message) {
  return wait_for<relay::Outcome>(
      [&](auto done) { handler.handle(conn, message, std::move(done)); });
}

inline relay::Outcome handle(relay::Handler& handler, relay::ConnectionState& conn,
                             const proto::ClientPacket& packet) {
  return wait_for<relay::Outcome>(
      [&](auto done) { handler.handle(conn, packet, std::move(done)); });
}

}  // namespace qelvo::testing
