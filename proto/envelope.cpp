/*
 * Derives an envelope's id by encoding and hashing it, and renders the envelope types as debug
 * text.
 */
#include "proto/envelope.h"

#include "base/crypto.h"
#include "base/fatal.h"

namespace qelvo::proto {

EnvelopeId envelope_id(const Envelope& envelope) {
  auto bytes = to_cbor(envelope);
  // Encoding into memory reports no error for any envelope.
  if (!bytes) base::fatal("envelope encoding failed");
  // Any change to a field's value, its name or the field order changes the hashed bytes.
  return base::sha256(*bytes);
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
