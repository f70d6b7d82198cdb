#include "core/identity.h"

#include <optional>

#include "base/crypto.h"
#include "base/fatal.h"

namespace qelvo::core {
namespace {

constexpr std::string_view kHkdfInfo = "qelvo-identity-ed25519-v1";

std::span<const std::uint8_t> ascii(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Identity::Generated Identity::generate(bool twenty_four_words) {
  base::Secret entropy = base::random_secret(twenty_four_words ? 32 : 16);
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
    // HKDF-SHA256 with no salt (the standard's default of 32 zero bytes) over
    // the BIP39 seed, expanded to the 32-byte Ed25519 private key.
    base::Secret seed = bip39_seed(parsed);
    ed_seed = base::hkdf_sha256(seed.bytes(), {}, ascii(kHkdfInfo), base::kEd25519SeedBytes);
  }  // the BIP39 seed is wiped here, before the key pair exists
  if (!ed_seed) return std::unexpected(IdentityError{IdentityError::Kind::Derivation});

  base::Ed25519KeyPair pair =
      base::ed25519_keypair_from_seed(ed_seed->bytes().first<base::kEd25519SeedBytes>());
  return Identity(pair.public_key, std::move(pair.secret_key));
}

proto::Sig64 Identity::sign(std::span<const std::uint8_t> message) const {
  return base::ed25519_sign(secret_key_, message);
}

}  // namespace qelvo::core
