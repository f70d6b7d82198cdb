// The binary Olm messages that travel in envelopes, read field by field before
// libolm sees them, so that empty, truncated or foreign bytes are refused with
// a precise reason and libolm only ever gets messages of the right shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/session_error.h"
#include "proto/codec.h"
#include "proto/envelope.h"

namespace qelvo::core {

// Olm's wire version byte, the first byte of every message.
inline constexpr std::uint8_t kOlmVersion = 3;
// Length of the truncated MAC that ends a normal message.
inline constexpr std::size_t kOlmMacLength = 8;

struct OlmMessage {
  proto::WireMsgKind kind = proto::WireMsgKind::Normal;
  // Pre-key messages only: the session keys that they carry.
  proto::Key32 one_time_key{};
  proto::Key32 base_key{};
  proto::Key32 identity_key{};
  // The ratchet message (for a pre-key message, the one inside it).
  proto::Key32 ratchet_key{};
  std::uint32_t counter = 0;
  std::size_t ciphertext_length = 0;
  // The whole message as the unpadded base64 text that libolm consumes.
  std::string base64;

  // For pre-key messages: unpadded base64 of SHA-256(identity || base || one-time key).
  std::string session_id() const;
};

// Reads `bytes` as an Olm message of the given kind (PreKey is Olm type 0,
// Normal type 1); anything else gives MalformedMessage with the reason.
std::expected<OlmMessage, SessionError> wire_to_olm(proto::WireMsgKind kind,
                                                    std::span<const std::uint8_t> bytes);

}  // namespace qelvo::core
