/*
 * Turns an IdentityError's kind into text: a readable phrase from message(), the bare enumerator
 * name from debug().
 */
#include "core/identity_error.h"

namespace qelvo::core {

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

}  // namespace qelvo::core
