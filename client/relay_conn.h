// The client's one way to talk to a relay: a WebSocket connection (plain or
// TLS) that carries one request packet and then exactly one reply at a time,
// and the challenge-response login that only receiving needs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/error.h"
#include "core/identity.h"
#include "proto/packet.h"

namespace qelvo::client {

// Trust anchors for wss. The program only ever uses builtin(), the public web
// roots compiled in at build time; the system's certificate store is never
// read. Tests build their own store with add_pem.
class TrustStore {
 public:
  static const TrustStore& builtin();

  TrustStore() = default;  // empty: trusts nobody

  // Adds every certificate of a PEM text; a text holding none, or one that
  // does not parse, is refused and leaves the store as it was.
  Result<void> add_pem(std::string_view pem);
  std::size_t size() const noexcept { return anchors_.size(); }
  // Each anchor in DER form.
  const std::vector<std::string>& anchors() const noexcept { return anchors_; }

 private:
  std::vector<std::string> anchors_;
};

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

  RelayConn(RelayConn&&) noexcept;
  RelayConn& operator=(RelayConn&&) noexcept;
  // Release closes the TCP connection: no WebSocket close frame, no TLS
  // close_notify, no waiting for the relay.
  ~RelayConn();

  struct Impl;

 private:
  explicit RelayConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// `Ok` is success; `Error` becomes `RelayRejected` (code name, reason as
// received); any other packet becomes `UnexpectedReply` with its debug form.
Result<void> expect_ok(proto::RelayPacket reply);

// The `RelayRejected` error for an `Error` reply, for callers that expect a
// packet other than `Ok`.
CliError rejected(const proto::relay_packet::Error& error);

// What a relay offers beyond the base protocol, as its login challenge names
// it (a relay that names nothing speaks the base protocol only).
struct RelayExtensions {
  bool prekeys = false;  // see proto::kPrekeysExtension
};

// Proves to the relay that we hold the identity key of our address: the
// relay's nonce is signed exactly as received, with nothing mixed in.
boost::asio::awaitable<Result<RelayExtensions>> authenticate(RelayConn& conn,
                                                             const core::Identity& identity);

}  // namespace qelvo::client
