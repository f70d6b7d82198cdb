// The vault: one SQLite file per identity. Secret columns are sealed under a
// key derived from the passphrase; the label and the address stay in the clear
// so a profile can be recognised before any passphrase is typed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/db.h"
#include "base/secret.h"
#include "client/error.h"
#include "core/device.h"
#include "core/identity.h"
#include "core/session.h"
#include "proto/address.h"
#include "proto/codec.h"
#include "proto/keys.h"

namespace qelvo::client {

// Sealed under the vault key at creation; opening must reproduce it exactly.
inline constexpr std::string_view kVerifierLabel = "qelvo-vault-verifier-v1";
static_assert(kVerifierLabel.size() == 23);

// Stored as the integers given; any other value in a file is damage.
enum class Direction : std::int64_t { Outgoing = 0, Incoming = 1 };
// Queued: in the outbox, not yet acknowledged by the relay (sent again by
// the next operation that talks to that relay). Failed: refused for good.
enum class MessageStatus : std::int64_t { Sent = 1, Received = 2, Queued = 3, Failed = 4 };

// Why a path cannot hold a vault file. Reported as an `Io` error, before any
// database is opened, so nothing is created beside such a path.
enum class VaultPathError { Empty = 1, NotRegularFile };
std::error_code make_error_code(VaultPathError e);

// Refuses an empty path and one that names an existing object other than a
// regular file (a symbolic link counts as what it points to); a missing file
// is fine.
Result<void> check_vault_path(const std::filesystem::path& path);

// What can be read from a vault file without its passphrase.
struct VaultPeek {
  std::optional<std::string> label;
  std::optional<proto::Address> address;
};

struct Contact {
  proto::Address address;
  std::optional<std::string> nickname;
  std::int64_t added_at = 0;
};

struct StoredMessage {
  std::int64_t id = 0;  // insertion order
  Direction direction = Direction::Outgoing;
  std::vector<std::uint8_t> body;
  std::int64_t sent_at = 0;  // Unix seconds
  std::optional<proto::EnvelopeId> envelope_id;
  MessageStatus status = MessageStatus::Sent;
};

// What the friend list shows of one peer's history.
struct PeerSummary {
  proto::Address peer;
  std::size_t unread = 0;
  std::optional<StoredMessage> last;  // its newest message (no envelope id or status)
};

// A stored session, unsealed but not decoded; the receiving path decides which
// of them to try.
struct SessionBlob {
  proto::Address peer;
  base::Secret pickle;
  proto::Key32 peer_curve{};
};

// A session that gave way to a newer one with the same peer. It only
// decrypts: messages the peer sent on it before it learned of the newer one
// may still be on their way (queued, or in the peer's outbox).
struct RetiredSession {
  std::string session_id;
  SessionBlob blob;
};

// One of our messages that the relay has not acknowledged yet.
struct OutboxEntry {
  std::int64_t message_id = 0;
  proto::Address peer;
  // The envelope exactly as it is sent again, once built (CBOR); until then
  // the message waits for a session with its peer.
  std::optional<std::vector<std::uint8_t>> envelope;
};

// An incoming message that was recorded but not yet shown to the user.
struct UnshownMessage {
  std::int64_t message_id = 0;
  proto::Address peer;
  std::vector<std::uint8_t> body;
  std::int64_t sent_at = 0;
};

class Vault {
 public:
  // Stores what a new vault starts with (identity, device) inside its setup.
  using Setup = std::function<Result<void>(Vault&)>;

  // Builds a vault in one write transaction taken before anything is read:
  // schema, settings and what `setup` stores become visible together or not
  // at all, and a racing creation waits, then finds this vault. A file that
  // holds a vault (or the rows of one) is refused unchanged.
  static Result<Vault> create(const std::filesystem::path& path, std::string_view passphrase,
                              const Setup& setup = {});
  // The reads below never create, extend or rewrite a file: a missing or
  // empty file, or another program's database, is simply no vault.
  static Result<Vault> open(const std::filesystem::path& path, std::string_view passphrase);
  // The same with a key derived before (see Unlocked): no Argon2id, the
  // verifier still checked.
  static Result<Vault> open_with_key(const std::filesystem::path& path, const base::Secret& key);
  static Result<VaultPeek> peek(const std::filesystem::path& path);
  // The contacts as stored (they are not sealed), for the shell's completion;
  // no vault is no contacts.
  static Result<std::vector<Contact>> peek_contacts(const std::filesystem::path& path);
  static Result<bool> is_initialized(const std::filesystem::path& path);

