/*
 * Keeps an identity, its sessions, contacts and messages in one SQLite file, with the mnemonic,
 * pickles, message bodies and envelopes sealed under a key derived from a passphrase and the
 * file's salt. A vault is made inside one transaction, or opened by proving the key against a
 * stored verifier; after that, methods prepare a statement, bind, step and turn rows into values,
 * sealing on the way in and unsealing on the way out. Changes spanning several statements rely on
 * the caller's WriteLock to stay together, and that lock also creates the delivery tables. The
 * peek functions read unsealed columns without a key.
 */
#include "client/vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.h"
#include "client/crypto.h"

namespace qelvo::client {
namespace {

namespace fs = std::filesystem;

// How long SQLite waits for another connection's lock before it gives up with a busy error, on
// creation and on later opens alike.
constexpr int kBusyTimeoutMs = 5000;

// Runs only when a vault is created: every other open takes the file as it is.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS meta (\n"
    "    k TEXT PRIMARY KEY,\n"
    "    v BLOB\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS identity (\n"
    "    id INTEGER PRIMARY KEY CHECK(id = 1),\n"
    "    address BLOB NOT NULL,\n"
    "    identity_priv_enc BLOB NOT NULL,\n"
    "    created_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS device (\n"
    "    id INTEGER PRIMARY KEY CHECK(id = 1),\n"
    "    account_pickle_enc BLOB NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS contacts (\n"
    "    address BLOB PRIMARY KEY,\n"
    "    nickname TEXT,\n"
    "    added_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS sessions (\n"
    "    peer_address BLOB PRIMARY KEY,\n"
    "    session_pickle_enc BLOB NOT NULL,\n"
    "    peer_curve BLOB NOT NULL,\n"
    "    updated_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    peer_address BLOB NOT NULL,\n"
    "    direction INTEGER NOT NULL,\n"
    "    body_enc BLOB NOT NULL,\n"
    "    sent_at INTEGER NOT NULL,\n"
    "    envelope_id BLOB,\n"
    "    status INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_messages_peer ON messages(peer_address);\n";

// The delivery bookkeeping. Vaults made before it gain it on their first
// write; reads outside a write never need it.
constexpr const char* kDeliverySchema =
    "CREATE INDEX IF NOT EXISTS idx_messages_envelope ON messages(envelope_id);\n"
    "CREATE TABLE IF NOT EXISTS outbox (\n"
    "    message_id INTEGER PRIMARY KEY,\n"
    "    relay TEXT NOT NULL,\n"
    "    envelope_enc BLOB\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS unshown (\n"
    "    message_id INTEGER PRIMARY KEY\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS retired_sessions (\n"
    "    session_id TEXT PRIMARY KEY,\n"
    "    peer_address BLOB NOT NULL,\n"
    "    session_pickle_enc BLOB NOT NULL,\n"
    "    peer_curve BLOB NOT NULL,\n"
    "    updated_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS unopened (\n"
    "    envelope_id BLOB PRIMARY KEY,\n"
    "    first_seen INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_messages_peer ON messages(peer_address, id);\n"
    "CREATE TABLE IF NOT EXISTS requests (\n"
    "    address BLOB PRIMARY KEY,\n"
    "    first_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS unread (\n"
    "    message_id INTEGER PRIMARY KEY\n"
    ");\n";
// The direction is a literal here, so a change to the numbers of the Direction enum has to be
// carried into this text. The index on envelope_id makes the test a short lookup, and LIMIT 1 ends
// it at the first match.
constexpr std::string_view kHasIncoming =
    "SELECT 1 FROM messages WHERE envelope_id = ?1 AND direction = 1 LIMIT 1";

constexpr std::string_view kMetaGet = "SELECT v FROM meta WHERE k = ?1";
// An existing key keeps its row and gets the new value, so writing a setting twice is not an
// error.
constexpr std::string_view kMetaSet =
    "INSERT INTO meta (k, v) VALUES (?1, ?2)\n"
    "         ON CONFLICT(k) DO UPDATE SET v = excluded.v";
constexpr std::string_view kSelectAddress = "SELECT address FROM identity WHERE id = 1";
// The fixed id 1, together with the table's CHECK, keeps the file to one identity: a second store
// overwrites the address, the sealed mnemonic and the time of the first.
constexpr std::string_view kStoreIdentity =
    "INSERT INTO identity (id, address, identity_priv_enc, created_at)\n"
    "             VALUES (1, ?1, ?2, ?3)\n"
    "             ON CONFLICT(id) DO UPDATE SET\n"
    "                address           = excluded.address,\n"
    "                identity_priv_enc = excluded.identity_priv_enc,\n"
    "                created_at        = excluded.created_at";
constexpr std::string_view kLoadIdentity = "SELECT identity_priv_enc FROM identity WHERE id = 1";
constexpr std::string_view kStoreDevice =
    "INSERT INTO device (id, account_pickle_enc) VALUES (1, ?1)\n"
    "             ON CONFLICT(id) DO UPDATE SET account_pickle_enc = excluded.account_pickle_enc";
constexpr std::string_view kLoadDevice = "SELECT account_pickle_enc FROM device WHERE id = 1";
// The peer address is the key, so a peer has one current session and storing again replaces its
// pickle, curve and time. Older sessions that must stay readable go to retired_sessions instead.
constexpr std::string_view kStoreSession =
    "INSERT INTO sessions (peer_address, session_pickle_enc, peer_curve, updated_at)\n"
    "             VALUES (?1, ?2, ?3, ?4)\n"
    "             ON CONFLICT(peer_address) DO UPDATE SET\n"
    "                session_pickle_enc = excluded.session_pickle_enc,\n"
    "                peer_curve         = excluded.peer_curve,\n"
    "                updated_at         = excluded.updated_at";
constexpr std::string_view kLoadSession =
    "SELECT session_pickle_enc, peer_curve FROM sessions WHERE peer_address = ?1";
constexpr std::string_view kAllSessions =
    "SELECT peer_address, session_pickle_enc, peer_curve FROM sessions";
// An address already present is left untouched, with its nickname and its first added_at.
// ensure_contact reads the change count afterwards to learn whether a row was added.
constexpr std::string_view kEnsureContact =
    "INSERT OR IGNORE INTO contacts (address, nickname, added_at) VALUES (?1, NULL, ?2)";
// A conflict updates the nickname alone, so added_at, and with it the contact's place in
// kListContacts, stays as first set.
constexpr std::string_view kUpsertContact =
    "INSERT INTO contacts (address, nickname, added_at) VALUES (?1, ?2, ?3)\n"
    "             ON CONFLICT(address) DO UPDATE SET nickname = excluded.nickname";
constexpr std::string_view kRemoveContact = "DELETE FROM contacts WHERE address = ?1";
// A repeated request is ignored, so first_at remains the time of the first one and the order of
// kListRequests does not shift when the same address asks again.
constexpr std::string_view kAddRequest =
    "INSERT OR IGNORE INTO requests (address, first_at) VALUES (?1, ?2)";
constexpr std::string_view kRemoveRequest = "DELETE FROM requests WHERE address = ?1";
constexpr std::string_view kListRequests = "SELECT address FROM requests ORDER BY first_at, rowid";
constexpr std::string_view kAddUnread = "INSERT OR IGNORE INTO unread (message_id) VALUES (?1)";
// unread holds bare message ids, so the peer has to be found through messages.
constexpr std::string_view kClearUnread =
    "DELETE FROM unread WHERE message_id IN\n"
    "             (SELECT id FROM messages WHERE peer_address = ?1)";
// A peer with nothing unread yields no row rather than a zero, and an unread id whose message is
// gone is dropped by the join. peer_summaries therefore starts its counts at 0.
constexpr std::string_view kUnreadCounts =
    "SELECT messages.peer_address, count(*) FROM unread\n"
    "             JOIN messages ON messages.id = unread.message_id\n"
    "             GROUP BY messages.peer_address";
// Each peer's newest message by index seeks alone: the recursive part steps
// from one peer to the next through the peer index, and each peer's newest
// id is one more seek. So the cost follows the number of peers, not the
// length of the history, and only those rows are unsealed.
constexpr std::string_view kLastMessages =
    "WITH RECURSIVE peers(p) AS (\n"
    "               SELECT (SELECT min(peer_address) FROM messages)\n"
    "               UNION ALL\n"
    "               SELECT (SELECT min(peer_address) FROM messages WHERE peer_address > peers.p)\n"
    "               FROM peers WHERE peers.p IS NOT NULL)\n"
    "             SELECT m.peer_address, m.id, m.direction, m.body_enc, m.sent_at\n"
    "             FROM peers JOIN messages AS m\n"
    "               ON m.id = (SELECT max(id) FROM messages WHERE peer_address = peers.p)\n"
    "             WHERE peers.p IS NOT NULL";
constexpr std::string_view kListContacts =
    "SELECT address, nickname, added_at FROM contacts ORDER BY added_at, rowid";
constexpr std::string_view kRecordMessage =
    "INSERT INTO messages (peer_address, direction, body_enc, sent_at, envelope_id, status)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// Ordered by id, the order of recording, since AUTOINCREMENT hands out rising ids. sent_at is
// stored as the caller gave it and may disagree with that order.
constexpr std::string_view kMessagesFor =
    "SELECT direction, body_enc, sent_at, envelope_id, status, id\n"
    "             FROM messages WHERE peer_address = ?1 ORDER BY id";

// The envelope starts as NULL, which marks a message that is queued but has no envelope yet;
// kSetOutboxEnvelope fills it in later.
constexpr std::string_view kQueueOutbox =
    "INSERT INTO outbox (message_id, relay, envelope_enc) VALUES (?1, ?2, NULL)";
// The peer is not repeated in outbox but taken from the message row. Ordering by message id
// returns the oldest queued message first.
constexpr std::string_view kOutboxFor =
    "SELECT outbox.message_id, messages.peer_address, outbox.envelope_enc FROM outbox\n"
    "             JOIN messages ON messages.id = outbox.message_id\n"
    "             WHERE outbox.relay = ?1 ORDER BY outbox.message_id";
constexpr std::string_view kOutboxEntry =
    "SELECT outbox.message_id, messages.peer_address, outbox.envelope_enc FROM outbox\n"
    "             JOIN messages ON messages.id = outbox.message_id\n"
    "             WHERE outbox.message_id = ?1";
constexpr std::string_view kMessageBody = "SELECT body_enc FROM messages WHERE id = ?1";
constexpr std::string_view kMessageState = "SELECT status, envelope_id FROM messages WHERE id = ?1";
constexpr std::string_view kSetOutboxEnvelope =
    "UPDATE outbox SET envelope_enc = ?2 WHERE message_id = ?1";
constexpr std::string_view kSetMessageEnvelope =
    "UPDATE messages SET envelope_id = ?2 WHERE id = ?1";
constexpr std::string_view kDropOutbox = "DELETE FROM outbox WHERE message_id = ?1";
// With ?3 null, coalesce keeps the envelope id already in the row, so finishing a message without
// naming an id does not erase the one set_outbox_envelope stored.
constexpr std::string_view kFinishMessage =
    "UPDATE messages SET status = ?2, envelope_id = coalesce(?3, envelope_id) WHERE id = ?1";
constexpr std::string_view kAddUnshown = "INSERT OR IGNORE INTO unshown (message_id) VALUES (?1)";
constexpr std::string_view kUnshown =
    "SELECT messages.id, messages.peer_address, messages.body_enc, messages.sent_at\n"
    "             FROM unshown JOIN messages ON messages.id = unshown.message_id\n"
    "             ORDER BY messages.id";
constexpr std::string_view kMarkShown = "DELETE FROM unshown WHERE message_id = ?1";
// Retiring the same session id again refreshes its pickle and time but leaves the peer address and
// curve of the first insert in place.
constexpr std::string_view kRetireSession =
    "INSERT INTO retired_sessions (session_id, peer_address, session_pickle_enc, peer_curve,\n"
    "             updated_at) VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "             ON CONFLICT(session_id) DO UPDATE SET\n"
    "                session_pickle_enc = excluded.session_pickle_enc,\n"
    "                updated_at         = excluded.updated_at";
// The most recently updated session comes first; rowid settles the order of rows that share a
// time.
constexpr std::string_view kRetiredSessions =
    "SELECT session_id, peer_address, session_pickle_enc, peer_curve FROM retired_sessions\n"
    "             ORDER BY updated_at DESC, rowid DESC";
constexpr std::string_view kUpdateRetired =
    "UPDATE retired_sessions SET session_pickle_enc = ?2, updated_at = ?3 WHERE session_id = ?1";
constexpr std::string_view kPruneRetired = "DELETE FROM retired_sessions WHERE updated_at < ?1";
// Seeing an envelope again does not move first_seen, which is what lets note_unopened report how
// long it has been waiting.
constexpr std::string_view kNoteUnopened =
    "INSERT OR IGNORE INTO unopened (envelope_id, first_seen) VALUES (?1, ?2)";
constexpr std::string_view kFirstSeen = "SELECT first_seen FROM unopened WHERE envelope_id = ?1";
constexpr std::string_view kForgetUnopened = "DELETE FROM unopened WHERE envelope_id = ?1";
constexpr std::string_view kPruneUnopened = "DELETE FROM unopened WHERE first_seen < ?1";

// sqlite_master is SQLite's own list of what the file contains, so this works on a file with no
// vault tables at all.
constexpr std::string_view kTableExists =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1";
constexpr std::string_view kAnyIdentityRow = "SELECT 1 FROM identity LIMIT 1";
constexpr std::string_view kAnyDeviceRow = "SELECT 1 FROM device LIMIT 1";

constexpr std::string_view kAddressNot32 = "stored address is not 32 bytes";
constexpr std::string_view kCurveNot32 = "stored peer curve is not 32 bytes";

// A view over the caller's characters that copies nothing, so the text has to outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <class T>
std::unexpected<CliError> fail(const std::expected<T, DbError>& r) {
  // Wraps the database error so that it can be returned from a function with any Result type. r
  // must hold an error; reading error() from a successful result is undefined.
  return std::unexpected(CliError(r.error()));
}

std::unexpected<CliError> errno_error() {
  // Reads errno at the moment of the call, so it has to follow the failed system call with nothing
  // between that could overwrite it.
  return std::unexpected(CliError(std::error_code(errno, std::system_category())));
}

// Makes the file for a new vault owner-only before SQLite sees it.
Result<void> create_private_file(const fs::path& path) {
  // The path is checked before a file is made. The database layer's own not_regular report is
  // mapped to the same VaultPathError, so callers meet one kind of error for it.
  if (auto r = check_vault_path(path); !r) return r;
  auto made = db::create_private_file(path);
  if (made) return {};
  if (made.error().not_regular) return std::unexpected(CliError(VaultPathError::NotRegularFile));
  return std::unexpected(CliError(made.error().io));
}

// A connection to the file at `path` as it is, or `NoVault` when there is no
// file or an empty one; SQLite is not asked to open either, so it leaves
// nothing (a journal, a new database) behind.
Result<db::Connection> open_existing(const fs::path& path) {
  if (path.empty()) return std::unexpected(CliError(VaultPathError::Empty));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that something on the way to the file is not a directory, so no vault can be
    // there either. Other causes, such as a refused permission, are reported as they are instead
    // of passing for an absent vault.
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(CliError::no_vault());
    return errno_error();
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(CliError(VaultPathError::NotRegularFile));
  if (st.st_size == 0) return std::unexpected(CliError::no_vault());
  auto conn = db::Connection::open(path, db::OpenMode::Existing, kBusyTimeoutMs);
  if (!conn) return fail(conn);
  return std::move(*conn);
}

// Works on a bare connection because settings are needed before a Vault exists: the salt and
// verifier during opening, the label during a peek. A missing key gives an unset optional, which
// is different from a key whose value is empty.
Result<std::optional<std::vector<std::uint8_t>>> meta_get_on(db::Connection& conn,
                                                             std::string_view key) {
  auto stmt = conn.prepare(kMetaGet);
  if (!stmt) return fail(stmt);
  if (auto r = stmt->bind_text(1, key); !r) return fail(r);
  auto row = stmt->step();
  if (!row) return fail(row);
  if (!*row) return std::optional<std::vector<std::uint8_t>>{};
  auto v = stmt->column_blob(0);
  if (!v) return fail(v);
  return std::optional<std::vector<std::uint8_t>>{std::move(*v)};
}

Result<void> meta_set_on(db::Connection& conn, std::string_view key,
                         std::span<const std::uint8_t> value) {
  auto stmt = conn.prepare(kMetaSet);
  if (!stmt) return fail(stmt);
  if (auto r = stmt->bind_text(1, key); !r) return fail(r);
  if (auto r = stmt->bind_blob(2, value); !r) return fail(r);
  if (auto r = stmt->step(); !r) return fail(r);
  return {};
}

// No identity row gives an unset optional and leaves the meaning to the caller: peek shows no
// address, load_address reports that there is no vault.
Result<std::optional<proto::Address>> select_address(db::Connection& conn) {
  auto stmt = conn.prepare(kSelectAddress);
  if (!stmt) return fail(stmt);
  auto row = stmt->step();
  if (!row) return fail(row);
  if (!*row) return std::optional<proto::Address>{};
  auto v = stmt->column_blob(0);
  if (!v) return fail(v);
  // The length is tested before the copy below, which reads exactly 32 bytes whatever the cell
  // held.
  if (v->size() != 32) return std::unexpected(CliError::corrupt(std::string(kAddressNot32)));
  proto::Address a;
  std::memcpy(a.bytes.data(), v->data(), 32);
  return std::optional<proto::Address>{a};
}

// Asks for the table by name instead of just trying a query on it: preparing a statement against a
// missing table is an error in SQLite, and could not be told apart from a real failure.
Result<bool> table_exists(db::Connection& conn, std::string_view table) {
  auto stmt = conn.prepare(kTableExists);
  if (!stmt) return fail(stmt);
  if (auto r = stmt->bind_text(1, table); !r) return fail(r);
  auto row = stmt->step();
  if (!row) return fail(row);
  return *row;
}

// Whether the identity or device table holds a row: the mark of a vault that
// was set up, whatever has become of its settings.
Result<bool> holds_identity_rows(db::Connection& conn) {
  const std::pair<std::string_view, std::string_view> tables[] = {{"identity", kAnyIdentityRow},
                                                                  {"device", kAnyDeviceRow}};
  for (const auto& [table, query] : tables) {
    auto exists = table_exists(conn, table);
    if (!exists) return std::unexpected(std::move(exists.error()));
    // A table that is not there counts as one without rows, so a file from some other program ends
    // in false.
    if (!*exists) continue;
    auto stmt = conn.prepare(query);
    if (!stmt) return fail(stmt);
    auto row = stmt->step();
    if (!row) return fail(row);
    if (*row) return true;
  }
  return false;
}

// The vault's salt, or none when the file holds no vault. A file whose
// identity or device rows outlived a readable salt is damaged, never "no
// vault": taking it for an empty file would invite setting up a new identity
// over the old one.
Result<std::optional<std::vector<std::uint8_t>>> read_salt(db::Connection& conn) {
  using Salt = std::optional<std::vector<std::uint8_t>>;
  auto has_meta = table_exists(conn, "meta");
  if (!has_meta) return std::unexpected(std::move(has_meta.error()));
  // Kept as a Result instead of returning at once on failure, because the identity rows decide
  // what a read error means. With rows present, an absent salt becomes "kdf_salt is missing" and a
  // failed read becomes "kdf_salt is unreadable".
  Result<Salt> salt = Salt{};
  if (*has_meta) salt = meta_get_on(conn, "kdf_salt");
  if (salt && salt->has_value()) return salt;
  auto rows = holds_identity_rows(conn);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (*rows) {
    return std::unexpected(
        CliError::corrupt(salt ? "kdf_salt is missing" : "kdf_salt is unreadable"));
  }
  // With no identity or device rows, this is either an unset optional, meaning no vault, or the
  // read error held back above, passed on unchanged.
  return salt;
}

// Runs a statement that returns no rows after the caller's binds.
template <class Bind>
Result<void> execute(db::Connection& conn, std::string_view sql, Bind&& bind) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt);
  if (auto r = bind(*stmt); !r) return fail(r);
  // One step runs a statement without rows to its end. What bind captured is still alive here,
  // since the caller's values live until execute returns.
  if (auto r = stmt->step(); !r) return fail(r);
  return {};
}

