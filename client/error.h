// CliError: the one error type of the client library and every face above it.
// Lower layers keep their own small error types; each converts implicitly so
// an operation can propagate whatever it meets with a plain return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "base/db.h"
#include "core/identity.h"
#include "core/session_error.h"
#include "proto/address.h"
#include "proto/codec.h"

namespace qelvo::client {

using db::DbError;

class CliError {
 public:
  enum class Kind {
    Io,
    Db,
    Core,
    Identity,
    Proto,
    Relay,
    Kdf,
    Decrypt,
    BadPassphrase,
    PassphraseMismatch,
    NoVault,
    VaultExists,
    Corrupt,
    RelayRejected,
    UnexpectedReply,
    NoHome,
    InvalidAddress,
    // A message longer than any relay takes; refused before anything is
    // spent on it or kept.
    TooLong,
  };

  CliError(std::error_code e) : kind_(Kind::Io), payload_(e) {}                            // NOLINT
  CliError(DbError e) : kind_(Kind::Db), payload_(std::move(e)) {}                         // NOLINT
  CliError(core::SessionError e) : kind_(Kind::Core), payload_(std::move(e)) {}            // NOLINT
  CliError(core::IdentityError e) : kind_(Kind::Identity), payload_(std::move(e)) {}       // NOLINT
  CliError(proto::ProtoError e) : kind_(Kind::Proto), payload_(std::move(e)) {}            // NOLINT
  CliError(const proto::AddressError& e) : CliError(Kind::InvalidAddress, e.message()) {}  // NOLINT

  static CliError relay(std::string text) { return {Kind::Relay, std::move(text)}; }
  static CliError kdf(std::string text) { return {Kind::Kdf, std::move(text)}; }
  static CliError decrypt() { return {Kind::Decrypt, {}}; }
  static CliError bad_passphrase() { return {Kind::BadPassphrase, {}}; }
  static CliError passphrase_mismatch() { return {Kind::PassphraseMismatch, {}}; }
  static CliError no_vault() { return {Kind::NoVault, {}}; }
  static CliError vault_exists() { return {Kind::VaultExists, {}}; }
  static CliError corrupt(std::string text) { return {Kind::Corrupt, std::move(text)}; }
  static CliError relay_rejected(std::string code, std::string message);
  static CliError unexpected_reply(std::string text) {
    return {Kind::UnexpectedReply, std::move(text)};
  }
  static CliError no_home() { return {Kind::NoHome, {}}; }
  static CliError invalid_address(std::string text) {
    return {Kind::InvalidAddress, std::move(text)};
  }
  // `bytes` when the whole text was measured.
  static CliError too_long(std::optional<std::size_t> bytes);

  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  struct Rejected {
    std::string code;
    std::string message;
  };
  using Payload = std::variant<std::monostate, std::string, Rejected, std::error_code, DbError,
                               core::SessionError, core::IdentityError, proto::ProtoError>;

  CliError(Kind kind, std::string text) : kind_(kind) {
    if (!text.empty()) payload_ = std::move(text);
  }

  Kind kind_;
  Payload payload_;
};

template <class T>
using Result = std::expected<T, CliError>;

}  // namespace qelvo::client