  Vault(Vault&&) noexcept = default;
  Vault& operator=(Vault&&) noexcept = default;

  // Settings: keys are text, values always BLOBs.
  Result<std::optional<std::vector<std::uint8_t>>> meta_get(std::string_view key);
  Result<void> meta_set(std::string_view key, std::span<const std::uint8_t> value);

  // The key the vault was opened with, for an Unlocked that outlives this handle.
  const base::Secret& key() const noexcept { return key_; }

  Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> plaintext) const;
  Result<base::Secret> unseal(std::span<const std::uint8_t> sealed) const;

  // Identity (row 1). The mnemonic is kept, sealed, as its text; the key pair is
  // derived again at every load.
  Result<void> store_identity(const proto::Address& address, std::string_view mnemonic,
                              std::int64_t created_at);
  Result<core::Identity> load_identity();
  Result<proto::Address> load_address();

  // Device (row 1), stored as its sealed serialisation.
  Result<void> store_device(std::span<const std::uint8_t> pickle);
  Result<core::Device> load_device();

  // One session per peer; a newer one replaces the older.
  Result<void> store_session(const proto::Address& peer, const core::Session& session,
                             const proto::Key32& peer_curve, std::int64_t updated_at);
  Result<std::optional<std::pair<core::Session, proto::Key32>>> load_session(
      const proto::Address& peer);
  Result<std::vector<SessionBlob>> all_sessions();

  // True when the address was not a contact before.
  Result<bool> ensure_contact(const proto::Address& address, std::int64_t added_at);
  // Adds the contact, or sets the nickname of the one there (an absent
  // nickname clears it); `added_at` only counts for a new contact.
  Result<void> upsert_contact(const proto::Address& address,
                              std::optional<std::string_view> nickname, std::int64_t added_at);
  Result<std::vector<Contact>> list_contacts();
  // Forgets the contact and any request of theirs; their history and
  // session stay, so a conversation taken up again goes on where it was.
  Result<void> remove_contact(const proto::Address& address);

  // Message requests: contacts that came into being because a stranger
  // wrote, until the user accepts (keeps the contact) or ignores them
  // (`remove_contact`). Oldest first.
  Result<void> add_request(const proto::Address& address, std::int64_t now);
  Result<void> remove_request(const proto::Address& address);
  Result<std::vector<proto::Address>> list_requests();

  // Messages the user has been told of but has not read in their
  // conversation yet.
  Result<void> add_unread(std::span<const std::int64_t> message_ids);
  Result<void> clear_unread(const proto::Address& peer);
  // Each peer's newest message and unread count, for the friend list.
  Result<std::vector<PeerSummary>> peer_summaries();

  // Returns the new message's id.
  Result<std::int64_t> record_message(const proto::Address& peer, Direction direction,
                                      std::span<const std::uint8_t> body, std::int64_t sent_at,
                                      const std::optional<proto::EnvelopeId>& envelope_id,
                                      MessageStatus status);
  Result<std::vector<StoredMessage>> messages_for(const proto::Address& peer);

  // The outbox. A queued message is recorded with its outbox row in one
  // step; the row later gains the exact envelope bytes (with the advanced
  // session, in the same transaction), and leaves when the relay has
  // acknowledged them or refused them for good.
  Result<std::int64_t> queue_message(const proto::Address& peer, std::span<const std::uint8_t> body,
                                     std::int64_t sent_at, std::string_view relay);
  // Oldest first: the order the messages were written in.
  Result<std::vector<OutboxEntry>> outbox_for(std::string_view relay);
  Result<std::optional<OutboxEntry>> outbox_entry(std::int64_t message_id);
  Result<std::vector<std::uint8_t>> message_body(std::int64_t message_id);
  // The status and envelope id of one message.
  Result<std::pair<MessageStatus, std::optional<proto::EnvelopeId>>> message_state(
      std::int64_t message_id);
  Result<void> set_outbox_envelope(std::int64_t message_id, std::span<const std::uint8_t> envelope,
                                   const proto::EnvelopeId& envelope_id);
  // Sent: acknowledged by the relay under `envelope_id`. Failed: given up.
  Result<void> finish_outbox(std::int64_t message_id, MessageStatus status,
                             const std::optional<proto::EnvelopeId>& envelope_id);

  // Incoming messages recorded but not yet shown, oldest first.
  Result<void> add_unshown(std::int64_t message_id);
  Result<std::vector<UnshownMessage>> unshown_messages();
  Result<void> mark_shown(std::span<const std::int64_t> message_ids);

