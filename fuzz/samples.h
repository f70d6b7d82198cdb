// Well-formed records from which the seed programs build their packets.
#pragma once

#include <cstdint>
#include <fstream>
#include <span>
#include <string>

#include "proto/envelope.h"
#include "proto/prekey.h"

namespace qelvo::fuzz {

// Builds fixed sample records and writes byte strings to numbered files; the message kind is the
// one input to the samples, so a rerun yields the same values.
inline proto::PrekeyBundle sample_bundle() {
  proto::PrekeyBundle b;
  b.identity_key.fill(1);
  b.signed_prekey.fill(200);
  b.signed_prekey_sig.fill(30);
  b.signed_prekey_id = 70000;
  // The second id is above the signed 32-bit maximum, 2147483647, but still fits 32 unsigned bits.
  b.one_time_prekeys = {{1, {}}, {4000000000u, {}}};
  b.one_time_prekeys[1].key.fill(255);
  return b;
}

inline proto::Envelope sample_envelope(proto::WireMsgKind kind) {
  proto::Envelope e;
  e.recipient.bytes.fill(7);
  e.msg_kind = kind;
  e.olm_message = {3, 1, 4, 1, 5, 9, 2, 6};
  e.pow = {{0, 0, 0, 0, 0, 1, 2, 3}, 18};
  e.sent_at = 1700000000;
  return e;
}

// Writes DIR/seed-N and counts N up.
inline void write_seed(const std::string& dir, int& n, std::span<const std::uint8_t> bytes) {
  // The file gets the count from before the increment; binary mode prevents newline translation.
  std::ofstream(dir + "/seed-" + std::to_string(n++), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace qelvo::fuzz
