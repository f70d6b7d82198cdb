// IdentityError: why a recovery phrase gave no identity. Apart from the
// derivation so that showing an error does not link the derivation in.
#pragma once

#include <string>

namespace qelvo::core {

struct IdentityError {
  enum class Kind { InvalidMnemonic, Derivation };
  Kind kind;

  std::string message() const;
  // The kind's name.
  std::string debug() const;

  friend bool operator==(const IdentityError&, const IdentityError&) = default;
};

}  // namespace qelvo::core