// Turns every row of a query into one value with `read`; the first failure
// ends the query and releases what was gathered (secrets in it wipe themselves).
template <class T, class Read>
Result<std::vector<T>> collect_rows(db::Statement& stmt, Read&& read) {
  std::vector<T> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(row);
    if (!*row) return out;
    // read has to take what it needs from the current row, since the next step moves the statement
    // on.
    Result<T> item = read(stmt);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
}

// Runs `sql` once per id, bound as ?1, until the first failure.
Result<void> execute_each(db::Connection& conn, std::string_view sql,
                          std::span<const std::int64_t> ids) {
  // Ids handled before a failure stay applied within the current transaction; it is the caller's
  // rollback that undoes them.
  for (const std::int64_t id : ids) {
    if (auto r = execute(conn, sql, [&](db::Statement& s) { return s.bind_int64(1, id); }); !r) {
      return r;
    }
  }
  return {};
}

// Reads column `col` as a fixed 32-byte value, or Corrupt with `what`.
Result<proto::Key32> column_key32(const db::Statement& stmt, int col, std::string_view what) {
  auto v = stmt.column_blob(col);
  if (!v) return fail(v);
  // A wrong length is reported as damage under the caller's wording, and the test also bounds the
  // copy below.
  if (v->size() != 32) return std::unexpected(CliError::corrupt(std::string(what)));
  proto::Key32 k{};
  std::memcpy(k.data(), v->data(), 32);
  return k;
}

