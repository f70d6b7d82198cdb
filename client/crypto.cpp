#include "client/crypto.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/crypto.h"

namespace qelvo::client {
namespace {

// libsodium declares its pointers non-null even for zero lengths, and an empty
// span may carry a null pointer.
const std::uint8_t* nonnull(std::span<const std::uint8_t> s) {
  static const std::uint8_t empty = 0;
  return s.data() != nullptr ? s.data() : &empty;
}

constexpr unsigned long long kOpsLimit = 2;
constexpr std::size_t kMemLimit = 19456u * 1024u;

static_assert(kSaltBytes == crypto_pwhash_SALTBYTES);
static_assert(kNonceBytes == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagBytes == crypto_aead_chacha20poly1305_ietf_ABYTES);
static_assert(kKeyBytes == crypto_aead_chacha20poly1305_ietf_KEYBYTES);

}  // namespace

Result<base::Secret> derive_key(std::span<const std::uint8_t> passphrase,
                                std::span<const std::uint8_t> salt) {
  base::crypto_init();
  // libsodium's interface fixes the salt length instead of reporting it, so the
  // check that Argon2 itself would make happens here.
  if (salt.size() != crypto_pwhash_SALTBYTES) {
    return std::unexpected(CliError::kdf("salt is " + std::to_string(salt.size()) +
                                         " bytes, expected " +
                                         std::to_string(crypto_pwhash_SALTBYTES)));
  }
  base::Secret key(kKeyBytes);
  errno = 0;
  if (crypto_pwhash(key.data(), key.size(), reinterpret_cast<const char*>(nonnull(passphrase)),
                    passphrase.size(), salt.data(), kOpsLimit, kMemLimit,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    const int err = errno;
    return std::unexpected(CliError::kdf(err != 0 ? std::strerror(err) : "argon2id refused"));
  }
  return key;
}

Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> plaintext) {
  base::crypto_init();
  if (key.size() != kKeyBytes) return std::unexpected(CliError::decrypt());
  std::vector<std::uint8_t> out(kSealOverhead + plaintext.size());
  base::random_bytes(std::span<std::uint8_t>(out).first(kNonceBytes));
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + kNonceBytes, &written,
                                                nonnull(plaintext), plaintext.size(), nullptr, 0,
                                                nullptr, out.data(), key.data()) != 0) {
    return std::unexpected(CliError::decrypt());
  }
  out.resize(kNonceBytes + written);
  return out;
}

Result<base::Secret> open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed) {
  base::crypto_init();
  if (key.size() != kKeyBytes || sealed.size() < kSealOverhead) {
    return std::unexpected(CliError::decrypt());
  }
  base::Secret plain(sealed.size() - kSealOverhead);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(
          plain.data(), &written, nullptr, sealed.data() + kNonceBytes, sealed.size() - kNonceBytes,
          nullptr, 0, sealed.data(), key.data()) != 0) {
    return std::unexpected(CliError::decrypt());
  }
  return plain;
}

}  // namespace qelvo::client
