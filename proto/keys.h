// Fixed-size byte values of the protocol: public keys, signatures and envelope
// ids travel and are stored as these arrays, never as text.
#pragma once

#include <array>
#include <cstdint>

namespace qelvo::proto {

using Key32 = std::array<std::uint8_t, 32>;
using Sig64 = std::array<std::uint8_t, 64>;
// SHA-256 of an envelope's encoding.
using EnvelopeId = std::array<std::uint8_t, 32>;

}  // namespace qelvo::proto
