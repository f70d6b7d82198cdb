// Passphrase key derivation (Argon2id) and the sealed-cell format of the vault:
// 12-byte random nonce || ChaCha20-Poly1305 ciphertext || 16-byte tag, no
// associated data. The primitives themselves are base/crypto's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/crypto.h"
#include "base/secret.h"
#include "client/error.h"

namespace qelvo::client {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kSealOverhead = kNonceBytes + kTagBytes;

// Argon2id v1.3, 2 passes, 19456 KiB, one lane, 32-byte output.
Result<base::Secret> derive_key(std::span<const std::uint8_t> passphrase,
                                std::span<const std::uint8_t> salt);

// Fails (Decrypt) only when the key is not 32 bytes.
Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> plaintext);

// Decrypt for anything shorter than a nonce and a tag, or a tag that does not verify.
Result<base::Secret> open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed);

// Bytes from the operating system's secure random source.
using base::random_bytes;

}  // namespace qelvo::client
