#include "proto/envelope.h"

#include <openssl/sha.h>

namespace qelvo::proto {

std::expected<std::array<std::uint8_t, 32>, ProtoError> envelope_id(const Envelope& envelope) {
  auto bytes = to_cbor(envelope);
  if (!bytes) return std::unexpected(bytes.error());
  std::array<std::uint8_t, 32> id{};
  SHA256(bytes->data(), bytes->size(), id.data());
  return id;
}

std::string debug(WireMsgKind kind) {
  std::string out;
  debug_append(out, kind);
  return out;
}

std::string debug(const PowProof& pow) {
  std::string out;
  debug_append(out, pow);
  return out;
}

std::string debug(const Envelope& envelope) {
  std::string out;
  debug_append(out, envelope);
  return out;
}

}  // namespace qelvo::proto
