// The client's one way to talk to a relay: a WebSocket connection (plain or
// TLS) that carries one request packet and then exactly one reply at a time,
// and the challenge-response login that only receiving needs. A connection
// that subscribed to pushes also takes the envelopes the relay sends unasked.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/error.h"
#include "client/tls.h"
#include "core/identity.h"
#include "proto/packet.h"

namespace qelvo::client {

// A relay that accepts and then goes silent must not hold an operation
// forever: connecting (resolution, TCP, TLS, WebSocket handshake) and each
// request's reply have limits, and running past one ends the operation with a
// `Relay` error naming what timed out.
struct RelayTimeouts {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds reply{30000};
};

class RelayConn {
 public:
  // `url` is used exactly as given ("ws://host[:port][/path][?query]" or the
  // same with "wss"). Every failure is a `Relay` error.
  static boost::asio::awaitable<Result<RelayConn>> connect(
      std::string url, const TrustStore& trust = TrustStore::builtin(),
      RelayTimeouts timeouts = {});

  // Sends one request and takes the first message that arrives as its reply.
  // Every decodable reply is returned, the relay's `Error` packet included;
  // judging it is the caller's task. After a failure the connection is spent.
  boost::asio::awaitable<Result<proto::RelayPacket>> call(const proto::ClientPacket& request);

  // Asks the relay (logged in, offering push) to push every envelope queued
  // for us above `since`. From here on the connection reads all the time:
  // replies still go to call(), in order, and pushed envelopes wait for
  // take_pushed(). It stays so when the relay refuses (the `RelayRejected`
  // error), which leaves an ordinary connection that polls.
  boost::asio::awaitable<Result<void>> subscribe(std::uint64_t since);

  enum class News { Pushed, Failed, Quiet };
  // Waits until envelopes are pushed, until the connection fails, or until
  // `until` passes with neither.
  boost::asio::awaitable<News> wait_pushed(std::chrono::steady_clock::time_point until);
  // The envelopes pushed so far, oldest first: at least one when any is held,
  // then more while they fit in `byte_budget`.
  boost::asio::awaitable<std::vector<proto::Envelope>> take_pushed(std::size_t byte_budget);
  // A WebSocket ping, answered within the reply timeout or the connection is
  // spent. Only for a subscribed connection.
  boost::asio::awaitable<Result<void>> ping();

  RelayConn(RelayConn&&) noexcept;
  RelayConn& operator=(RelayConn&&) noexcept;
  // Release closes the TCP connection: no WebSocket close frame, no TLS
  // close_notify, no waiting for the relay.
  ~RelayConn();

  struct Impl;

 private:
  explicit RelayConn(std::shared_ptr<Impl> impl);
  // Shared with the reader of a subscribed connection, which outlives it.
  std::shared_ptr<Impl> impl_;
};

// The `RelayRejected` error for an `Error` reply: its code's name and its
// reason as received.
CliError rejected(const proto::relay_packet::Error& error);
// The `UnexpectedReply` error for a packet nobody asked for, with its debug form.
CliError unexpected_packet(const proto::RelayPacket& reply);

// The reply as the packet `Expected`: an `Error` becomes `RelayRejected`, any
// other packet `UnexpectedReply`.
template <class Expected>
Result<Expected> expect_reply(proto::RelayPacket reply) {
  if (auto* wanted = std::get_if<Expected>(&reply)) return std::move(*wanted);
  if (const auto* error = std::get_if<proto::relay_packet::Error>(&reply)) {
    return std::unexpected(rejected(*error));
  }
  return std::unexpected(unexpected_packet(reply));
}

// What a relay offers beyond the base protocol, as its login challenge names
// it (a relay that names nothing speaks the base protocol only).
struct RelayExtensions {
  bool prekeys = false;  // see proto::kPrekeysExtension
  bool push = false;     // see proto::kPushExtension
};

// Proves to the relay that we hold the identity key of our address: the
// relay's nonce is signed exactly as received, with nothing mixed in.
boost::asio::awaitable<Result<RelayExtensions>> authenticate(RelayConn& conn,
                                                             const core::Identity& identity);

}  // namespace qelvo::client
