// SessionError: the one error type of the cryptographic core's device and
// session operations. Each kind has a fixed display text; the kinds that carry
// a library's reason show it after the colon.
#pragma once

#include <string>

namespace qelvo::core {

struct SessionError {
  enum class Kind {
    SignatureInvalid,
    BindingMismatch,
    NoOneTimePrekey,
    SessionCreation,
    Encryption,
    Decryption,
    MalformedMessage,
    PayloadCodec,
    UnexpectedMessageType,
    PickleCodec,
  };

  Kind kind;
  std::string detail;

  std::string message() const;
  // The kind's name, for test failures and debugging.
  std::string debug() const;

  friend bool operator==(const SessionError&, const SessionError&) = default;
};

}  // namespace qelvo::core
