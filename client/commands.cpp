#include "client/commands.h"

#include <chrono>
#include <cstdlib>

#include "base/utf8.h"
#include "client/profiles.h"
#include "core/device.h"
#include "core/identity.h"

namespace qelvo::client {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUpsertContact =
    "INSERT INTO contacts (address, nickname, added_at) VALUES (?1, ?2, ?3)\n"
    "             ON CONFLICT(address) DO UPDATE SET nickname = excluded.nickname";

Result<void> store_new_device(Vault& vault) {
  const core::Device device = core::Device::create();
  auto pickle = device.to_pickle_bytes();
  if (!pickle) return std::unexpected(CliError(pickle.error()));
  return vault.store_device(pickle->bytes());
}

Result<void> upsert_contact(Vault& vault, const proto::Address& address,
                            std::optional<std::string_view> nickname) {
  auto stmt = vault.connection().prepare(kUpsertContact);
  if (!stmt) return std::unexpected(CliError(stmt.error()));
  auto bound = stmt->bind_blob(1, address.bytes);
  if (bound) bound = nickname ? stmt->bind_text(2, *nickname) : stmt->bind_null(2);
  if (bound) bound = stmt->bind_int64(3, now_unix());
  if (!bound) return std::unexpected(CliError(bound.error()));
  if (auto r = stmt->step(); !r) return std::unexpected(CliError(r.error()));
  return {};
}

}  // namespace

Result<InitOutcome> init(const fs::path& path, std::string_view passphrase) {
  // Generated inside the setup, after the vault was found not to exist, so a
  // refused init draws no identity.
  std::optional<InitOutcome> outcome;
  if (auto r = create_parent_dirs(path); !r) return std::unexpected(std::move(r.error()));
  auto vault = Vault::create(path, passphrase, [&](Vault& v) -> Result<void> {
    auto generated = core::Identity::generate(false);
    const proto::Address address = generated.identity.address();
    if (auto r = v.store_identity(address, generated.mnemonic.view(), now_unix()); !r) return r;
    if (auto r = store_new_device(v); !r) return r;
    outcome.emplace(InitOutcome{std::move(generated.mnemonic), address});
    return {};
  });
  if (!vault) return std::unexpected(std::move(vault.error()));
  return std::move(*outcome);
}

Result<proto::Address> import(const fs::path& path, std::string_view passphrase,
                              std::string_view mnemonic) {
  // Checked before the path is touched, so a mistyped phrase leaves no file.
  auto identity = core::Identity::from_mnemonic(mnemonic);
  if (!identity) return std::unexpected(CliError(identity.error()));
  const proto::Address address = identity->address();
  if (auto r = create_parent_dirs(path); !r) return std::unexpected(std::move(r.error()));
  auto vault = Vault::create(path, passphrase, [&](Vault& v) -> Result<void> {
    if (auto r = v.store_identity(address, mnemonic, now_unix()); !r) return r;
    return store_new_device(v);
  });
  if (!vault) return std::unexpected(std::move(vault.error()));
  return address;
}

Result<proto::Address> whoami(const fs::path& path, std::string_view passphrase) {
  auto vault = Vault::open(path, passphrase);
  if (!vault) return std::unexpected(std::move(vault.error()));
  return vault->load_address();
}