  Result<void> retire_session(const proto::Address& peer, std::string_view session_id,
                              const core::Session& session, const proto::Key32& peer_curve,
                              std::int64_t now);
  Result<std::vector<RetiredSession>> retired_sessions();
  Result<void> update_retired(std::string_view session_id, const core::Session& session,
                              std::int64_t now);
  // Forgets retired sessions untouched since `before`.
  Result<void> prune_retired(std::int64_t before);

  // Envelopes no session opens yet: when each was first seen, so that one
  // that never opens is given up after a grace period instead of being kept
  // on the relay for ever.
  Result<std::int64_t> note_unopened(const proto::EnvelopeId& envelope_id, std::int64_t now);
  Result<void> forget_unopened(const proto::EnvelopeId& envelope_id);
  Result<void> prune_unopened(std::int64_t before);

  Result<std::vector<std::string>> get_relay_urls();
  Result<void> set_relay_urls(std::span<const std::string> urls);

  // The vault's write lock, taken before anything the caller is about to
  // change is read, so two processes never advance a ratchet from the same
  // stored state. Another holder is waited for up to the busy timeout; then
  // the vault is reported busy. Ends with commit(); released without it, every
  // write since is rolled back.
  class WriteLock;
  Result<WriteLock> lock_for_writing();

  // Whether an incoming message with this envelope id is already recorded.
  Result<bool> has_incoming(const proto::EnvelopeId& envelope_id);

 private:
  Vault(base::Secret key, db::Connection conn) : key_(std::move(key)), conn_(std::move(conn)) {}
  static Result<Vault> open_keyed(
      const std::filesystem::path& path,
      const std::function<Result<base::Secret>(std::span<const std::uint8_t> salt)>& key_for);

  // The rows behind the Olm-typed members above, as unsealed bytes. Those
  // members (vault_olm.cpp) only turn objects into bytes and back, so a
  // program that never touches Olm state links without libolm.
  Result<base::Secret> load_mnemonic();
  Result<base::Secret> load_device_pickle();
  Result<void> store_session_pickle(const proto::Address& peer,
                                    std::span<const std::uint8_t> pickle,
                                    const proto::Key32& peer_curve, std::int64_t updated_at);
  Result<std::optional<std::pair<base::Secret, proto::Key32>>> load_session_pickle(
      const proto::Address& peer);
  Result<void> retire_session_pickle(const proto::Address& peer, std::string_view session_id,
                                     std::span<const std::uint8_t> pickle,
                                     const proto::Key32& peer_curve, std::int64_t now);
  Result<void> update_retired_pickle(std::string_view session_id,
                                     std::span<const std::uint8_t> pickle, std::int64_t now);

  base::Secret key_;
  db::Connection conn_;
};

class Vault::WriteLock {
 public:
  WriteLock(WriteLock&& other) noexcept : vault_(std::exchange(other.vault_, nullptr)) {}
  WriteLock& operator=(WriteLock&&) = delete;
  ~WriteLock();

  Result<void> commit();

 private:
  friend class Vault;
  explicit WriteLock(Vault& vault) : vault_(&vault) {}
  Vault* vault_;
};

// A vault whose key was derived from its passphrase once. An interactive
// face unlocks at its start and hands this to every operation, so Argon2id
// runs once a session; the key lives in a wiped buffer until the last copy
// goes (lock or exit). Each operation still opens the file and checks the
// key against it.
class Unlocked {
 public:
  // Runs Argon2id: never on a thread that serves input.
  static Result<Unlocked> unlock(std::filesystem::path path, std::string_view passphrase);

  Unlocked(Unlocked&&) noexcept = default;
  Unlocked& operator=(Unlocked&&) noexcept = default;
  Unlocked clone() const { return Unlocked(path_, key_.clone()); }

  const std::filesystem::path& path() const noexcept { return path_; }
  Result<Vault> open() const { return Vault::open_with_key(path_, key_); }

 private:
  Unlocked(std::filesystem::path path, base::Secret key)
      : path_(std::move(path)), key_(std::move(key)) {}
  std::filesystem::path path_;
  base::Secret key_;
};

// Splits at line feeds (a carriage return before one belongs to the break),
// trims Unicode white space at both ends of each line and drops empty lines.
std::vector<std::string> non_empty_lines(std::string_view text);

}  // namespace qelvo::client

template <>
struct std::is_error_code_enum<qelvo::client::VaultPathError> : std::true_type {};
