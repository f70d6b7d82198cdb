/*
 * Turns a SessionError into text in two ways: message() gives a sentence for display and debug()
 * gives the enumerator's name. Both switch over Kind, so a new kind needs a case in each.
 */
#include "core/session_error.h"

namespace qelvo::core {

std::string SessionError::message() const {
  // Kinds without a colon in their text ignore `detail` even when it is set; the others append it
  // as it is, so an empty detail leaves the text ending in a colon and a space.
  switch (kind) {
    case Kind::SignatureInvalid:
      return "signature verification failed";
    case Kind::BindingMismatch:
      return "binding mismatch: signed prekey does not match the session's curve25519 key";
    case Kind::NoOneTimePrekey:
      return "peer prekey bundle has no one-time prekeys";
    case Kind::SessionCreation:
      return "olm session creation failed: " + detail;
    case Kind::Encryption:
      return "olm encryption failed: " + detail;
    case Kind::Decryption:
      return "olm decryption failed: " + detail;
    case Kind::MalformedMessage:
      return "malformed olm message: " + detail;
    case Kind::PayloadCodec:
      return "chat payload codec error: " + detail;
    case Kind::UnexpectedMessageType:
      return "unexpected olm message type";
    case Kind::PickleCodec:
      return "device pickle codec error: " + detail;
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return "unknown session error";
}

std::string SessionError::debug() const {
  const char* name = "Unknown";
  switch (kind) {
    case Kind::SignatureInvalid:
      name = "SignatureInvalid";
      break;
    case Kind::BindingMismatch:
      name = "BindingMismatch";
      break;
    case Kind::NoOneTimePrekey:
      name = "NoOneTimePrekey";
      break;
    case Kind::SessionCreation:
      name = "SessionCreation";
      break;
    case Kind::Encryption:
      name = "Encryption";
      break;
    case Kind::Decryption:
      name = "Decryption";
      break;
    case Kind::MalformedMessage:
      name = "MalformedMessage";
      break;
    case Kind::PayloadCodec:
      name = "PayloadCodec";
      break;
    case Kind::UnexpectedMessageType:
      name = "UnexpectedMessageType";
      break;
    case Kind::PickleCodec:
      name = "PickleCodec";
      break;
  }
  // Unlike message(), this shows a detail for whatever kind has one: Decryption with the detail
  // "x" gives Decryption("x"). Quotes inside the detail are not escaped.
  if (detail.empty()) return name;
  return std::string(name) + "(\"" + detail + "\")";
}

}  // namespace qelvo::core
