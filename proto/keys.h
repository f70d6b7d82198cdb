// Fixed-size byte strings that name things on the wire and in the vault.
#pragma once

#include <array>
#include <cstdint>

namespace qelvo::proto {

// SHA-256 of an envelope's encoding: how sender, relay and recipient refer to it.
using EnvelopeId = std::array<std::uint8_t, 32>;

}  // namespace qelvo::proto
