#include "core/identity.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <optional>

#include "base/fatal.h"
#include "core/olm_handle.h"

namespace qelvo::core {
namespace {

constexpr std::string_view kHkdfInfo = "qelvo-identity-ed25519-v1";

// HKDF-SHA256 with no salt (RFC 5869's default of HashLen zero bytes) over the
// BIP39 seed, expanded to the 32-byte Ed25519 private key.
std::optional<base::Secret> hkdf_ed25519_seed(const base::Secret& ikm) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return std::nullopt;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return std::nullopt;

  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kHkdfInfo.data()),
                                        kHkdfInfo.size()),
      OSSL_PARAM_construct_end(),
  };
  base::Secret out(crypto_sign_SEEDBYTES);
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  // The context's own copies of the key material are cleared when it is freed.
  EVP_KDF_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::string IdentityError::message() const {
  switch (kind) {
    case Kind::InvalidMnemonic:
      return "invalid mnemonic phrase";
    case Kind::Derivation:
      return "key derivation failed";
  }
  return "unknown identity error";
}

std::string IdentityError::debug() const {
  return kind == Kind::InvalidMnemonic ? "InvalidMnemonic" : "Derivation";
}

Identity::Generated Identity::generate(bool twenty_four_words) {
  base::Secret entropy = olm::random(twenty_four_words ? 32 : 16);
  auto mnemonic = Mnemonic::from_entropy(entropy.bytes());
  if (!mnemonic) base::fatal("16/32 bytes is always valid BIP39 entropy");
  auto identity = derive(*mnemonic);
  if (!identity) base::fatal("HKDF-Expand of 32 bytes cannot fail on a valid seed");
  return Generated{mnemonic->phrase(), std::move(*identity)};
}

std::expected<Identity, IdentityError> Identity::from_mnemonic(std::string_view phrase) {
  auto mnemonic = Mnemonic::parse(phrase);
  if (!mnemonic) return std::unexpected(IdentityError{IdentityError::Kind::InvalidMnemonic});
  return derive(*mnemonic);
}

std::expected<Identity, IdentityError> Identity::derive(const Mnemonic& parsed) {
  std::optional<base::Secret> ed_seed;
  {
    base::Secret seed = bip39_seed(parsed);
    ed_seed = hkdf_ed25519_seed(seed);
  }  // the BIP39 seed is wiped here, before the key pair exists
  if (!ed_seed) return std::unexpected(IdentityError{IdentityError::Kind::Derivation});

  proto::Key32 public_key{};
  base::Secret secret_key(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(public_key.data(), secret_key.data(), ed_seed->data());
  return Identity(public_key, std::move(secret_key));
}

proto::Sig64 Identity::sign(std::span<const std::uint8_t> message) const {
  proto::Sig64 signature{};
  if (secret_key_.size() != crypto_sign_SECRETKEYBYTES ||
      crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                           secret_key_.data()) != 0) {
    base::fatal("signature operation failed");
  }
  return signature;
}

}  // namespace qelvo::core