// The direction, the unsealed body and the time of a message row, read from
// columns `first` to `first + 2`.
Result<void> read_message_text(const Vault& vault, const db::Statement& row, int first,
                               StoredMessage& m) {
  // The offset lets queries with different layouts share this code: kMessagesFor has these columns
  // from 0, kLastMessages from 2, after the peer and the id.
  auto direction = row.column_int64(first);
  if (!direction) return fail(direction);
  // Tested before the cast, so that an unknown number in the file is reported as damage and does
  // not become a Direction no other code expects.
  if (*direction != std::to_underlying(Direction::Outgoing) &&
      *direction != std::to_underlying(Direction::Incoming)) {
    return std::unexpected(CliError::corrupt("stored message direction is unknown"));
  }
  m.direction = static_cast<Direction>(*direction);
  auto sealed = row.column_blob(first + 1);
  if (!sealed) return fail(sealed);
  auto body = vault.unseal(*sealed);
  if (!body) return std::unexpected(std::move(body.error()));
  // The body leaves the unsealed Secret as an ordinary copy, which belongs to the StoredMessage
  // from here on.
  m.body.assign(body->bytes().begin(), body->bytes().end());
  auto sent_at = row.column_int64(first + 2);
  if (!sent_at) return fail(sent_at);
  m.sent_at = *sent_at;
  return {};
}

}  // namespace

