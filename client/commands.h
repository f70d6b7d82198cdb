// The local operations every face calls: identity setup, labels, relay and
// contact lists, history. Each takes the vault path and passphrase (the
// subcommands' one-shot form) or an Unlocked vault (the interactive faces,
// which derive the key once), opens its own vault handle, does one thing and
// releases it; none prints and none touches the network.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "client/error.h"
#include "client/vault.h"
#include "proto/address.h"

namespace qelvo::client {

struct InitOutcome {
  base::Secret mnemonic;  // shown to the user once, then wiped
  proto::Address address;
};

struct HistoryLine {
  std::vector<std::uint8_t> body;  // UTF-8 as stored; the display side decodes leniently
  bool outgoing = false;
  std::int64_t message_id = 0;
  // For our own lines: sent, still queued (retrying) or failed.
  MessageStatus status = MessageStatus::Sent;
  std::int64_t sent_at = 0;  // Unix seconds, as stored
};

// A new identity with a 12-word mnemonic and a fresh device in a new vault.
Result<InitOutcome> init(const std::filesystem::path& path, std::string_view passphrase);
// The identity of `mnemonic` (stored exactly as given) with a fresh device.
Result<proto::Address> import(const std::filesystem::path& path, std::string_view passphrase,
                              std::string_view mnemonic);
Result<proto::Address> whoami(const std::filesystem::path& path, std::string_view passphrase);
Result<proto::Address> whoami(const Unlocked& unlocked);
Result<void> set_label(const std::filesystem::path& path, std::string_view passphrase,
                       std::string_view label);
Result<void> set_label(const Unlocked& unlocked, std::string_view label);
// The stored relay list, or the default one stored first when the list is
// empty. The default is QELVO_RELAY's (one URL per line) when it is set and
// not blank, otherwise the one built in.
Result<std::vector<std::string>> ensure_default_relays(const std::filesystem::path& path,
                                                       std::string_view passphrase);
Result<std::vector<std::string>> ensure_default_relays(const Unlocked& unlocked);
std::vector<std::string> default_relay_urls();
Result<std::vector<HistoryLine>> history(const std::filesystem::path& path,
                                         std::string_view passphrase, const proto::Address& peer);
Result<std::vector<HistoryLine>> history(const Unlocked& unlocked, const proto::Address& peer);
// False for a missing path or a database without a vault; never creates a file.
Result<bool> vault_is_initialized(const std::filesystem::path& path);

// Upserts the contact; the nickname is stored as given, and an absent one clears it.
Result<proto::Address> contacts_add(const std::filesystem::path& path, std::string_view passphrase,
                                    std::string_view address_text,
                                    std::optional<std::string_view> nickname);
Result<proto::Address> contacts_add(const Unlocked& unlocked, std::string_view address_text,
                                    std::optional<std::string_view> nickname);
// Like contacts_add, with the nickname trimmed and a blank one stored as none.
Result<void> contacts_rename(const std::filesystem::path& path, std::string_view passphrase,
                             const proto::Address& address,
                             std::optional<std::string_view> nickname);
Result<void> contacts_rename(const Unlocked& unlocked, const proto::Address& address,
                             std::optional<std::string_view> nickname);
Result<std::vector<Contact>> contacts_list(const std::filesystem::path& path,
                                           std::string_view passphrase);
Result<std::vector<Contact>> contacts_list(const Unlocked& unlocked);

// The friend list's side of the vault: message requests from strangers, what
// is unread, and the friend list's own setting.
Result<std::vector<PeerSummary>> peer_summaries(const Unlocked& unlocked);
Result<std::vector<proto::Address>> requests_list(const Unlocked& unlocked);
// Keeps the stranger as a contact with this nickname (trimmed; blank: none).
Result<void> request_accept(const Unlocked& unlocked, const proto::Address& address,
                            std::optional<std::string_view> nickname);
// Removes a friend, or ignores a request; history and session stay.
Result<void> contacts_remove(const Unlocked& unlocked, const proto::Address& address);
Result<void> mark_unread(const Unlocked& unlocked, std::span<const std::int64_t> message_ids);
Result<void> mark_read(const Unlocked& unlocked, const proto::Address& peer);
// Whether an arrival rings the terminal's bell; off until turned on.
Result<bool> bell_get(const Unlocked& unlocked);
Result<void> bell_set(const Unlocked& unlocked, bool on);

Result<std::vector<std::string>> relay_urls_get(const std::filesystem::path& path,
                                                std::string_view passphrase);
Result<std::vector<std::string>> relay_urls_get(const Unlocked& unlocked);
Result<void> relay_urls_set(const std::filesystem::path& path, std::string_view passphrase,
                            std::span<const std::string> urls);
Result<void> relay_urls_set(const Unlocked& unlocked, std::span<const std::string> urls);

}  // namespace qelvo::client
