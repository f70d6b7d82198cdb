// Client packets are what a relay reads from anyone who connects. Whatever the
// bytes, decoding must end in a value or an error; a value must re-encode,
// decode back to itself and re-encode to the same bytes (the encoding is
// canonical). An envelope that decodes is also identified and has its proof
// of work checked, as a relay does before storing it.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "proto/packet.h"
#include "proto/pow.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qelvo::proto;
  auto packet = from_cbor<ClientPacket>(std::span<const std::uint8_t>(data, size));
  if (!packet) {
    (void)packet.error().message();
    return 0;
  }
  (void)debug(*packet);
  auto bytes = to_cbor(*packet);
  if (!bytes) std::abort();
  auto again = from_cbor<ClientPacket>(*bytes);
  if (!again || !(*again == *packet)) std::abort();
  auto bytes_again = to_cbor(*again);
  if (!bytes_again || *bytes_again != *bytes) std::abort();

  if (const auto* send = std::get_if<client_packet::Send>(&*packet)) {
    (void)envelope_id(send->envelope);
    (void)pow_verify(send->envelope, 0);
  }
  return 0;
}
