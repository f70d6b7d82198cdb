// Device: the user's Olm account, its signed prekey bundle, the checks that a
// bundle belongs to a user, and the creation of sessions from bundles and
// from pre-key messages.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include "base/secret.h"
#include "core/identity.h"
#include "core/olm_handle.h"
#include "core/session.h"
#include "core/session_error.h"
#include "proto/address.h"
#include "proto/envelope.h"
#include "proto/prekey.h"

namespace qelvo::core {

class Device {
 public:
  // A fresh account: new Curve25519 and Ed25519 key pairs, no one-time keys.
  static Device create();

  Device(Device&&) noexcept = default;
  Device& operator=(Device&&) noexcept = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() = default;

  // The most one-time keys the account holds at once.
  static std::size_t max_one_time_keys();
  // One-time keys the account holds now: published or not, not yet used by
  // an inbound session. A new batch larger than the room left would push the
  // oldest of them out, whether or not a relay has handed them out already.
  std::size_t one_time_key_count() const;

  // The fallback key: kept for good and never used up, so a peer can still
  // open a session when every one-time key is gone. Made on first use; the
  // device has then changed and must be stored again.
  proto::OneTimePrekey fallback_prekey();

  // Generates `count` one-time keys and returns the bundle of every key not yet
  // published, signed by `id`; all keys are then marked published. The account
  // holds at most max_one_time_keys() keys and forgets its oldest ones to make
  // room, so `count` is clamped to that: a larger batch would only evict keys
  // of its own. A batch of that full size evicts every key published before.
  // The device has changed; store it again.
  proto::PrekeyBundle publish_bundle(const Identity& id, std::size_t count);
  proto::Key32 curve25519_key() const;

  // Checks the bundle against its own identity_key, then opens a session on
  // its signed prekey and first one-time key and seals `text` as the first
  // (PreKey) message.
  std::expected<std::pair<Session, OutgoingMessage>, SessionError> establish_outbound(
      const proto::PrekeyBundle& bundle, const proto::Address& own,
      std::span<const std::uint8_t> text) const;
  // Opens a session from a peer's pre-key message and decrypts it. The one-time
  // key it names is consumed once the message has decrypted; the payload's
  // sender is only a claim until checked with verify_binding.
  std::expected<std::pair<Session, proto::ChatPayload>, SessionError> establish_inbound(
      proto::WireMsgKind kind, std::span<const std::uint8_t> bytes);

  std::expected<base::Secret, SessionError> to_pickle_bytes() const;
  static std::expected<Device, SessionError> from_pickle_bytes(std::span<const std::uint8_t> bytes);

 private:
  explicit Device(olm::AccountHandle account) : account_(std::move(account)) {}

  olm::AccountHandle account_;
};

// Strict Ed25519 verification of signed_prekey_sig over signed_prekey with
// `ed25519_key`; the bundle's own identity_key is not consulted.
std::expected<void, SessionError> verify_signed_prekey(const proto::Key32& ed25519_key,
                                                       const proto::PrekeyBundle& bundle);
// verify_signed_prekey, then signed_prekey must equal `curve25519_key`.
std::expected<void, SessionError> verify_binding(const proto::Key32& ed25519_key,
                                                 const proto::PrekeyBundle& bundle,
                                                 const proto::Key32& curve25519_key);

struct PrekeyInfo {
  std::string session_id;
  proto::Key32 sender_curve{};
};
// The session id and the sender's Curve25519 identity key of a pre-key message.
std::expected<PrekeyInfo, SessionError> inspect_prekey(std::span<const std::uint8_t> message);

}  // namespace qelvo::core