Result<void> set_label(const fs::path& path, std::string_view passphrase, std::string_view label) {
  auto vault = Vault::open(path, passphrase);
  if (!vault) return std::unexpected(std::move(vault.error()));
  return vault->meta_set(
      "label", std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
}

std::vector<std::string> default_relay_urls() {
  // The environment names the relay a new vault starts with, so a machine (or
  // a test) can point new identities at its own relay without a rebuild.
  if (const char* env = std::getenv("QELVO_RELAY"); env != nullptr) {
    auto urls = non_empty_lines(env);
    if (!urls.empty()) return urls;
  }
  return {QELVO_DEFAULT_RELAY};
}

Result<std::vector<std::string>> ensure_default_relays(const fs::path& path,
                                                       std::string_view passphrase) {
  auto vault = Vault::open(path, passphrase);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto urls = vault->get_relay_urls();
  if (!urls) return std::unexpected(std::move(urls.error()));
  if (!urls->empty()) return std::move(*urls);
  auto defaults = default_relay_urls();
  if (auto r = vault->set_relay_urls(defaults); !r) return std::unexpected(std::move(r.error()));
  return defaults;
}

Result<std::vector<HistoryLine>> history(const fs::path& path, std::string_view passphrase,
                                         const proto::Address& peer) {
  auto vault = Vault::open(path, passphrase);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto messages = vault->messages_for(peer);
  if (!messages) return std::unexpected(std::move(messages.error()));
  std::vector<HistoryLine> out;
  out.reserve(messages->size());
  for (auto& m : *messages) {
    out.push_back(
        HistoryLine{std::move(m.body), m.direction == Direction::Outgoing, m.id, m.status});
  }
  return out;
}

Result<bool> vault_is_initialized(const fs::path& path) {
  return Vault::is_initialized(path);
}

std::int64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::int64_t>(seconds) : 0;
}

Result<proto::Address> contacts_add(const fs::path& path, std::string_view passphrase,
                                    std::string_view address_text,
                                    std::optional<std::string_view> nickname) {
  auto address = parse_address(address_text);
  if (!address) return std::unexpected(std::move(address.error()));
  auto vault = Vault::open(path, passphrase);
  if (!vault) return std::unexpected(std::move(vault.error()));
  if (auto r = upsert_contact(*vault, *address, nickname); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return *address;
}

Result<void> contacts_rename(const fs::path& path, std::string_view passphrase,
                             const proto::Address& address,
                             std::optional<std::string_view> nickname) {
  std::optional<std::string_view> trimmed;
  if (nickname) {
    const std::string_view t = base::trim_unicode_space(*nickname);
    if (!t.empty()) trimmed = t;
  }
  auto vault = Vault::open(path, passphrase);
  if (!vault) return std::unexpected(std::move(vault.error()));
  return upsert_contact(*vault, address, trimmed);
}

Result<std::vector<Contact>> contacts_list(const fs::path& path, std::string_view passphrase) {
  auto vault = Vault::open(path, passphrase);
  if (!vault) return std::unexpected(std::move(vault.error()));
  return vault->list_contacts();
}

Result<std::vector<std::string>> relay_urls_get(const fs::path& path, std::string_view passphrase) {
  auto vault = Vault::open(path, passphrase);
  if (!vault) return std::unexpected(std::move(vault.error()));
  return vault->get_relay_urls();
}

Result<void> relay_urls_set(const fs::path& path, std::string_view passphrase,
                            std::span<const std::string> urls) {
  auto vault = Vault::open(path, passphrase);
  if (!vault) return std::unexpected(std::move(vault.error()));
  return vault->set_relay_urls(urls);
}

Result<std::optional<std::string>> relay_get(const fs::path& path, std::string_view passphrase) {
  auto vault = Vault::open(path, passphrase);
  if (!vault) return std::unexpected(std::move(vault.error()));
  return vault->get_relay_url();
}

Result<void> relay_set(const fs::path& path, std::string_view passphrase, std::string_view url) {
  auto vault = Vault::open(path, passphrase);
  if (!vault) return std::unexpected(std::move(vault.error()));
  return vault->set_relay_url(url);
}

Result<proto::Address> parse_address(std::string_view text) {
  auto address = proto::from_bech32(base::trim_unicode_space(text));
  if (!address) return std::unexpected(CliError::invalid_address(address.error().message()));
  return *address;
}

std::string short_address(std::string_view address_text) {
  if (address_text.size() <= 16) return std::string(address_text);
  std::string out(address_text.substr(0, 10));
  out += "\u2026";
  out += address_text.substr(address_text.size() - 5);
  return out;
}

std::string display_name(const proto::Address& address, std::optional<std::string_view> nickname) {
  if (nickname && !base::trim_unicode_space(*nickname).empty()) return std::string(*nickname);
  return short_address(proto::to_bech32(address));
}

}  // namespace qelvo::client
