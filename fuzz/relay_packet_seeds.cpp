// Usage: relay_packet_seeds DIR. Writes seed inputs for relay_packet_fuzz.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/samples.h"
#include "proto/packet.h"

// Builds a fixed set of packets, encodes them with to_cbor and writes the results as numbered seed
// inputs, then adds four hand-written byte sequences that bypass the encoder. The counter n is
// shared by both loops and advanced inside write_seed, so the thirteen packets become seed-0 to
// seed-12 and the raw shapes seed-13 to seed-16. A wrong argument count returns 2, and a packet
// that does not encode returns 1 with the earlier seeds already written.
int main(int argc, char** argv) {
  using namespace qelvo::proto;
  using qelvo::fuzz::sample_bundle;
  using qelvo::fuzz::sample_envelope;
  using qelvo::fuzz::write_seed;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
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
      relay_packet::Challenge{std::vector<std::uint8_t>(32, 0x42), {}},
      relay_packet::Challenge{std::vector<std::uint8_t>(32, 0x42),
                              std::vector<std::string>{"prekeys-1", "not-known-here"}},
      relay_packet::Challenge{std::vector<std::uint8_t>(32, 0x42),
                              std::vector<std::string>{"prekeys-1", "push-1"}},
      relay_packet::Pushed{{}, 0},
      relay_packet::Pushed{{sample_envelope(WireMsgKind::Normal)}, 1ull << 40},
  };
  int n = 0;
  for (const auto& p : packets) {
    auto bytes = to_cbor(p);
    if (!bytes) return 1;
    write_seed(dir, n, *bytes);
  }
  // Accepted but non-canonical shapes: tags, array-form records, byte
  // strings for keys, indefinite lengths, trailing bytes.
  const std::vector<std::vector<std::uint8_t>> shapes = {
      {0xc6, 0x62, 'O', 'k', 0x00},
      {0xa1, 0x68, 'M', 'e', 's', 's', 'a', 'g', 'e', 's', 0x82, 0x9f, 0xff, 0x05},
      {0xa1, 0x66, 'P', 'u', 's', 'h', 'e', 'd', 0x82, 0x9f, 0xff, 0x05},
      {0xbf, 0x63, 'A', 'c', 'k', 0xa1, 0x6b, 'e',  'n',  'v',  'e', 'l',
       'o',  'p',  'e', '_', 'i', 'd',  0x82, 0x01, 0x18, 0x20, 0xff},
  };
  // The first shape is tag 6 on the text "Ok" with an extra 0x00 behind it; the second holds the
  // array [[], 5], whose empty inner list is closed by the 0xff break.
  for (const auto& s : shapes) write_seed(dir, n, s);
  return 0;
}
