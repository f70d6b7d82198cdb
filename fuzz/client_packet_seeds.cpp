// Usage: client_packet_seeds DIR. Writes seed inputs for client_packet_fuzz.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/samples.h"
#include "proto/packet.h"
#include "proto/pow.h"

// Exits with 2 on a wrong argument count and with 1 as soon as a packet fails to encode; seeds
// written before that stay in the directory.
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
  Address address;
  address.bytes.fill(9);
  Sig64 signature;
  signature.fill(99);
  EnvelopeId id;
  id.fill(0xab);
  // One envelope whose proof verifies, so the fuzzer starts from a passing check.
  Envelope solved = sample_envelope(WireMsgKind::Normal);
  // Solved last, once the envelope is complete, because the proof belongs to the envelope's
  // content.
  solve_pow(solved, 8);

  PrekeyBundle with_fallback = sample_bundle();
  // The plain sample is seeded as well, so the corpus holds a bundle from before and after this
  // assignment.
  with_fallback.fallback_prekey = OneTimePrekey{7, {}};

  // Pairs that differ in one respect start the fuzzer on both sides of a branch: an empty second
  // member against an explicit zero, a filled list against an empty one, small numbers against 1
  // << 40, which does not fit in 32 bits.
  std::vector<ClientPacket> packets = {
      client_packet::PublishPrekeys{sample_bundle()},
      client_packet::PublishPrekeys{with_fallback},
      client_packet::FetchPrekeys{address, {}},
      client_packet::FetchPrekeys{address, std::uint8_t{0}},
      client_packet::Send{sample_envelope(WireMsgKind::PreKey)},
      client_packet::Send{solved},
      client_packet::Fetch{0, 100},
      client_packet::Fetch{1ull << 40, 500},
      client_packet::AckReceived{{id, id}},
      client_packet::AckReceived{{}},
      client_packet::AuthBegin{address},
      client_packet::AuthResponse{signature},
      client_packet::Subscribe{0},
      client_packet::Subscribe{1ull << 40},
  };
  int n = 0;
  for (const auto& p : packets) {
    auto bytes = to_cbor(p);
    if (!bytes) return 1;
    write_seed(dir, n, *bytes);
  }
  // Accepted but non-canonical shapes: content as arrays, keys and ids as
  // byte strings, tags, indefinite lengths, trailing bytes.
  std::vector<std::uint8_t> ack_as_strings = {0xa1, 0x6b, 'A', 'c', 'k',  'R',  'e',  'c', 'e',
                                              'i',  'v',  'e', 'd', 0x81, 0x81, 0x58, 0x20};
  // The literal stops where the id's own bytes begin. Taking them from `id` gives this seed the
  // same id as the encoded AckReceived above.
  ack_as_strings.insert(ack_as_strings.end(), id.begin(), id.end());
  std::vector<std::uint8_t> auth_as_string = {0xa1, 0x6c, 'A', 'u', 't', 'h',  'R',  'e', 's',
                                              'p',  'o',  'n', 's', 'e', 0x81, 0x58, 0x40};
  auth_as_string.insert(auth_as_string.end(), signature.begin(), signature.end());
  const std::vector<std::vector<std::uint8_t>> shapes = {
      {0xc6, 0xa1, 0x65, 'F', 'e', 't', 'c', 'h', 0x82, 0x00, 0x18, 0x64, 0x00},
      {0xbf, 0x65, 'F', 'e', 't', 'c', 'h', 0x9f, 0x07, 0x19, 0x01, 0xf4, 0xff, 0xff},
      ack_as_strings,
      auth_as_string,
      {0xa1, 0x69, 'S', 'u', 'b', 's', 'c', 'r', 'i', 'b', 'e', 0x81, 0x19, 0x01, 0xf4},
  };
  // Written as they stand, without to_cbor, because it emits only the canonical form and would
  // lose the very differences these shapes are for.
  for (const auto& s : shapes) write_seed(dir, n, s);
  return 0;
}
