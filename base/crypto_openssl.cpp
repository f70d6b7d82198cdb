// The primitives of base/crypto.h that OpenSSL provides. They live apart from
// the libsodium ones so that a program needing only those (the vault-only
// front of the command line) neither links nor loads libcrypto.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <memory>
#include <utility>

#include "base/crypto.h"
#include "base/fatal.h"

namespace qelvo::base {
namespace {

// The C libraries declare their pointers non-null even for zero lengths, and
// an empty span may carry a null pointer.
const std::uint8_t* nonnull(std::span<const std::uint8_t> s) {
  static const std::uint8_t empty = 0;
  return s.data() != nullptr ? s.data() : &empty;
}

// Fetched once: an implicit fetch on every digest would search the provider
// store each time. The object lives for the whole program.
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) fatal("SHA-256 is not available");
    return fetched;
  }();
  return md;
}

}  // namespace

// ---------------------------------------------------------------- SHA-256

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest digest{};
  unsigned int written = 0;
  if (EVP_Digest(nonnull(data), data.size(), digest.data(), &written, sha256_md(), nullptr) != 1 ||
      written != digest.size()) {
    fatal("SHA-256 failed");
  }
  return digest;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) {
    fatal("SHA-256 failed");
  }
}

Sha256::~Sha256() {
  // Freeing clears the digest state before releasing it.
  EVP_MD_CTX_free(ctx_);
}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

Sha256& Sha256::update(std::span<const std::uint8_t> data) {
  if (ctx_ == nullptr) fatal("SHA-256 used after a move");
  if (EVP_DigestUpdate(ctx_, nonnull(data), data.size()) != 1) fatal("SHA-256 failed");
  return *this;
}

Sha256Digest Sha256::finish() {
  if (ctx_ == nullptr) fatal("SHA-256 used after a move");
  Sha256Digest digest{};
  unsigned int written = 0;
  if (EVP_DigestFinal_ex(ctx_, digest.data(), &written) != 1 || written != digest.size() ||
      EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) {
    fatal("SHA-256 failed");
  }
  return digest;
}

// ---------------------------------------------------------------- key derivation

std::optional<Secret> hkdf_sha256(std::span<const std::uint8_t> input_key,
                                  std::span<const std::uint8_t> salt,
                                  std::span<const std::uint8_t> info, std::size_t length) {
  if (length == 0 || length > 255 * std::tuple_size_v<Sha256Digest>) return std::nullopt;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return std::nullopt;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return std::nullopt;

  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(nonnull(input_key)), input_key.size());
  // Without a salt parameter HKDF-Extract keys HMAC with the empty string,
  // which HMAC pads to the same block as the standard's 32 zero bytes.
  if (!salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                             const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                           const_cast<std::uint8_t*>(nonnull(info)), info.size());
  *p = OSSL_PARAM_construct_end();

  Secret out(length);
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  // The context's own copies of the key material are cleared when it is freed.
  EVP_KDF_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- MAC and cipher

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  if (key.size() > INT_MAX) fatal("HMAC key too long");
  Sha256Digest mac{};
  unsigned length = 0;
  if (HMAC(EVP_sha256(), nonnull(key), static_cast<int>(key.size()), nonnull(data), data.size(),
           mac.data(), &length) == nullptr ||
      length != mac.size()) {
    fatal("HMAC-SHA-256 cannot fail on valid parameters");
  }
  return mac;
}

std::optional<Secret> aes256_cbc_decrypt(std::span<const std::uint8_t, 32> key,
                                         std::span<const std::uint8_t, 16> iv,
                                         std::span<const std::uint8_t> ciphertext) {
  if (ciphertext.empty() || ciphertext.size() % 16 != 0 || ciphertext.size() > INT_MAX) {
    return std::nullopt;
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx) fatal("cipher context allocation failed");
  // The padding is checked here, so the output buffer holds at most the
  // ciphertext's length.
  Secret plain(ciphertext.size());
  int written = 0;
  int tail = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &written, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &tail) != 1) {
    return std::nullopt;
  }
  const auto length = static_cast<std::size_t>(written) + static_cast<std::size_t>(tail);
  return Secret(plain.bytes().first(length));
}

Secret pbkdf2_hmac_sha512(std::span<const std::uint8_t> password,
                          std::span<const std::uint8_t> salt, std::uint32_t iterations,
                          std::size_t length) {
  if (password.size() > INT_MAX || salt.size() > INT_MAX || length > INT_MAX || iterations == 0 ||
      iterations > INT_MAX) {
    fatal("PBKDF2-HMAC-SHA512 parameters out of range");
  }
  Secret out(length);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(nonnull(password)),
                        static_cast<int>(password.size()), nonnull(salt),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha512(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    fatal("PBKDF2-HMAC-SHA512 cannot fail on valid parameters");
  }
  return out;
}

}  // namespace qelvo::base
