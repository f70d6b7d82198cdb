// Relay replies are outside input. Whatever the bytes, decoding must end in
// a value or an error; a value must re-encode, decode back to itself and
// re-encode to the same bytes (the encoding is canonical).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qelvo::proto;
  auto packet = from_cbor<RelayPacket>(std::span<const std::uint8_t>(data, size));
  if (!packet) {
    (void)packet.error().message();
    return 0;
  }
  (void)debug(*packet);
  auto bytes = to_cbor(*packet);
  if (!bytes) std::abort();
  auto again = from_cbor<RelayPacket>(*bytes);
  if (!again || !(*again == *packet)) std::abort();
  auto bytes_again = to_cbor(*again);
  if (!bytes_again || *bytes_again != *bytes) std::abort();
  return 0;
}
