/*
 * Pins the kind and the exact user-visible text of CliError values. One table pairs each error
 * with its expected kind and message, and a single loop compares them. Some rows convert an error
 * from another layer, others call a named constructor of CliError. A change of wording therefore
 * has to be made in the table as well.
 */
#include "client/error.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

namespace qelvo::client {
namespace {

using Kind = CliError::Kind;

TEST(CliErrorTest, EveryKindDisplaysItsFixedText) {
  // These source errors are kept in variables because the table uses each one twice: once to build
  // the CliError, and once to take the message that must follow the prefix.
  const core::SessionError session{core::SessionError::Kind::Decryption, "BAD_MESSAGE_MAC"};
  const core::IdentityError identity{core::IdentityError::Kind::InvalidMnemonic};
  const proto::ProtoError codec{proto::ProtoError::Kind::Decode, "missing field `v`"};
  const std::error_code io = std::make_error_code(std::errc::permission_denied);
  const auto address = proto::from_bech32("qelvo1qqqq");
  // address.error() is read in the table below, so the parse has to have failed before the table
  // is built.
  ASSERT_FALSE(address);

  struct Case {
    CliError error;
    Kind kind;
    std::string text;
  };
  // The first five rows and the address.error() row rely on implicit conversion to CliError, which
  // must also choose the right kind. The code 5 in the DbError row does not appear in its text. An
  // empty relay message still leaves the colon and space in place. The size 64513 is one byte over
  // the limit, and without a size the text names only the limit.
  const std::vector<Case> cases = {
      {io, Kind::Io, "io error: " + io.message()},
      {DbError{5, "database is locked"}, Kind::Db, "vault database error: database is locked"},
      {session, Kind::Core, "core error: " + session.message()},
      {identity, Kind::Identity, "identity error: " + identity.message()},
      {codec, Kind::Proto, "protocol codec error: " + codec.message()},
      {CliError::relay("connection refused"), Kind::Relay,
       "relay connection error: connection refused"},
      {CliError::kdf("out of memory"), Kind::Kdf, "key derivation failed: out of memory"},
      {CliError::decrypt(), Kind::Decrypt,
       "vault cell could not be decrypted (corrupt or tampered store)"},
      {CliError::bad_passphrase(), Kind::BadPassphrase, "incorrect passphrase"},
      {CliError::passphrase_mismatch(), Kind::PassphraseMismatch, "passphrases did not match"},
      {CliError::no_vault(), Kind::NoVault,
       "no vault found at this path \xE2\x80\x94 run `qelvo init` or `qelvo import` first"},
      {CliError::vault_exists(), Kind::VaultExists,
       "a vault already exists at this path \xE2\x80\x94 refusing to overwrite it"},
      {CliError::corrupt("label is not valid UTF-8"), Kind::Corrupt,
       "corrupt vault data: label is not valid UTF-8"},
      {CliError::relay_rejected("Rate", "slow down"), Kind::RelayRejected,
       "relay returned an error [Rate]: slow down"},
      {CliError::relay_rejected("Rate", ""), Kind::RelayRejected,
       "relay returned an error [Rate]: "},
      {CliError::unexpected_reply("Ack"), Kind::UnexpectedReply,
       "unexpected reply from relay: Ack"},
      {CliError::no_home(), Kind::NoHome,
       "could not determine home directory for default --db path"},
      {CliError::invalid_address("\xE6\x9C\xAA\xE8\xBC\xB8\xE5\x85\xA5\xE5\x8A\xA9\xE8\xA8\x98\xE8"
                                 "\xA9\x9E"),
       Kind::InvalidAddress,
       "invalid address: \xE6\x9C\xAA\xE8\xBC\xB8\xE5\x85\xA5\xE5\x8A\xA9\xE8\xA8\x98\xE8\xA9\x9E"},
      {address.error(), Kind::InvalidAddress, "invalid address: " + address.error().message()},
      {CliError::too_long(64513), Kind::TooLong,
       "message too long: the message is 64513 bytes; the limit is 64512 bytes"},
      {CliError::too_long(std::nullopt), Kind::TooLong,
       "message too long: the message is longer than the limit of 64512 bytes"},
  };
  // Both checks are non-fatal, so one run reports every row that differs.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.message(), c.text);
  }
}

}  // namespace
}  // namespace qelvo::client
