/*
 * Stretches a passphrase and salt into a key, then uses such a key to seal bytes into a cell or
 * open one. The nonce travels at the front of the cell, so opening needs only the key. No state is
 * kept between calls.
 */
#include "client/crypto.h"

#include <string>

#include "base/crypto.h"

namespace qelvo::client {
namespace {

// Changing either cost gives a different key for the same passphrase and salt, so cells sealed
// under the old key no longer open.
constexpr std::uint64_t kPasses = 2;
constexpr std::size_t kMemoryBytes = 19456u * 1024u;

static_assert(kSaltBytes == base::kArgon2idSaltBytes);
static_assert(kNonceBytes == base::kChaCha20Poly1305NonceBytes);
static_assert(kTagBytes == base::kChaCha20Poly1305TagBytes);
static_assert(kKeyBytes == base::kChaCha20Poly1305KeyBytes);

}  // namespace

Result<base::Secret> derive_key(std::span<const std::uint8_t> passphrase,
                                std::span<const std::uint8_t> salt) {
  // The hash fixes the salt length instead of reporting it, so the check
  // that Argon2 itself would make happens here.
  if (salt.size() != kSaltBytes) {
    return std::unexpected(CliError::kdf("salt is " + std::to_string(salt.size()) +
                                         " bytes, expected " + std::to_string(kSaltBytes)));
  }
  auto key = base::argon2id(passphrase, salt.first<kSaltBytes>(), kPasses, kMemoryBytes, kKeyBytes);
  if (!key) return std::unexpected(CliError::kdf(std::move(key.error())));
  return std::move(*key);
}

Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> plaintext) {
  if (key.size() != kKeyBytes) return std::unexpected(CliError::decrypt());
  std::vector<std::uint8_t> out(kNonceBytes);
  base::random_bytes(out);
  const auto sealed = base::chacha20poly1305_encrypt(
      key.first<kKeyBytes>(), std::span<const std::uint8_t>(out).first<kNonceBytes>(), plaintext);
  // Appended only once encryption is done: growing the vector may reallocate it and invalidate the
  // nonce span.
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

Result<base::Secret> open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed) {
  // Must precede the slicing below, which is undefined past the end; exactly 28 bytes passes,
  // being an empty plaintext's cell.
  if (key.size() != kKeyBytes || sealed.size() < kSealOverhead) {
    return std::unexpected(CliError::decrypt());
  }
  auto plain = base::chacha20poly1305_decrypt(key.first<kKeyBytes>(), sealed.first<kNonceBytes>(),
                                              sealed.subspan(kNonceBytes));
  // A wrong key and altered bytes end in the same error.
  if (!plain) return std::unexpected(CliError::decrypt());
  return std::move(*plain);
}

}  // namespace qelvo::client
