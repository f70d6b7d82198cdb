/*
 * Runs the vault commands against real vault files in a temporary directory and checks their
 * results, their error kinds and what they leave on disk. The commands take a path and, with few
 * exceptions, a passphrase, so state passes from one call to the next only through the file. Tests
 * therefore start with init or import, change something, then read it back through another command
 * or by opening the vault directly. Several cases also check that a refused call leaves no file
 * behind.
 */
#include "client/commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/identity.h"
#include "tests/client/temp_dir.h"

namespace qelvo::client {
namespace {

namespace fs = std::filesystem;
using Kind = CliError::Kind;
using testing::TempDir;

// Counts runs of non-space characters, so repeated or outer spaces add nothing: "a  b" gives 2.
// Only ' ' separates; a tab or newline would count as part of a word.
std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (char c : text) {
    if (c == ' ') {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return words;
}

// Discards the value and keeps the error, so commands with different result types fit the one
// signature that Step::run has in ContactsAddAndRename.
template <class T>
Result<void> drop(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Reads the device's public key from the vault itself. The path must already hold a vault that
// opens with this passphrase.
proto::Key32 device_key(const fs::path& path, std::string_view pass) {
  auto vault = Vault::open(path, pass);
  EXPECT_TRUE(vault);
  auto device = vault->load_device();
  EXPECT_TRUE(device) << device.error().message();
  return device->curve25519_key();
}

TEST(CommandsTest, InitCreatesAnIdentityOnceOnly) {
  TempDir dir;
  const auto path = dir / "v.db";
  auto out = init(path, "pw");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(word_count(out->mnemonic.view()), 12u);
  // Rebuilding the identity from the phrase must lead to the same address, or the phrase shown to
  // the user could not restore the account.
  EXPECT_EQ(core::Identity::from_mnemonic(out->mnemonic.view())->address(), out->address);
  EXPECT_EQ(*whoami(path, "pw"), out->address);
  device_key(path, "pw");

  auto again = init(path, "pw");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::VaultExists);
  // The refused second init must leave the first identity in place.
  EXPECT_EQ(*whoami(path, "pw"), out->address);
  EXPECT_TRUE(*vault_is_initialized(path));
  // An absent file is a plain "no", not an error: the result is dereferenced here.
  EXPECT_FALSE(*vault_is_initialized(dir / "absent.db"));
}

TEST(CommandsTest, ImportKeepsTheAddressAndStartsAFreshDevice) {
  TempDir dir;
  auto generated = core::Identity::generate(false);
  const std::string phrase(generated.mnemonic.view());

  // Three words are no valid phrase, and the refusal has to come before the vault file is created.
  auto bad = import(dir / "bad.db", "pw", "abandon abandon abandon");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::Identity);
  EXPECT_FALSE(fs::exists(dir / "bad.db"));

  auto a = import(dir / "a.db", "pw", phrase);
  auto b = import(dir / "b.db", "other", phrase);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, generated.identity.address());
  EXPECT_EQ(*b, *a);
  // The phrase fixes the address but not the device key, so two imports of one phrase are two
  // devices of one identity.
  EXPECT_NE(device_key(dir / "a.db", "pw"), device_key(dir / "b.db", "other"));
  EXPECT_EQ(import(dir / "a.db", "pw", phrase).error().kind(), Kind::VaultExists);
}

// Every command that takes a passphrase refuses a wrong one and a file
// without a vault in the same words.
TEST(CommandsTest, EveryVaultCommandChecksThePassphrase) {
  TempDir dir;
  const auto path = dir / "v.db";
  ASSERT_TRUE(init(path, "right"));
  // The address has to be well formed: contacts_add checks it before opening the vault, and a bad
  // one would end in InvalidAddress without reaching the passphrase check.
  const std::string peer_text = proto::to_bech32(proto::Address{});
  const std::vector<std::string> urls = {"wss://r.example"};
  using Call = std::function<std::optional<CliError>(const fs::path&, std::string_view)>;
  // Reduces results of different types to their error; nullopt means the command succeeded.
  auto err = [](const auto& r) -> std::optional<CliError> {
    if (r) return std::nullopt;
    return r.error();
  };
  const std::vector<std::pair<const char*, Call>> calls = {
      {"whoami", [&](auto& p, auto pw) { return err(whoami(p, pw)); }},
      {"set_label", [&](auto& p, auto pw) { return err(set_label(p, pw, "x")); }},
      {"ensure_default_relays",
       [&](auto& p, auto pw) { return err(ensure_default_relays(p, pw)); }},
      {"history", [&](auto& p, auto pw) { return err(history(p, pw, proto::Address{})); }},
      {"contacts_add", [&](auto& p, auto pw) { return err(contacts_add(p, pw, peer_text, {})); }},
      {"contacts_rename",
       [&](auto& p, auto pw) { return err(contacts_rename(p, pw, proto::Address{}, "n")); }},
      {"contacts_list", [&](auto& p, auto pw) { return err(contacts_list(p, pw)); }},
      {"relay_urls_get", [&](auto& p, auto pw) { return err(relay_urls_get(p, pw)); }},
      {"relay_urls_set", [&](auto& p, auto pw) { return err(relay_urls_set(p, pw, urls)); }},
  };
  // The last call, with the right passphrase, shows that the arguments are acceptable, so the two
  // errors before it come from the vault and not from them.
  for (const auto& [name, call] : calls) {
    auto wrong = call(path, "wrong");
    ASSERT_TRUE(wrong) << name;
    EXPECT_EQ(wrong->kind(), Kind::BadPassphrase) << name;
    auto missing = call(dir / "missing.db", "right");
    ASSERT_TRUE(missing) << name;
    EXPECT_EQ(missing->kind(), Kind::NoVault) << name;
    EXPECT_FALSE(call(path, "right")) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "missing.db")) << "a command that needs a vault created a file";
}