// Makes the private file, takes the write lock, creates the tables, makes sure no vault is there,
// derives the key and stores the settings. setup then runs on the new vault inside the same
// transaction, so what it stores appears together with the salt or not at all. For that reason
// setup must not call lock_for_writing: SQLite refuses a BEGIN inside an open transaction.
Result<Vault> Vault::create(const fs::path& path, std::string_view passphrase, const Setup& setup) {
  if (auto r = create_private_file(path); !r) return std::unexpected(std::move(r.error()));
  auto opened = db::Connection::open(path, db::OpenMode::Create, kBusyTimeoutMs);
  if (!opened) return fail(opened);
  db::Connection& conn = *opened;

  // The write lock is taken before the "already a vault" test, so that test
  // and everything written after it are one step for every other process: a
  // second creation waits here (up to the busy timeout) and then finds the
  // finished vault. Any failure below leaves the transaction uncommitted, and
  // closing the connection rolls it back: the file keeps its old content.
  if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return fail(r);
  if (auto r = conn.exec(kSchema); !r) return fail(r);
  if (auto r = conn.exec(kDeliverySchema); !r) return fail(r);
  // A damaged vault, with identity rows but no readable salt, ends here with an error, so its old
  // identity is not written over.
  auto existing = read_salt(conn);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (existing->has_value()) return std::unexpected(CliError::vault_exists());

  // The salt is made anew for each vault, so the same passphrase gives different keys in two
  // files. It is stored unsealed below, because open_keyed needs it before there is a key.
  const std::vector<std::uint8_t> salt = random_bytes(kSaltBytes);
  auto key = derive_key(as_bytes(passphrase), salt);
  if (!key) return std::unexpected(std::move(key.error()));
  // The verifier is a known label sealed under the new key. open_keyed unseals it to learn whether
  // a later key is the same one, so neither the key nor the passphrase has to be stored.
  auto verifier = client::seal(key->bytes(), as_bytes(kVerifierLabel));
  if (!verifier) return std::unexpected(std::move(verifier.error()));

  const std::uint8_t version[4] = {1, 0, 0, 0};
  // The values are views into salt, version and verifier, which therefore have to stay alive and
  // unchanged until the loop below has written them.
  const std::pair<std::string_view, std::span<const std::uint8_t>> settings[] = {
      {"kdf_salt", salt},
      {"kdf_algo", as_bytes("argon2id")},
      {"vault_version", version},
      {"verifier", *verifier},
  };
  for (const auto& [name, value] : settings) {
    if (auto r = meta_set_on(conn, name, value); !r) return std::unexpected(std::move(r.error()));
  }
  // The connection moves into the vault with its transaction still open, so setup's writes and the
  // COMMIT go through the same connection as the settings. After this line conn is moved from and
  // must not be used.
  Vault vault(std::move(*key), std::move(conn));
  if (setup) {
    if (auto r = setup(vault); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = vault.conn_.exec("COMMIT"); !r) return fail(r);
  return vault;
}

// The derivation is handed over as a function because it needs the salt, which open_keyed reads
// from the file first.
Result<Vault> Vault::open(const fs::path& path, std::string_view passphrase) {
  return open_keyed(path, [&](std::span<const std::uint8_t> salt) {
    return derive_key(as_bytes(passphrase), salt);
  });
}

// The salt is ignored, since this key has already been derived. The vault gets a clone of its own
// and the caller keeps the original for the next opening.
Result<Vault> Vault::open_with_key(const fs::path& path, const base::Secret& key) {
  return open_keyed(
      path, [&](std::span<const std::uint8_t>) -> Result<base::Secret> { return key.clone(); });
}

// Shared by both ways of opening. The file, its salt and its verifier are checked before key_for
// is called, so a missing or damaged vault is reported without the cost of deriving a key. A Vault
// is constructed only after the key has opened the verifier.
Result<Vault> Vault::open_keyed(
    const fs::path& path,
    const std::function<Result<base::Secret>(std::span<const std::uint8_t> salt)>& key_for) {
  auto conn = open_existing(path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto salt = read_salt(*conn);
  if (!salt) return std::unexpected(std::move(salt.error()));
  if (!salt->has_value()) return std::unexpected(CliError::no_vault());
  // Salt and verifier are written in one transaction, so one without the
  // other is damage; asking for a new setup would only meet the salt.
  auto verifier = meta_get_on(*conn, "verifier");
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  if (!verifier->has_value()) return std::unexpected(CliError::corrupt("verifier is missing"));

  auto key = key_for(**salt);
  if (!key) return std::unexpected(std::move(key.error()));
  // A verifier that does not open means the wrong key, whatever the cause: the
  // user is told about the passphrase, not about a damaged cell. A key held
  // from an earlier unlock meets the same check, so a vault file replaced
  // meanwhile is refused rather than misread.
  auto label = client::open(key->bytes(), **verifier);
  if (!label || !label->equals(as_bytes(kVerifierLabel))) {
    return std::unexpected(CliError::bad_passphrase());
  }
  return Vault(std::move(*key), std::move(*conn));
}

// Opens the vault just to prove the passphrase. The Vault itself ends with this call; what remains
// is the path and a copy of the key, the two things open_with_key takes.
Result<Unlocked> Unlocked::unlock(fs::path path, std::string_view passphrase) {
  auto vault = Vault::open(path, passphrase);
  if (!vault) return std::unexpected(std::move(vault.error()));
  return Unlocked(std::move(path), vault->key().clone());
}

// Starts a transaction that holds SQLite's write lock from the beginning, not from the first
// write. What the caller reads after this cannot be changed by another process before commit, so a
// read followed by a dependent write is one step.
Result<Vault::WriteLock> Vault::lock_for_writing() {
  if (auto r = conn_.exec("BEGIN IMMEDIATE"); !r) {
    // SQLite keeps the primary result code in the low eight bits and extended detail above it.
    // SQLITE_BUSY is 5 and SQLITE_BUSY_SNAPSHOT is 517, or 5 + 2 * 256; masking 517 with 0xff
    // gives 5, so both are reported as a vault in use.
    if ((r.error().code & 0xff) == SQLITE_BUSY) {
      return std::unexpected(CliError(DbError{
          r.error().code, "the vault is in use by another qelvo process; try again later"}));
    }
    return fail(r);
  }
  // Made before the schema runs: if that fails, the destructor rolls back and the connection is
  // not left inside a transaction.
  WriteLock lock(*this);
  if (auto r = conn_.exec(kDeliverySchema); !r) return fail(r);
  return lock;
}

Vault::WriteLock::~WriteLock() {
  // A pointer still set means commit was not reached, so an early return on an error undoes the
  // whole write. The lock points at the vault, which has to outlive it and stay in place.
  if (vault_) (void)vault_->conn_.exec("ROLLBACK");
}

Result<void> Vault::WriteLock::commit() {
  // The pointer is given up before the COMMIT, so the destructor has nothing left to do, and a
  // second commit does nothing and reports success.
  Vault* v = std::exchange(vault_, nullptr);
  if (!v) return {};
  // A COMMIT that fails can leave the transaction open, so it is rolled back here and the next
  // lock_for_writing can begin a new one.
  if (auto r = v->conn_.exec("COMMIT"); !r) {
    (void)v->conn_.exec("ROLLBACK");
    return fail(r);
  }
  return {};
}

Result<bool> Vault::has_incoming(const proto::EnvelopeId& envelope_id) {
  auto stmt = conn_.prepare(kHasIncoming);
  if (!stmt) return fail(stmt);
  if (auto r = stmt->bind_blob(1, envelope_id); !r) return fail(r);
  auto row = stmt->step();
  if (!row) return fail(row);
  // Whether there is a row is the whole answer; the query selects a constant, so no body is
  // unsealed.
  return *row;
}

// Reads the label and the address without a passphrase, which works because neither is sealed. A
// missing vault gives an empty result and a missing table leaves its field unset; unreadable
// values are still errors.
Result<VaultPeek> Vault::peek(const fs::path& path) {
  VaultPeek out;
  auto conn = open_existing(path);
  if (!conn) {
    if (conn.error().kind() == CliError::Kind::NoVault) return out;
    return std::unexpected(std::move(conn.error()));
  }
  auto has_meta = table_exists(*conn, "meta");
  if (!has_meta) return std::unexpected(std::move(has_meta.error()));
  if (*has_meta) {
    auto label = meta_get_on(*conn, "label");
    if (!label) return std::unexpected(std::move(label.error()));
    if (label->has_value()) {
      // The label is raw bytes in the file, so it is validated before it becomes text for display.
      if (!base::is_valid_utf8(std::span<const std::uint8_t>(**label))) {
        return std::unexpected(CliError::corrupt("label is not valid UTF-8"));
      }
      out.label.emplace((*label)->begin(), (*label)->end());
    }
  }
  auto has_identity = table_exists(*conn, "identity");
  if (!has_identity) return std::unexpected(std::move(has_identity.error()));
  if (*has_identity) {
    auto address = select_address(*conn);
    if (!address) return std::unexpected(std::move(address.error()));
    out.address = *address;
  }
  return out;
}

// The salt decides, as it does in open. A file with identity rows but no salt gives an error, not
// false, so a caller does not take a damaged vault for a place to set up a new one.
Result<bool> Vault::is_initialized(const fs::path& path) {
  auto conn = open_existing(path);
  if (!conn) {
    if (conn.error().kind() == CliError::Kind::NoVault) return false;
    return std::unexpected(std::move(conn.error()));
  }
  auto salt = read_salt(*conn);
  if (!salt) return std::unexpected(std::move(salt.error()));
  return salt->has_value();
}

Result<std::optional<std::vector<std::uint8_t>>> Vault::meta_get(std::string_view key) {
  return meta_get_on(conn_, key);
}

// The value is stored as given, without sealing, so a caller with something secret to keep has to
// seal it first.
Result<void> Vault::meta_set(std::string_view key, std::span<const std::uint8_t> value) {
  return meta_set_on(conn_, key, value);
}

Result<std::vector<std::uint8_t>> Vault::seal(std::span<const std::uint8_t> plaintext) const {
  // The qualification is needed: inside the class a plain seal would name this member and not the
  // free function that takes a key.
  return client::seal(key_.bytes(), plaintext);
}

Result<base::Secret> Vault::unseal(std::span<const std::uint8_t> sealed) const {
  return client::open(key_.bytes(), sealed);
}

// The mnemonic is sealed, while the address is stored in clear, which is what lets peek show it
// before the vault is unlocked. Any identity stored earlier is replaced.
Result<void> Vault::store_identity(const proto::Address& address, std::string_view mnemonic,
                                   std::int64_t created_at) {
  auto sealed = seal(as_bytes(mnemonic));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return execute(conn_, kStoreIdentity, [&](db::Statement& s) -> db::DbResult<void> {
    if (auto r = s.bind_blob(1, address.bytes); !r) return r;
    if (auto r = s.bind_blob(2, *sealed); !r) return r;
    return s.bind_int64(3, created_at);
  });
}

// A vault without an identity row is reported as no vault. The mnemonic is returned as a Secret,
// and the UTF-8 check lets the caller treat its bytes as text.
Result<base::Secret> Vault::load_mnemonic() {
  auto stmt = conn_.prepare(kLoadIdentity);
  if (!stmt) return fail(stmt);
  auto row = stmt->step();
  if (!row) return fail(row);
  if (!*row) return std::unexpected(CliError::no_vault());
  auto sealed = stmt->column_blob(0);
  if (!sealed) return fail(sealed);
  auto mnemonic = unseal(*sealed);
  if (!mnemonic) return std::unexpected(std::move(mnemonic.error()));
  if (!base::is_valid_utf8(mnemonic->bytes())) {
    return std::unexpected(CliError::corrupt("mnemonic is not valid UTF-8"));
  }
  return std::move(*mnemonic);
}

// Needs no unsealing. The unset optional that peek passes on becomes an error here, because an
// unlocked vault is expected to have an identity.
Result<proto::Address> Vault::load_address() {
  auto address = select_address(conn_);
  if (!address) return std::unexpected(std::move(address.error()));
  if (!address->has_value()) return std::unexpected(CliError::no_vault());
  return **address;
}

// The pickle replaces the one stored before it, so it has to be the complete state of the account,
// not a change to it.
Result<void> Vault::store_device(std::span<const std::uint8_t> pickle) {
  auto sealed = seal(pickle);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return execute(conn_, kStoreDevice,
                 [&](db::Statement& s) -> db::DbResult<void> { return s.bind_blob(1, *sealed); });
}

Result<base::Secret> Vault::load_device_pickle() {
  auto stmt = conn_.prepare(kLoadDevice);
  if (!stmt) return fail(stmt);
  auto row = stmt->step();
  if (!row) return fail(row);
  // No device row means the setup did not store one, reported in the same way as a missing
  // identity.
  if (!*row) return std::unexpected(CliError::no_vault());
  auto sealed = stmt->column_blob(0);
  if (!sealed) return fail(sealed);
  return unseal(*sealed);
}

// The curve is stored in clear beside the sealed pickle, so both loaders return the two together.
// A session already stored for the peer is overwritten; one that is still needed has to go through
// retire_session_pickle first.
Result<void> Vault::store_session_pickle(const proto::Address& peer,
                                         std::span<const std::uint8_t> pickle,
                                         const proto::Key32& peer_curve, std::int64_t updated_at) {
  auto sealed = seal(pickle);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return execute(conn_, kStoreSession, [&](db::Statement& s) -> db::DbResult<void> {
    if (auto r = s.bind_blob(1, peer.bytes); !r) return r;
    if (auto r = s.bind_blob(2, *sealed); !r) return r;
    if (auto r = s.bind_blob(3, peer_curve); !r) return r;
    return s.bind_int64(4, updated_at);
  });
}

// A peer without a session gives an unset optional, not an error. A pickle that does not unseal or
// a curve of the wrong length is an error, so the caller does not mistake damage for a peer never
// spoken to.
Result<std::optional<std::pair<base::Secret, proto::Key32>>> Vault::load_session_pickle(
    const proto::Address& peer) {
  using Found = std::optional<std::pair<base::Secret, proto::Key32>>;
  auto stmt = conn_.prepare(kLoadSession);
  if (!stmt) return fail(stmt);
  if (auto r = stmt->bind_blob(1, peer.bytes); !r) return fail(r);
  auto row = stmt->step();
  if (!row) return fail(row);
  if (!*row) return Found{};
  auto sealed = stmt->column_blob(0);
  if (!sealed) return fail(sealed);
  auto pickle = unseal(*sealed);
  if (!pickle) return std::unexpected(std::move(pickle.error()));
  auto curve = column_key32(*stmt, 1, kCurveNot32);
  if (!curve) return std::unexpected(std::move(curve.error()));
  // Built in place so that the unsealed pickle is moved into the result and not copied.
  return Found{std::in_place, std::move(*pickle), *curve};
}

Result<std::vector<SessionBlob>> Vault::all_sessions() {
  auto stmt = conn_.prepare(kAllSessions);
  if (!stmt) return fail(stmt);
  // One unreadable row fails the whole call, so a caller does not work on with a session silently
  // missing. The query has no ORDER BY, so nothing may depend on the order of the result.
  return collect_rows<SessionBlob>(*stmt, [&](const db::Statement& row) -> Result<SessionBlob> {
    auto peer = column_key32(row, 0, kAddressNot32);
    if (!peer) return std::unexpected(std::move(peer.error()));
    auto sealed = row.column_blob(1);
    if (!sealed) return fail(sealed);
    auto pickle = unseal(*sealed);
    if (!pickle) return std::unexpected(std::move(pickle.error()));
    auto curve = column_key32(row, 2, kCurveNot32);
    if (!curve) return std::unexpected(std::move(curve.error()));
    return SessionBlob{proto::Address{*peer}, std::move(*pickle), *curve};
  });
}

// Returns true when this call added the contact and false when the address was there already.
Result<bool> Vault::ensure_contact(const proto::Address& address, std::int64_t added_at) {
  auto added = execute(conn_, kEnsureContact, [&](db::Statement& s) -> db::DbResult<void> {
    if (auto r = s.bind_blob(1, address.bytes); !r) return r;
    return s.bind_int64(2, added_at);
  });
  if (!added) return std::unexpected(std::move(added.error()));
  // The count belongs to the last INSERT, UPDATE or DELETE completed on this connection, and an
  // ignored insert counts 0. It has to be read before another statement changes it.
  return sqlite3_changes(conn_.handle()) > 0;
}

// Also drops a pending request from the same address, while the session and the messages stay.
// These are two statements, so a caller that needs both or neither runs this under the write lock.
Result<void> Vault::remove_contact(const proto::Address& address) {
  auto removed = execute(conn_, kRemoveContact,
                         [&](db::Statement& s) { return s.bind_blob(1, address.bytes); });
  if (!removed) return removed;
  return remove_request(address);
}

// Unlike remove_request and list_requests this does not test for the table. It relies on
// lock_for_writing, or create, having made it.
Result<void> Vault::add_request(const proto::Address& address, std::int64_t now) {
  return execute(conn_, kAddRequest, [&](db::Statement& s) -> db::DbResult<void> {
    if (auto r = s.bind_blob(1, address.bytes); !r) return r;
    return s.bind_int64(2, now);
  });
}

// The tables below came with a later version: a vault not written since has
// none, which reads as empty.
Result<void> Vault::remove_request(const proto::Address& address) {
  auto exists = table_exists(conn_, "requests");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return {};
  return execute(conn_, kRemoveRequest,
                 [&](db::Statement& s) { return s.bind_blob(1, address.bytes); });
}

Result<std::vector<proto::Address>> Vault::list_requests() {
  auto exists = table_exists(conn_, "requests");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::vector<proto::Address>{};
  // Oldest request first, with rowid deciding between requests of the same second or whatever unit
  // the caller's clock has.
  auto stmt = conn_.prepare(kListRequests);
  if (!stmt) return fail(stmt);
  return collect_rows<proto::Address>(*stmt,
                                      [](const db::Statement& row) -> Result<proto::Address> {
                                        auto address = column_key32(row, 0, kAddressNot32);
                                        if (!address)
                                          return std::unexpected(std::move(address.error()));
                                        return proto::Address{*address};
                                      });
}

// Marks messages as unread by id; an id already marked is left alone. It writes to a delivery
// table without testing for it, so it belongs under the write lock.
Result<void> Vault::add_unread(std::span<const std::int64_t> message_ids) {
  return execute_each(conn_, kAddUnread, message_ids);
}

// Removes the marks for every message of this peer and leaves the messages themselves. With no
// table there is nothing to clear, which counts as success.
Result<void> Vault::clear_unread(const proto::Address& peer) {
  auto exists = table_exists(conn_, "unread");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return {};
  return execute(conn_, kClearUnread, [&](db::Statement& s) { return s.bind_blob(1, peer.bytes); });
}

// Works in two passes: the first takes each peer's newest message, the second adds the unread
// counts. A peer who is only a contact and has no message does not appear.
Result<std::vector<PeerSummary>> Vault::peer_summaries() {
  // For peers A and B the recursion yields A, B and then null, where it stops, and the null is
  // filtered out. In an empty messages table the first minimum is already null, so no row comes
  // out.
  auto stmt = conn_.prepare(kLastMessages);
  if (!stmt) return fail(stmt);
  auto out = collect_rows<PeerSummary>(*stmt, [&](const db::Statement& row) -> Result<PeerSummary> {
    auto peer = column_key32(row, 0, kAddressNot32);
    if (!peer) return std::unexpected(std::move(peer.error()));
    StoredMessage m;
    auto id = row.column_int64(1);
    if (!id) return fail(id);
    m.id = *id;
    if (auto r = read_message_text(*this, row, 2, m); !r)
      return std::unexpected(std::move(r.error()));
    // The count starts at 0 and stays there for a peer that the second query does not mention.
    return PeerSummary{proto::Address{*peer}, 0, std::move(m)};
  });
  if (!out) return out;
  auto exists = table_exists(conn_, "unread");
  if (!exists) return std::unexpected(std::move(exists.error()));
  // A vault that has not gained the unread table yet still gets its summaries, with each count at
  // 0.
  if (!*exists) return out;
  auto counts = conn_.prepare(kUnreadCounts);
  if (!counts) return fail(counts);
  for (;;) {
    auto row = counts->step();
    if (!row) return fail(row);
    if (!*row) break;
    auto peer = column_key32(*counts, 0, kAddressNot32);
    if (!peer) return std::unexpected(std::move(peer.error()));
    auto n = counts->column_int64(1);
    if (!n) return fail(n);
    // Searches the whole list for each counted peer: 3 peers with unread messages among 200 cost
    // 600 comparisons. A count whose peer is not in the list is dropped.
    for (PeerSummary& s : *out) {
      if (s.peer.bytes == *peer) s.unread = static_cast<std::size_t>(*n);
    }
  }
  return out;
}

Result<void> Vault::upsert_contact(const proto::Address& address,
                                   std::optional<std::string_view> nickname,
                                   std::int64_t added_at) {
  return execute(conn_, kUpsertContact, [&](db::Statement& s) -> db::DbResult<void> {
    if (auto r = s.bind_blob(1, address.bytes); !r) return r;
    // No nickname is stored as NULL and clears one set before. An empty string would be stored as
    // a nickname of its own.
    if (auto r = nickname ? s.bind_text(2, *nickname) : s.bind_null(2); !r) return r;
    return s.bind_int64(3, added_at);
  });
}

namespace {

// Takes a connection and no key, since nothing in contacts is sealed. That lets an unlocked vault
// and peek_contacts share it.
Result<std::vector<Contact>> read_contacts(db::Connection& conn) {
  auto stmt = conn.prepare(kListContacts);
  if (!stmt) return fail(stmt);
  return collect_rows<Contact>(*stmt, [](const db::Statement& row) -> Result<Contact> {
    auto address = column_key32(row, 0, kAddressNot32);
    if (!address) return std::unexpected(std::move(address.error()));
    auto nickname = row.column_text(1);
    if (!nickname) return fail(nickname);
    auto added_at = row.column_int64(2);
    if (!added_at) return fail(added_at);
    return Contact{proto::Address{*address}, std::move(*nickname), *added_at};
  });
}

}  // namespace

Result<std::vector<Contact>> Vault::list_contacts() {
  return read_contacts(conn_);
}

// Lists contacts before the vault is unlocked. A missing file, an empty file and a file without
// the table all read as no contacts, while other failures to open are passed on.
Result<std::vector<Contact>> Vault::peek_contacts(const fs::path& path) {
  auto conn = open_existing(path);
  if (!conn) {
    if (conn.error().kind() == CliError::Kind::NoVault) return std::vector<Contact>{};
    return std::unexpected(std::move(conn.error()));
  }
  auto exists = table_exists(*conn, "contacts");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::vector<Contact>{};
  return read_contacts(*conn);
}

// Seals the body and inserts one row, returning its id, the key by which the outbox, unread and
// unshown tables refer to the message. Nothing here tests for a repeated envelope; has_incoming
// answers that, and both have to run under one write lock for the answer to hold.
Result<std::int64_t> Vault::record_message(const proto::Address& peer, Direction direction,
                                           std::span<const std::uint8_t> body, std::int64_t sent_at,
                                           const std::optional<proto::EnvelopeId>& envelope_id,
                                           MessageStatus status) {
  auto sealed = seal(body);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  auto done = execute(conn_, kRecordMessage, [&](db::Statement& s) -> db::DbResult<void> {
    if (auto r = s.bind_blob(1, peer.bytes); !r) return r;
    if (auto r = s.bind_int64(2, std::to_underlying(direction)); !r) return r;
    if (auto r = s.bind_blob(3, *sealed); !r) return r;
    if (auto r = s.bind_int64(4, sent_at); !r) return r;
    // A message without an envelope id gets NULL, which messages_for and message_state read back
    // as an unset id.
    if (auto r = envelope_id ? s.bind_blob(5, *envelope_id) : s.bind_null(5); !r) return r;
    return s.bind_int64(6, std::to_underlying(status));
  });
  if (!done) return std::unexpected(std::move(done.error()));
  // The id column is the rowid, so this is the new message's id. SQLite keeps the value per
  // connection, so it has to be read before another insert on this one.
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(conn_.handle()));
}

// Returns the whole history with this peer in the order of recording, unsealing each body, so the
// cost grows with the length of the history. peer_summaries is the cheaper way to get just the
// newest message.
Result<std::vector<StoredMessage>> Vault::messages_for(const proto::Address& peer) {
  auto stmt = conn_.prepare(kMessagesFor);
  if (!stmt) return fail(stmt);
  if (auto r = stmt->bind_blob(1, peer.bytes); !r) return fail(r);
  return collect_rows<StoredMessage>(*stmt, [&](const db::Statement& row) -> Result<StoredMessage> {
    StoredMessage m;
    if (auto r = read_message_text(*this, row, 0, m); !r)
      return std::unexpected(std::move(r.error()));
    // Null is normal here: a queued message has no envelope id until set_outbox_envelope gives it
    // one.
    if (!row.is_null(3)) {
      auto id = column_key32(row, 3, "stored envelope id is not 32 bytes");
      if (!id) return std::unexpected(std::move(id.error()));
      m.envelope_id = *id;
    }
    auto status = row.column_int64(4);
    if (!status) return fail(status);
    // The test takes Sent as the lowest number and Failed as the highest. A status added outside
    // that range is refused as damage until this and the same test in message_state are widened.
    if (*status < std::to_underlying(MessageStatus::Sent) ||
        *status > std::to_underlying(MessageStatus::Failed)) {
      return std::unexpected(CliError::corrupt("stored message status is unknown"));
    }
    m.status = static_cast<MessageStatus>(*status);
    auto id = row.column_int64(5);
    if (!id) return fail(id);
    m.id = *id;
    return m;
  });
}

// Stores the message as Queued and adds an outbox row under the same id, naming the relay it
// should go to. The first half alone would be a message that stays Queued with nothing to send it,
// so both inserts belong in one transaction.
Result<std::int64_t> Vault::queue_message(const proto::Address& peer,
                                          std::span<const std::uint8_t> body, std::int64_t sent_at,
                                          std::string_view relay) {
  auto id =
      record_message(peer, Direction::Outgoing, body, sent_at, std::nullopt, MessageStatus::Queued);
  if (!id) return id;
  auto queued = execute(conn_, kQueueOutbox, [&](db::Statement& s) -> db::DbResult<void> {
    if (auto r = s.bind_int64(1, *id); !r) return r;
    return s.bind_text(2, relay);
  });
  if (!queued) return std::unexpected(std::move(queued.error()));
  return id;
}

namespace {

// Reads the columns in the order that kOutboxFor and kOutboxEntry share, so a change to one query
// has to be made in the other and here. An unset envelope tells the caller that one still has to
// be made from message_body; a set one can be sent again as it is.
Result<OutboxEntry> read_outbox_row(const Vault& vault, const db::Statement& row) {
  OutboxEntry e;
  auto id = row.column_int64(0);
  if (!id) return fail(id);
  e.message_id = *id;
  auto peer = column_key32(row, 1, kAddressNot32);
  if (!peer) return std::unexpected(std::move(peer.error()));
  e.peer = proto::Address{*peer};
  if (!row.is_null(2)) {
    auto sealed = row.column_blob(2);
    if (!sealed) return fail(sealed);
    auto envelope = vault.unseal(*sealed);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    e.envelope.emplace(envelope->bytes().begin(), envelope->bytes().end());
  }
  return e;
}

}  // namespace

Result<std::vector<OutboxEntry>> Vault::outbox_for(std::string_view relay) {
  auto stmt = conn_.prepare(kOutboxFor);
  if (!stmt) return fail(stmt);
  // The relay is compared as exact text, so it has to be spelled as it was in queue_message; a URL
  // that differs by a trailing slash finds nothing.
  if (auto r = stmt->bind_text(1, relay); !r) return fail(r);
  return collect_rows<OutboxEntry>(
      *stmt, [&](const db::Statement& row) { return read_outbox_row(*this, row); });
}

// Returns an unset optional when the message is no longer in the outbox, for instance because
// finish_outbox has removed it.
Result<std::optional<OutboxEntry>> Vault::outbox_entry(std::int64_t message_id) {
  auto stmt = conn_.prepare(kOutboxEntry);
  if (!stmt) return fail(stmt);
  if (auto r = stmt->bind_int64(1, message_id); !r) return fail(r);
  // message_id is the primary key, so there is at most one row, and the first is the whole answer.
  auto rows = collect_rows<OutboxEntry>(
      *stmt, [&](const db::Statement& row) { return read_outbox_row(*this, row); });
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<OutboxEntry>{};
  return std::optional<OutboxEntry>{std::move(rows->front())};
}

Result<std::vector<std::uint8_t>> Vault::message_body(std::int64_t message_id) {
  auto stmt = conn_.prepare(kMessageBody);
  if (!stmt) return fail(stmt);
  if (auto r = stmt->bind_int64(1, message_id); !r) return fail(r);
  auto row = stmt->step();
  if (!row) return fail(row);
  // The id is expected to come from an outbox entry, so a missing message is treated as damage and
  // not as an ordinary absence.
  if (!*row) return std::unexpected(CliError::corrupt("an outbox entry has no message"));
  auto sealed = stmt->column_blob(0);
  if (!sealed) return fail(sealed);
  auto body = unseal(*sealed);
  if (!body) return std::unexpected(std::move(body.error()));
  return std::vector<std::uint8_t>(body->bytes().begin(), body->bytes().end());
}

// Reads the status and envelope id from messages, not from outbox, so it still answers after
// finish_outbox has removed the entry. An id with no message is an error.
Result<std::pair<MessageStatus, std::optional<proto::EnvelopeId>>> Vault::message_state(
    std::int64_t message_id) {
  using State = std::pair<MessageStatus, std::optional<proto::EnvelopeId>>;
  auto stmt = conn_.prepare(kMessageState);
  if (!stmt) return fail(stmt);
  if (auto r = stmt->bind_int64(1, message_id); !r) return fail(r);
  auto row = stmt->step();
  if (!row) return fail(row);
  if (!*row) return std::unexpected(CliError::corrupt("a queued message is missing"));
  auto status = stmt->column_int64(0);
  if (!status) return fail(status);
  if (*status < std::to_underlying(MessageStatus::Sent) ||
      *status > std::to_underlying(MessageStatus::Failed)) {
    return std::unexpected(CliError::corrupt("stored message status is unknown"));
  }
  State out{static_cast<MessageStatus>(*status), std::nullopt};
  if (!stmt->is_null(1)) {
    auto id = column_key32(*stmt, 1, "stored envelope id is not 32 bytes");
    if (!id) return std::unexpected(std::move(id.error()));
    out.second = *id;
  }
  return out;
}

// Keeps the finished envelope in the outbox, so that a later attempt can send the same bytes, and
// writes its id on the message. The two updates belong in one transaction. An update that matches
// no row is no error in SQLite, so a wrong message id goes unreported.
Result<void> Vault::set_outbox_envelope(std::int64_t message_id,
                                        std::span<const std::uint8_t> envelope,
                                        const proto::EnvelopeId& envelope_id) {
  // Sealed like the rest: the envelope says nothing the relay does not see,
  // but the file need not tell who was written to and when.
  auto sealed = seal(envelope);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (auto r = execute(conn_, kSetOutboxEnvelope,
                       [&](db::Statement& s) -> db::DbResult<void> {
                         if (auto b = s.bind_int64(1, message_id); !b) return b;
                         return s.bind_blob(2, *sealed);
                       });
      !r) {
    return r;
  }
  return execute(conn_, kSetMessageEnvelope, [&](db::Statement& s) -> db::DbResult<void> {
    if (auto b = s.bind_int64(1, message_id); !b) return b;
    return s.bind_blob(2, envelope_id);
  });
}

// Ends a message's time in the outbox: the entry is deleted and the final status set on the
// message. Under one write lock the two happen together; otherwise a stop between them would leave
// a message marked Queued that outbox_for no longer returns.
Result<void> Vault::finish_outbox(std::int64_t message_id, MessageStatus status,
                                  const std::optional<proto::EnvelopeId>& envelope_id) {
  if (auto r = execute(conn_, kDropOutbox,
                       [&](db::Statement& s) { return s.bind_int64(1, message_id); });
      !r) {
    return r;
  }
  return execute(conn_, kFinishMessage, [&](db::Statement& s) -> db::DbResult<void> {
    if (auto b = s.bind_int64(1, message_id); !b) return b;
    if (auto b = s.bind_int64(2, std::to_underlying(status)); !b) return b;
    // Null does not clear the id: the statement's coalesce then keeps the one already stored.
    return envelope_id ? s.bind_blob(3, *envelope_id) : s.bind_null(3);
  });
}

// Marking the same message twice has no further effect. The mark is a row of its own, so the
// message's status is not touched.
Result<void> Vault::add_unshown(std::int64_t message_id) {
  return execute(conn_, kAddUnshown, [&](db::Statement& s) { return s.bind_int64(1, message_id); });
}

// Reading does not clear the marks. A message is returned again on each call until mark_shown
// removes it, so one fetched just before the program stops is not lost from view.
Result<std::vector<UnshownMessage>> Vault::unshown_messages() {
  auto stmt = conn_.prepare(kUnshown);
  if (!stmt) return fail(stmt);
  return collect_rows<UnshownMessage>(*stmt,
                                      [&](const db::Statement& row) -> Result<UnshownMessage> {
                                        UnshownMessage m;
                                        auto id = row.column_int64(0);
                                        if (!id) return fail(id);
                                        m.message_id = *id;
                                        auto peer = column_key32(row, 1, kAddressNot32);
                                        if (!peer) return std::unexpected(std::move(peer.error()));
                                        m.peer = proto::Address{*peer};
                                        auto sealed = row.column_blob(2);
                                        if (!sealed) return fail(sealed);
                                        auto body = unseal(*sealed);
                                        if (!body) return std::unexpected(std::move(body.error()));
                                        m.body.assign(body->bytes().begin(), body->bytes().end());
                                        auto sent_at = row.column_int64(3);
                                        if (!sent_at) return fail(sent_at);
                                        m.sent_at = *sent_at;
                                        return m;
                                      });
}

// Meant to follow the display of the messages. An id without a mark is passed over, since a DELETE
// that matches nothing succeeds.
Result<void> Vault::mark_shown(std::span<const std::int64_t> message_ids) {
  return execute_each(conn_, kMarkShown, message_ids);
}

// Keyed by session id and not by peer, so several retired sessions of one peer can be kept beside
// the single current one in sessions.
Result<void> Vault::retire_session_pickle(const proto::Address& peer, std::string_view session_id,
                                          std::span<const std::uint8_t> pickle,
                                          const proto::Key32& peer_curve, std::int64_t now) {
  auto sealed = seal(pickle);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return execute(conn_, kRetireSession, [&](db::Statement& s) -> db::DbResult<void> {
    if (auto r = s.bind_text(1, session_id); !r) return r;
    if (auto r = s.bind_blob(2, peer.bytes); !r) return r;
    if (auto r = s.bind_blob(3, *sealed); !r) return r;
    if (auto r = s.bind_blob(4, peer_curve); !r) return r;
    return s.bind_int64(5, now);
  });
}

// Returns the retired sessions of all peers, the most recently updated first, each pickle
// unsealed. A single row that cannot be read fails the call.
Result<std::vector<RetiredSession>> Vault::retired_sessions() {
  auto stmt = conn_.prepare(kRetiredSessions);
  if (!stmt) return fail(stmt);
  return collect_rows<RetiredSession>(
      *stmt, [&](const db::Statement& row) -> Result<RetiredSession> {
        auto id = row.column_text(0);
        if (!id) return fail(id);
        auto peer = column_key32(row, 1, kAddressNot32);
        if (!peer) return std::unexpected(std::move(peer.error()));
        auto sealed = row.column_blob(2);
        if (!sealed) return fail(sealed);
        auto pickle = unseal(*sealed);
        if (!pickle) return std::unexpected(std::move(pickle.error()));
        auto curve = column_key32(row, 3, kCurveNot32);
        if (!curve) return std::unexpected(std::move(curve.error()));
        // column_text gives an optional, and a missing session id is turned into an empty string.
        return RetiredSession{id->value_or(std::string()),
                              SessionBlob{proto::Address{*peer}, std::move(*pickle), *curve}};
      });
}

// Stores the session's new state and also renews updated_at, which moves it to the front of
// retired_sessions and puts off its removal by prune_retired. An unknown session id changes
// nothing and is reported as success.
Result<void> Vault::update_retired_pickle(std::string_view session_id,
                                          std::span<const std::uint8_t> pickle, std::int64_t now) {
  auto sealed = seal(pickle);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return execute(conn_, kUpdateRetired, [&](db::Statement& s) -> db::DbResult<void> {
    if (auto r = s.bind_text(1, session_id); !r) return r;
    if (auto r = s.bind_blob(2, *sealed); !r) return r;
    return s.bind_int64(3, now);
  });
}

// The bound itself is kept: with before at 1000, a session updated at 999 is deleted and one
// updated at 1000 stays. The deletion is final, and with it goes the means of reading what that
// session encrypted.
Result<void> Vault::prune_retired(std::int64_t before) {
  return execute(conn_, kPruneRetired, [&](db::Statement& s) { return s.bind_int64(1, before); });
}

// Inserts if absent and then reads back what is stored, so the result is the time of the first
// sighting. A first call with now at 100 returns 100; a second with now at 250 still returns 100,
// and the caller can work out an age of 150.
Result<std::int64_t> Vault::note_unopened(const proto::EnvelopeId& envelope_id, std::int64_t now) {
  if (auto r = execute(conn_, kNoteUnopened,
                       [&](db::Statement& s) -> db::DbResult<void> {
                         if (auto b = s.bind_blob(1, envelope_id); !b) return b;
                         return s.bind_int64(2, now);
                       });
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto stmt = conn_.prepare(kFirstSeen);
  if (!stmt) return fail(stmt);
  if (auto r = stmt->bind_blob(1, envelope_id); !r) return fail(r);
  auto row = stmt->step();
  if (!row) return fail(row);
  // Reached when the row has gone between the two statements, which another connection could cause
  // if no write lock is held; the envelope then counts as first seen now.
  if (!*row) return now;
  auto first = stmt->column_int64(0);
  if (!first) return fail(first);
  return *first;
}

// Deletes the note of an envelope, so a later note_unopened for the same id starts again from its
// own now.
Result<void> Vault::forget_unopened(const proto::EnvelopeId& envelope_id) {
  return execute(conn_, kForgetUnopened,
                 [&](db::Statement& s) { return s.bind_blob(1, envelope_id); });
}

// Uses the same strict bound as prune_retired: a note made exactly at before stays.
Result<void> Vault::prune_unopened(std::int64_t before) {
  return execute(conn_, kPruneUnopened, [&](db::Statement& s) { return s.bind_int64(1, before); });
}

Result<std::vector<std::string>> Vault::get_relay_urls() {
  auto list = meta_get("relay_urls");
  if (!list) return std::unexpected(std::move(list.error()));
  // Whether the key exists decides, not what it holds. A stored but empty list gives no relays and
  // does not fall back to the older key.
  if (list->has_value()) {
    if (!base::is_valid_utf8(std::span<const std::uint8_t>(**list))) {
      return std::unexpected(CliError::corrupt("relay_urls is not valid UTF-8"));
    }
    const auto& v = **list;
    return non_empty_lines(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  // Vaults written before the list existed hold one URL under the older key.
  auto single = meta_get("relay_url");
  if (!single) return std::unexpected(std::move(single.error()));
  std::vector<std::string> out;
  if (single->has_value()) {
    if (!base::is_valid_utf8(std::span<const std::uint8_t>(**single))) {
      return std::unexpected(CliError::corrupt("relay_url is not valid UTF-8"));
    }
    const auto& v = **single;
    const std::string_view url = base::trim_unicode_space(
        std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    // A value of nothing but white space counts as no relay.
    if (!url.empty()) out.emplace_back(url);
  }
  return out;
}

// Stores the URLs as one text, separated by line feeds, which get_relay_urls splits again; a URL
// must therefore not contain a line feed. Given " a ", an empty string and "b", it stores a, a
// line feed and b. A value under the older relay_url key is left in the file but no longer read.
Result<void> Vault::set_relay_urls(std::span<const std::string> urls) {
  std::string joined;
  for (const auto& url : urls) {
    const std::string_view t = base::trim_unicode_space(url);
    if (t.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += t;
  }
  return meta_set("relay_urls", as_bytes(joined));
}

namespace {

// Gives the VaultPathError values their texts, so that they can travel as std::error_code like the
// system errors from errno_error.
class VaultPathCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vault path"; }
  std::string message(int code) const override {
    switch (static_cast<VaultPathError>(code)) {
      case VaultPathError::Empty:
        return "the vault path is empty";
      case VaultPathError::NotRegularFile:
        return "the vault path is not a regular file";
    }
    // Reached for a number that is not one of the enumerators, which an error_code can carry.
    // Leaving a default out of the switch lets compilers warn when a new enumerator has no text.
    return "unusable vault path";
  }
};

}  // namespace

std::error_code make_error_code(VaultPathError e) {
  // Error categories are compared by address, so all codes have to refer to this one object; a
  // category made per call would make equal errors compare unequal.
  static const VaultPathCategory category;
  return {static_cast<int>(e), category};
}

// Refuses an empty path and anything that exists but is not a regular file. stat follows symbolic
// links, so a link to a regular file passes.
Result<void> check_vault_path(const fs::path& path) {
  if (path.empty()) return std::unexpected(CliError(VaultPathError::Empty));
  struct stat st {};
  // A failing stat is accepted here: a file that does not exist yet is the normal case when a
  // vault is created, and other causes show up when the file is made or opened.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return std::unexpected(CliError(VaultPathError::NotRegularFile));
  }
  return {};
}

std::vector<std::string> non_empty_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    // For a, CR, LF, LF, b: the first LF is at 2, so the line is a with its CR, which is cut
    // below; the next line is empty and skipped; for b there is no LF, substr takes the rest and
    // text becomes empty, which ends the loop.
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::trim_unicode_space(line);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

}  // namespace qelvo::client
