#include "client/commands.h"

#include <cstdlib>

#include "base/clock.h"
#include "base/utf8.h"
#include "client/profiles.h"

namespace qelvo::client {
namespace {

namespace fs = std::filesystem;
using base::now_unix;

}  // namespace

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

Result<proto::Address> contacts_add(const fs::path& path, std::string_view passphrase,
                                    std::string_view address_text,
                                    std::optional<std::string_view> nickname) {
  auto address = proto::parse_address(address_text);
  if (!address) return std::unexpected(CliError(address.error()));
  auto vault = Vault::open(path, passphrase);
  if (!vault) return std::unexpected(std::move(vault.error()));
  if (auto r = vault->upsert_contact(*address, nickname, now_unix()); !r) {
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
  return vault->upsert_contact(address, trimmed, now_unix());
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

}  // namespace qelvo::client
