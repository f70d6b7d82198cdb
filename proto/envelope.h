// Envelope: what a relay stores and forwards (recipient, one Olm message, the
// send time and a proof of work); ChatPayload: the plaintext inside the Olm
// message.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "proto/address.h"
#include "proto/codec.h"
#include "proto/keys.h"

namespace qelvo::proto {

// The numeric values are Olm's message types and the byte that the proof of
// work hashes.
enum class WireMsgKind : std::uint8_t { PreKey = 0, Normal = 1 };

inline constexpr std::array<std::string_view, 2> kWireMsgKindNames{"PreKey", "Normal"};

template <>
struct Codec<WireMsgKind> : UnitEnumCodec<WireMsgKind, kWireMsgKindNames> {};

struct PowProof {
  // Empty at difficulty 0, otherwise the winning counter as 8 big-endian bytes.
  std::vector<std::uint8_t> nonce;
  std::uint8_t difficulty = 0;

  static constexpr std::string_view debug_name = "PowProof";
  static constexpr auto cbor_fields() {
    return std::make_tuple(field("nonce", &PowProof::nonce),
                           field("difficulty", &PowProof::difficulty));
  }
  friend bool operator==(const PowProof&, const PowProof&) = default;
};

struct Envelope {
  std::uint16_t v = 1;
  Address recipient;
  WireMsgKind msg_kind = WireMsgKind::PreKey;
  std::vector<std::uint8_t> olm_message;
  PowProof pow;
  std::uint64_t sent_at = 0;

  static constexpr std::string_view debug_name = "Envelope";
  static constexpr auto cbor_fields() {
    return std::make_tuple(field("v", &Envelope::v), field("recipient", &Envelope::recipient),
                           field("msg_kind", &Envelope::msg_kind),
                           field("olm_message", &Envelope::olm_message),
                           field("pow", &Envelope::pow), field("sent_at", &Envelope::sent_at));
  }
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

struct ChatPayload {
  Address sender;                  // as claimed by the writer; receivers check it
  std::vector<std::uint8_t> body;  // UTF-8 text

  static constexpr std::string_view debug_name = "ChatPayload";
  static constexpr auto cbor_fields() {
    return std::make_tuple(field("sender", &ChatPayload::sender),
                           field("body", &ChatPayload::body));
  }
  friend bool operator==(const ChatPayload&, const ChatPayload&) = default;
};

// SHA-256 of the envelope's encoding; it covers the proof of work.
EnvelopeId envelope_id(const Envelope& envelope);

std::string debug(WireMsgKind kind);
std::string debug(const PowProof& pow);
std::string debug(const Envelope& envelope);

}  // namespace qelvo::proto
