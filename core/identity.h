// Identity: the user's long-term Ed25519 key pair, derived from a BIP39
// recovery phrase and never stored as key bytes.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "core/identity_error.h"
#include "core/mnemonic.h"
#include "proto/address.h"
#include "proto/codec.h"
#include "proto/keys.h"

namespace qelvo::core {

class Identity {
 public:
  struct Generated;

  // A fresh phrase (24 words when asked, else 12) and its identity.
  static Generated generate(bool twenty_four_words);
  static std::expected<Identity, IdentityError> from_mnemonic(std::string_view phrase);
  static std::expected<Identity, IdentityError> derive(const Mnemonic& parsed);

  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  Identity(Identity&&) noexcept = default;
  Identity& operator=(Identity&&) noexcept = default;
  ~Identity() = default;

  // Pure Ed25519 (deterministic, no pre-hash, no context).
  proto::Sig64 sign(std::span<const std::uint8_t> message) const;
  const proto::Key32& public_key() const noexcept { return public_key_; }
  proto::Address address() const noexcept { return proto::Address{public_key_}; }

 private:
  Identity(const proto::Key32& public_key, base::Secret secret_key)
      : public_key_(public_key), secret_key_(std::move(secret_key)) {}

  proto::Key32 public_key_{};
  // libsodium's 64-byte form: the 32-byte RFC 8032 private key, then the public key.
  base::Secret secret_key_;
};

struct Identity::Generated {
  base::Secret mnemonic;
  Identity identity;
};

}  // namespace qelvo::core
