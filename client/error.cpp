/*
 * Builds the errors whose payload takes some assembly and renders a CliError as text. The kind
 * selects the wording and the payload supplies the detail, so the two must agree: message() reads
 * the alternative that the constructor or factory for that kind stored.
 */
#include "client/error.h"

#include "client/limits.h"

namespace qelvo::client {

CliError CliError::relay_rejected(std::string code, std::string message) {
  // The empty text leaves the payload as monostate. Rejected must replace it before the error is
  // returned, because message() reads it with std::get, which throws on another alternative.
  CliError e(Kind::RelayRejected, {});
  e.payload_ = Rejected{std::move(code), std::move(message)};
  return e;
}

CliError CliError::too_long(std::optional<std::size_t> bytes) {
  // The limit is 63 * 1024, so a measured 70000 bytes gives "the message is 70000 bytes; the limit
  // is 64512 bytes".
  const std::string limit = std::to_string(kMaxMessageBytes) + " bytes";
  if (!bytes) return {Kind::TooLong, "the message is longer than the limit of " + limit};
  return {Kind::TooLong,
          "the message is " + std::to_string(*bytes) + " bytes; the limit is " + limit};
}

std::string CliError::message() const {
  // The constructor does not store an empty text, so a missing string is normal here and leaves
  // just the prefix.
  const auto text = [this]() -> std::string {
    const auto* s = std::get_if<std::string>(&payload_);
    return s != nullptr ? *s : std::string();
  };
  // With no default case, compilers can warn when a new Kind lacks its wording.
  switch (kind_) {
    case Kind::Io:
      return "io error: " + std::get<std::error_code>(payload_).message();
    case Kind::Db:
      return "vault database error: " + std::get<DbError>(payload_).message;
    case Kind::Core:
      return "core error: " + std::get<core::SessionError>(payload_).message();
    case Kind::Identity:
      return "identity error: " + std::get<core::IdentityError>(payload_).message();
    case Kind::Proto:
      return "protocol codec error: " + std::get<proto::ProtoError>(payload_).message();
    case Kind::Relay:
      return "relay connection error: " + text();
    case Kind::Kdf:
      return "key derivation failed: " + text();
    case Kind::Decrypt:
      return "vault cell could not be decrypted (corrupt or tampered store)";
    case Kind::BadPassphrase:
      return "incorrect passphrase";
    case Kind::PassphraseMismatch:
      return "passphrases did not match";
    case Kind::NoVault:
      return "no vault found at this path \u2014 run `qelvo init` or `qelvo import` first";
    case Kind::VaultExists:
      return "a vault already exists at this path \u2014 refusing to overwrite it";
    case Kind::Corrupt:
      return "corrupt vault data: " + text();
    case Kind::RelayRejected: {
      const auto& r = std::get<Rejected>(payload_);
      return "relay returned an error [" + r.code + "]: " + r.message;
    }
    case Kind::UnexpectedReply:
      return "unexpected reply from relay: " + text();
    case Kind::NoHome:
      return "could not determine home directory for default --db path";
    case Kind::InvalidAddress:
      return "invalid address: " + text();
    case Kind::TooLong:
      return "message too long: " + text();
  }
  return {};
}

}  // namespace qelvo::client