TEST(CommandsTest, LabelIsReadableWithoutThePassphrase) {
  TempDir dir;
  const auto path = dir / "v.db";
  auto out = init(path, "pw");
  ASSERT_TRUE(out);
  ASSERT_TRUE(set_label(path, "pw", "  Home \xE5\xAE\xB6 "));
  // Needs only the path. The outer spaces of the label come back untouched.
  auto peek = Vault::peek(path);
  ASSERT_TRUE(peek);
  EXPECT_EQ(peek->label, "  Home \xE5\xAE\xB6 ");
  EXPECT_EQ(peek->address, out->address);
}

TEST(CommandsTest, DefaultRelaysOnlyFillAnEmptyList) {
  TempDir dir;
  const auto path = dir / "v.db";
  ASSERT_TRUE(init(path, "pw"));
  ASSERT_EQ(default_relay_urls().size(), 1u);
  EXPECT_EQ(*ensure_default_relays(path, "pw"), default_relay_urls());
  EXPECT_EQ(*relay_urls_get(path, "pw"), default_relay_urls());
  // The list is no longer empty, so a second call returns it without adding the defaults again.
  EXPECT_EQ(*ensure_default_relays(path, "pw"), default_relay_urls());

  const std::vector<std::string> mine = {"wss://mine.example"};
  ASSERT_TRUE(relay_urls_set(path, "pw", mine));
  EXPECT_EQ(*ensure_default_relays(path, "pw"), mine);

  // Blank entries do not count as relays: the list reads back empty, and the defaults fill it once
  // more.
  const std::vector<std::string> blanks = {" ", ""};
  ASSERT_TRUE(relay_urls_set(path, "pw", blanks));
  EXPECT_TRUE(relay_urls_get(path, "pw")->empty());
  EXPECT_EQ(*ensure_default_relays(path, "pw"), default_relay_urls());
}

TEST(CommandsTest, HistoryMapsDirectionAndKeepsOrder) {
  TempDir dir;
  const auto path = dir / "v.db";
  ASSERT_TRUE(init(path, "pw"));
  proto::Address peer;
  peer.bytes.fill(4);
  // A peer without messages gives an empty history, not an error.
  EXPECT_TRUE(history(path, "pw", peer)->empty());
  {
    // The block closes this vault before history opens the same file.
    auto vault = Vault::open(path, "pw");
    const std::vector<std::uint8_t> out = {'o'}, in = {'i'};
    // The message recorded first carries the later time, 9 against 1, so the checks below tell
    // recording order from sorting by time.
    ASSERT_TRUE(vault->record_message(peer, Direction::Outgoing, out, 9, std::nullopt,
                                      MessageStatus::Sent));
    ASSERT_TRUE(vault->record_message(peer, Direction::Incoming, in, 1, std::nullopt,
                                      MessageStatus::Received));
  }
  auto lines = history(path, "pw", peer);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].body, std::vector<std::uint8_t>{'o'});
  EXPECT_TRUE((*lines)[0].outgoing);
  EXPECT_FALSE((*lines)[1].outgoing);
  // The stored times come along, for the faces that show them.
  EXPECT_EQ((*lines)[0].sent_at, 9);
  EXPECT_EQ((*lines)[1].sent_at, 1);
}

TEST(CommandsTest, ContactsAddAndRename) {
  TempDir dir;
  const auto path = dir / "v.db";
  ASSERT_TRUE(init(path, "pw"));
  auto peer = core::Identity::generate(false).identity.address();
  const std::string text = proto::to_bech32(peer);

  auto bad = contacts_add(dir / "untouched.db", "pw", "qelvo1nonsense", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::InvalidAddress);
  EXPECT_FALSE(fs::exists(dir / "untouched.db")) << "the vault must not be opened";

  // Space around the address is ignored, while the nickname keeps its own.
  ASSERT_EQ(*contacts_add(path, "pw", "  " + text + "\n", " Bob "), peer);
  const auto first = *contacts_list(path, "pw");
  EXPECT_EQ(first[0].nickname, " Bob ");  // stored as typed
  const std::int64_t added = first[0].added_at;

  struct Step {
    std::function<Result<void>()> run;
    std::optional<std::string> nickname;
  };
  // The steps run in order on the same contact. Adding it again replaces the nickname, and adding
  // without one clears " Bob ". Renaming, unlike adding, trims: "  Bobby\t" becomes "Bobby", and
  // only spaces clear the name.
  const std::vector<Step> steps = {
      {[&] { return drop(contacts_add(path, "pw", text, {})); }, std::nullopt},
      {[&] { return drop(contacts_add(path, "pw", text, "Robert")); }, "Robert"},
      {[&] { return contacts_rename(path, "pw", peer, "  Bobby\t"); }, "Bobby"},
      {[&] { return contacts_rename(path, "pw", peer, "   "); }, std::nullopt},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(step.run());
    auto contacts = contacts_list(path, "pw");
    ASSERT_TRUE(contacts);
    ASSERT_EQ(contacts->size(), 1u);
    EXPECT_EQ((*contacts)[0].nickname, step.nickname);
    // An unchanged time shows that the existing contact was updated, not removed and added anew.
    EXPECT_EQ((*contacts)[0].added_at, added);
  }

  // Renaming an address that is not in the list adds it as a contact.
  proto::Address stranger;
  stranger.bytes.fill(9);
  ASSERT_TRUE(contacts_rename(path, "pw", stranger, "New"));
  EXPECT_EQ(contacts_list(path, "pw")->size(), 2u);
}

}  // namespace
}  // namespace qelvo::client
