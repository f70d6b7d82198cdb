// Request handling without sockets: one request's bytes (or its decoded
// packet) and the connection's state in, the reply out through a completion.
// A write hands its reply to the store's completion and returns at once, so
// no thread waits for a commit; only Fetch blocks its caller while it reads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/packet.h"
#include "relay/config.h"
#include "relay/limits.h"
#include "relay/store.h"

namespace qelvo::relay {

// What the relay remembers about one connection between its requests.
struct ConnectionState {
  ConnectionState(std::string source_address, const Config& config, Clock::time_point now)
      : source(std::move(source_address)), bucket(config.per_connection, now) {}

  std::string source;  // the peer's IP address, for the per-source limits
  std::optional<proto::Address> authenticated;
  struct Challenge {
    proto::Address address;
    std::array<std::uint8_t, 32> nonce{};
  };
  std::optional<Challenge> pending;  // one answer per challenge
  TokenBucket bucket;
};

struct Outcome {
  // None when the store failed: nothing was promised, and the server drops
  // the connection rather than answer with a code that would mislead.
  std::optional<proto::RelayPacket> reply;
  std::string_view request = "Unknown";  // the request's kind, for the log
  std::string store_error;               // for the log only
  // A Subscribe that was granted: the server pushes the logged-in address's
  // envelopes above this cursor once the reply has been written.
  std::optional<std::uint64_t> subscribe_since;
};

class Handler {
 public:
  using Now = std::function<Clock::time_point()>;
  // Receives the outcome exactly once: inside `handle` when no write is
  // involved, otherwise from the store once the write has committed or
  // failed (possibly on the store's thread, so it must not block).
  using Reply = std::move_only_function<void(Outcome)>;

  Handler(
      const Config& config, Store& store, Now now = [] { return Clock::now(); });

  // Anything but exactly one ClientPacket gets Error Format. `conn` must stay
  // put until `done` has run, and sees no other request meanwhile.
  void handle(ConnectionState& conn, std::span<const std::uint8_t> message, Reply done);
  void handle(ConnectionState& conn, const proto::ClientPacket& packet, Reply done);

  // Exactly one ClientPacket, or nothing.
  static std::optional<proto::ClientPacket> decode(std::span<const std::uint8_t> message);
  // Whether handling `packet` blocks its caller (a read of the store): a
  // Fetch, and a FetchPrekeys that takes no one-time prekey.
  static bool blocks(const proto::ClientPacket& packet);

  Clock::time_point now() const { return now_(); }

 private:
  // Each returns the outcome when it is known at once; when it has handed
  // `done` to a store write it returns nothing.
  std::optional<Outcome> dispatch(ConnectionState& conn, const proto::ClientPacket& packet,
                                  Reply& done);
  std::optional<Outcome> publish(ConnectionState& conn, const proto::PrekeyBundle& bundle,
                                 Reply& done);
  std::optional<Outcome> fetch_prekeys(const proto::client_packet::FetchPrekeys& request,
                                       Reply& done);
  std::optional<Outcome> send(const proto::Envelope& envelope, Reply& done);
  Outcome fetch(ConnectionState& conn, std::uint64_t since, std::uint16_t max);
  std::optional<Outcome> acknowledge(ConnectionState& conn, std::span<const proto::Key32> ids,
                                     Reply& done);
  Outcome auth_begin(ConnectionState& conn, const proto::Address& address);
  Outcome auth_response(ConnectionState& conn, const proto::Sig64& signature);
  Outcome subscribe(ConnectionState& conn, std::uint64_t since);

  const Config& config_;
  Store& store_;
  Now now_;
  SourceLimiter sources_;
};

// The fixed reason texts of the relay's Error replies.
namespace reason {
inline constexpr std::string_view kMalformed = "malformed request";
inline constexpr std::string_view kVersion = "unsupported envelope version";
inline constexpr std::string_view kPowDifficulty = "proof of work below the required difficulty";
inline constexpr std::string_view kPowDigest = "proof of work does not meet its difficulty";
inline constexpr std::string_view kOlmTooLarge = "olm message too large";
inline constexpr std::string_view kTooManyPrekeys = "too many one-time prekeys";
inline constexpr std::string_view kRate = "rate limit exceeded";
inline constexpr std::string_view kQueueFull = "recipient queue is full";
inline constexpr std::string_view kAuthRequired = "authentication required";
inline constexpr std::string_view kNoChallenge = "no authentication challenge pending";
inline constexpr std::string_view kBadSignature = "signature verification failed";
inline constexpr std::string_view kBadBundle = "prekey bundle signature verification failed";
inline constexpr std::string_view kNotBundleOwner =
    "authenticated address is not the bundle's identity";
inline constexpr std::string_view kRepublishNeedsLogin =
    "a bundle is already published for this identity; log in as it to publish again";
inline constexpr std::string_view kNoPrekeys = "recipient has no published prekeys";
}  // namespace reason

}  // namespace qelvo::relay
