/*
 * Carries out single operations on a vault, most of them offered in two forms: one takes an
 * Unlocked vault, the other a path and passphrase. Both forms get a vault handle and pass it to
 * on_vault, which runs the operation's shared body from the anonymous namespace, so the two can't
 * drift apart. Changes that need the write lock also go through write_in, which commits only after
 * the change has succeeded. Failures travel back as the error half of a Result, and nothing is
 * kept between calls, so each call sees what the vault holds at that moment.
 */
#include "client/commands.h"

#include <cstdlib>

#include "base/clock.h"
#include "base/utf8.h"
#include "client/profiles.h"

namespace qelvo::client {
namespace {

namespace fs = std::filesystem;
using base::now_unix;

// Runs `run` on the vault when it opened. The passphrase forms are the
// subcommands' one-shot ones; the Unlocked forms derive nothing.
template <class F>
auto on_vault(Result<Vault> vault, F&& run) -> decltype(run(std::declval<Vault&>())) {
  // A failed open ends here with its own error, so the callable can rely on a usable vault. The
  // handle is this function's own parameter and goes away with the call, so results must own their
  // data and not point into the vault.
  if (!vault) return std::unexpected(std::move(vault.error()));
  return run(*vault);
}

Result<proto::Address> whoami_in(Vault& vault) {
  return vault.load_address();
}

// The label is stored byte for byte, with no trimming and no terminating zero. The span only views
// the caller's text, which has to stay alive until meta_set returns.
Result<void> set_label_in(Vault& vault, std::string_view label) {
  return vault.meta_set(
      "label", std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
}

Result<std::vector<std::string>> ensure_default_relays_in(Vault& vault) {
  auto urls = vault.get_relay_urls();
  if (!urls) return std::unexpected(std::move(urls.error()));
  // A list that already has entries wins over the defaults. Once the defaults have been stored, a
  // later change of QELVO_RELAY therefore no longer affects this vault.
  if (!urls->empty()) return std::move(*urls);
  auto defaults = default_relay_urls();
  // If storing fails the whole call fails, so a caller never gets defaults that the vault did not
  // accept.
  if (auto r = vault.set_relay_urls(defaults); !r) return std::unexpected(std::move(r.error()));
  return defaults;
}

Result<std::vector<HistoryLine>> history_in(Vault& vault, const proto::Address& peer) {
  auto messages = vault.messages_for(peer);
  if (!messages) return std::unexpected(std::move(messages.error()));
  std::vector<HistoryLine> out;
  out.reserve(messages->size());
  for (auto& m : *messages) {
    // The body is moved out rather than copied, which is fine because the message list is dropped
    // on return. Lines keep the order messages_for gave them.
    out.push_back(HistoryLine{std::move(m.body), m.direction == Direction::Outgoing, m.id, m.status,
                              m.sent_at});
  }
  return out;
}

// The address is checked before the vault is opened, so a mistyped one
// costs no key derivation.
template <class Open>
Result<proto::Address> contacts_add_in(Open&& open, std::string_view address_text,
                                       std::optional<std::string_view> nickname) {
  auto address = proto::parse_address(address_text);
  // The parser's error is of another type and is wrapped, so callers handle one kind of error
  // whether the address or the vault failed.
  if (!address) return std::unexpected(CliError(address.error()));
  return on_vault(open(), [&](Vault& v) -> Result<proto::Address> {
    if (auto r = v.upsert_contact(*address, nickname, now_unix()); !r) {
      return std::unexpected(std::move(r.error()));
    }
    // Adding a stranger by hand answers their request.
    if (auto r = v.remove_request(*address); !r) return std::unexpected(std::move(r.error()));
    // Hands back the parsed form, so a caller that had only text can go on with the address
    // itself.
    return *address;
  });
}

// The friend list's writes touch tables a vault gains when it is next
// written: the write lock brings them, and makes each change one step.
template <class F>
Result<void> write_in(Vault& vault, F&& change) {
  auto lock = vault.lock_for_writing();
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Returning here skips the commit and releases the lock, so a change made of several writes must
  // report its first failure instead of carrying on.
  if (auto r = change(); !r) return r;
  return lock->commit();
}

// Shared by bell_get and bell_set. Changing the text would orphan stored settings, and the bell
// would read as off.
constexpr std::string_view kBellSetting = "bell";

Result<void> contacts_rename_in(Vault& vault, const proto::Address& address,
                                std::optional<std::string_view> nickname) {
  // Stays empty both when no nickname was given and when it was only whitespace: "  Ann " becomes
  // "Ann", while "   " becomes no nickname. The view points into the caller's text, so nothing is
  // copied before the upsert.
  std::optional<std::string_view> trimmed;
  if (nickname) {
    const std::string_view t = base::trim_unicode_space(*nickname);
    if (!t.empty()) trimmed = t;
  }
  return vault.upsert_contact(address, trimmed, now_unix());
}

Result<std::vector<Contact>> contacts_list_in(Vault& vault) {
  return vault.list_contacts();
}

Result<std::vector<std::string>> relay_urls_get_in(Vault& vault) {
  return vault.get_relay_urls();
}

Result<void> relay_urls_set_in(Vault& vault, std::span<const std::string> urls) {
  return vault.set_relay_urls(urls);
}

}  // namespace

Result<proto::Address> whoami(const Unlocked& unlocked) {
  return on_vault(unlocked.open(), [&](Vault& v) { return whoami_in(v); });
}

Result<proto::Address> whoami(const fs::path& path, std::string_view passphrase) {
  return on_vault(Vault::open(path, passphrase), [&](Vault& v) { return whoami_in(v); });
}

Result<void> set_label(const Unlocked& unlocked, std::string_view label) {
  return on_vault(unlocked.open(), [&](Vault& v) { return set_label_in(v, label); });
}

Result<void> set_label(const fs::path& path, std::string_view passphrase, std::string_view label) {
  return on_vault(Vault::open(path, passphrase), [&](Vault& v) { return set_label_in(v, label); });
}

std::vector<std::string> default_relay_urls() {
  // The environment names the relay a new vault starts with, so a machine (or
  // a test) can point new identities at its own relay without a rebuild.
  if (const char* env = std::getenv("QELVO_RELAY"); env != nullptr) {
    // A variable that is set but holds only empty lines yields no URLs and falls through to the
    // built-in relay.
    auto urls = non_empty_lines(env);
    if (!urls.empty()) return urls;
  }
  // The result is thus never an empty list, which ensure_default_relays relies on when it fills an
  // empty one.
  return {QELVO_DEFAULT_RELAY};
}

Result<std::vector<std::string>> ensure_default_relays(const Unlocked& unlocked) {
  return on_vault(unlocked.open(), [&](Vault& v) { return ensure_default_relays_in(v); });
}

Result<std::vector<std::string>> ensure_default_relays(const fs::path& path,
                                                       std::string_view passphrase) {
  return on_vault(Vault::open(path, passphrase),
                  [&](Vault& v) { return ensure_default_relays_in(v); });
}

Result<std::vector<HistoryLine>> history(const Unlocked& unlocked, const proto::Address& peer) {
  return on_vault(unlocked.open(), [&](Vault& v) { return history_in(v, peer); });
}

Result<std::vector<HistoryLine>> history(const fs::path& path, std::string_view passphrase,
                                         const proto::Address& peer) {
  return on_vault(Vault::open(path, passphrase), [&](Vault& v) { return history_in(v, peer); });
}

Result<bool> vault_is_initialized(const fs::path& path) {
  return Vault::is_initialized(path);
}

Result<proto::Address> contacts_add(const Unlocked& unlocked, std::string_view address_text,
                                    std::optional<std::string_view> nickname) {
  // The open is passed as a callable, not as an opened vault, so that contacts_add_in can reject a
  // bad address first.
  return contacts_add_in([&] { return unlocked.open(); }, address_text, nickname);
}

Result<proto::Address> contacts_add(const fs::path& path, std::string_view passphrase,
                                    std::string_view address_text,
                                    std::optional<std::string_view> nickname) {
  return contacts_add_in([&] { return Vault::open(path, passphrase); }, address_text, nickname);
}

Result<void> contacts_rename(const Unlocked& unlocked, const proto::Address& address,
                             std::optional<std::string_view> nickname) {
  return on_vault(unlocked.open(),
                  [&](Vault& v) { return contacts_rename_in(v, address, nickname); });
}

Result<void> contacts_rename(const fs::path& path, std::string_view passphrase,
                             const proto::Address& address,
                             std::optional<std::string_view> nickname) {
  return on_vault(Vault::open(path, passphrase),
                  [&](Vault& v) { return contacts_rename_in(v, address, nickname); });
}

Result<std::vector<Contact>> contacts_list(const Unlocked& unlocked) {
  return on_vault(unlocked.open(), [&](Vault& v) { return contacts_list_in(v); });
}

Result<std::vector<Contact>> contacts_list(const fs::path& path, std::string_view passphrase) {
  return on_vault(Vault::open(path, passphrase), [&](Vault& v) { return contacts_list_in(v); });
}

Result<std::vector<PeerSummary>> peer_summaries(const Unlocked& unlocked) {
  return on_vault(unlocked.open(), [](Vault& v) { return v.peer_summaries(); });
}

Result<std::vector<proto::Address>> requests_list(const Unlocked& unlocked) {
  return on_vault(unlocked.open(), [](Vault& v) { return v.list_requests(); });
}

Result<void> request_accept(const Unlocked& unlocked, const proto::Address& address,
                            std::optional<std::string_view> nickname) {
  return on_vault(unlocked.open(), [&](Vault& v) {
    // Both writes share one lock and one commit. If storing the contact fails, the request is not
    // touched and can be accepted again.
    return write_in(v, [&]() -> Result<void> {
      if (auto r = contacts_rename_in(v, address, nickname); !r) return r;
      return v.remove_request(address);
    });
  });
}

Result<void> contacts_remove(const Unlocked& unlocked, const proto::Address& address) {
  return on_vault(unlocked.open(),
                  [&](Vault& v) { return write_in(v, [&] { return v.remove_contact(address); }); });
}

Result<void> mark_unread(const Unlocked& unlocked, std::span<const std::int64_t> message_ids) {
  return on_vault(unlocked.open(),
                  [&](Vault& v) { return write_in(v, [&] { return v.add_unread(message_ids); }); });
}

// Clears by peer, whereas mark_unread adds by message id.
Result<void> mark_read(const Unlocked& unlocked, const proto::Address& peer) {
  return on_vault(unlocked.open(),
                  [&](Vault& v) { return write_in(v, [&] { return v.clear_unread(peer); }); });
}

Result<bool> bell_get(const Unlocked& unlocked) {
  return on_vault(unlocked.open(), [](Vault& v) -> Result<bool> {
    auto value = v.meta_get(kBellSetting);
    if (!value) return std::unexpected(std::move(value.error()));
    // Only a single byte of 1 counts as on. A missing value, {0} or {1, 0} all read as off; a
    // failed read is an error, not off.
    return value->has_value() && **value == std::vector<std::uint8_t>{1};
  });
}

Result<void> bell_set(const Unlocked& unlocked, bool on) {
  // Off is written as 0 rather than by removing the entry. The array outlives its use because
  // on_vault runs the callable before returning.
  const std::uint8_t value[1] = {static_cast<std::uint8_t>(on ? 1 : 0)};
  return on_vault(unlocked.open(), [&](Vault& v) { return v.meta_set(kBellSetting, value); });
}

Result<std::vector<std::string>> relay_urls_get(const Unlocked& unlocked) {
  return on_vault(unlocked.open(), [&](Vault& v) { return relay_urls_get_in(v); });
}

Result<std::vector<std::string>> relay_urls_get(const fs::path& path, std::string_view passphrase) {
  return on_vault(Vault::open(path, passphrase), [&](Vault& v) { return relay_urls_get_in(v); });
}

// The URLs are passed on unchecked. Storing an empty list means the next ensure_default_relays
// puts the defaults back.
Result<void> relay_urls_set(const Unlocked& unlocked, std::span<const std::string> urls) {
  return on_vault(unlocked.open(), [&](Vault& v) { return relay_urls_set_in(v, urls); });
}

Result<void> relay_urls_set(const fs::path& path, std::string_view passphrase,
                            std::span<const std::string> urls) {
  return on_vault(Vault::open(path, passphrase),
                  [&](Vault& v) { return relay_urls_set_in(v, urls); });
}

}  // namespace qelvo::client
