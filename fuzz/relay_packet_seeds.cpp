// Usage: relay_packet_seeds DIR. Writes seed inputs for relay_packet_fuzz.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "proto/packet.h"

namespace {

using namespace qelvo::proto;

PrekeyBundle sample_bundle() {
  PrekeyBundle b;
  b.identity_key.fill(1);
  b.signed_prekey.fill(200);
  b.signed_prekey_sig.fill(30);
  b.signed_prekey_id = 70000;
  b.one_time_prekeys = {{1, {}}, {4000000000u, {}}};
  b.one_time_prekeys[1].key.fill(255);
  return b;
}

Envelope sample_envelope(WireMsgKind kind) {
  Envelope e;
  e.recipient.bytes.fill(7);
  e.msg_kind = kind;
  e.olm_message = {3, 1, 4, 1, 5, 9, 2, 6};
  e.pow = {{0, 0, 0, 0, 0, 1, 2, 3}, 18};
  e.sent_at = 1700000000;
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::vector<RelayPacket> packets = {
      relay_packet::Ok{},
      relay_packet::Error{ErrorCode::NoPrekeys, "no prekeys"},
      relay_packet::Error{ErrorCode::TooLarge, ""},
      relay_packet::PrekeysResponse{sample_bundle(), std::nullopt},
      relay_packet::PrekeysResponse{sample_bundle(), OneTimePrekey{9, {}}},
      relay_packet::Ack{std::vector<std::uint8_t>(32, 0xab)},
      relay_packet::Messages{{}, 0},
      relay_packet::Messages{
          {sample_envelope(WireMsgKind::PreKey), sample_envelope(WireMsgKind::Normal)}, 1u << 20},
      relay_packet::Challenge{std::vector<std::uint8_t>(32, 0x42)},
  };
  int n = 0;
  for (const auto& p : packets) {
    auto bytes = to_cbor(p);
    if (!bytes) return 1;
    std::ofstream(std::string(argv[1]) + "/seed-" + std::to_string(n++), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()),
               static_cast<std::streamsize>(bytes->size()));
  }
  // Accepted but non-canonical shapes: tags, array-form records, byte
  // strings for keys, indefinite lengths, trailing bytes.
  const std::vector<std::vector<std::uint8_t>> shapes = {
      {0xc6, 0x62, 'O', 'k', 0x00},
      {0xa1, 0x68, 'M', 'e', 's', 's', 'a', 'g', 'e', 's', 0x82, 0x9f, 0xff, 0x05},
      {0xbf, 0x63, 'A', 'c', 'k', 0xa1, 0x6b, 'e',  'n',  'v',  'e', 'l',
       'o',  'p',  'e', '_', 'i', 'd',  0x82, 0x01, 0x18, 0x20, 0xff},
  };
  for (const auto& s : shapes) {
    std::ofstream(std::string(argv[1]) + "/seed-" + std::to_string(n++), std::ios::binary)
        .write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
  }
  return 0;
}
