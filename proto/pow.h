// Proof of work over an envelope: the bytes it covers, its SHA-256 digest, the
// leading-zero count that measures it, and the search for the smallest nonce.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "proto/envelope.h"

namespace qelvo::proto {

// recipient (32) || kind byte (0x00 PreKey, 0x01 Normal) || olm_message ||
// sent_at as 8 bytes big-endian. The version and the proof itself are left out,
// so a relay can check a proof without caring which envelope version carried it.
std::vector<std::uint8_t> pow_input(const Envelope& env);

// SHA-256 of input followed by the 8 nonce bytes.
std::array<std::uint8_t, 32> pow_digest(std::span<const std::uint8_t> input,
                                        std::span<const std::uint8_t, 8> nonce);

// Zero bits before the first set bit, most significant bit of byte 0 first; 256
// when the digest is all zeros.
unsigned leading_zero_bits(const std::array<std::uint8_t, 32>& digest);

// Fills env.pow with the smallest counter 0, 1, 2, ... (as 8 bytes big-endian)
// whose digest has at least `difficulty` leading zero bits, replacing any earlier
// proof. Difficulty 0 gives an empty nonce without hashing. Deterministic: the
// result does not depend on how many threads searched. Blocks until found.
void solve_pow(Envelope& env, std::uint8_t difficulty);

// What checking an envelope's proof of work found; only Ok accepts it.
enum class PowVerdict : std::uint8_t {
  Ok,
  BelowMinimum,      // the stated difficulty is under the one required
  BadNonceLength,    // not 8 bytes at a difficulty above 0, or not empty at 0
  MissesDifficulty,  // the digest has fewer leading zero bits than stated
};

// Checks the proof the way the search made it: the stated difficulty is at
// least `minimum_difficulty`, the nonce has its one valid length, and the
// digest over the envelope's proof-of-work input and the nonce reaches the
// stated difficulty. One digest at most; the search itself is never repeated.
PowVerdict pow_verify(const Envelope& env, std::uint8_t minimum_difficulty);

// A short English reason for a verdict, fit for a relay's error reply.
std::string_view describe(PowVerdict verdict);

namespace detail {

// Counters handed to a searching thread at a time (about 0.1 ms of hashing).
// Large enough that claiming one is negligible next to hashing it, small enough
// that the others stop soon after the winner is known.
inline constexpr std::uint64_t kDefaultChunk = 1024;

// The most threads a search starts on its own: at sending difficulty more would
// spend longer starting than they save.
inline constexpr unsigned kMaxThreads = 16;

// The smallest qualifying counter for `input`, searched by `threads` threads
// (0 means one per hardware thread, at most kMaxThreads; 1 searches on the
// caller alone) taking `chunk` counters at a time.
std::uint64_t find_counter(std::span<const std::uint8_t> input, std::uint8_t difficulty,
                           unsigned threads, std::uint64_t chunk = kDefaultChunk);

// solve_pow with an explicit thread count, as find_counter counts them.
void solve_pow_with_threads(Envelope& env, std::uint8_t difficulty, unsigned threads);

}  // namespace detail

}  // namespace qelvo::proto
