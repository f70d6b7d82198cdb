#include "relay/sqlite.h"

#include <limits>

namespace qelvo::relay::sqlite {
namespace {

// Copies the message into a std::string at once, since SQLite may overwrite its own buffer on the
// next call on the connection.
StoreError make_error(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  // The connection's message belongs to its last failure, which is not always
  // rc (a bind error, a handle that ran out of memory); then the code's text.
  if (msg == nullptr || (db != nullptr && sqlite3_extended_errcode(db) != rc)) {
    msg = sqlite3_errstr(rc);
  }
  return StoreError{std::string(msg != nullptr ? msg : "unknown error") + " (SQLite code " +
                    std::to_string(rc) + ")"};
}

}  // namespace

StoreError Statement::error(int rc) const {
  return make_error(db_, rc);
}

StoreError Statement::length_error(int column, std::size_t got, std::size_t wanted) const {
  const char* name = sqlite3_column_name(stmt_.get(), column);
  return StoreError{std::string("stored column ") + (name != nullptr ? name : "?") + " has " +
                    std::to_string(got) + " bytes, expected " + std::to_string(wanted)};
}

StoreResult<void> Statement::bind(int index, std::span<const std::uint8_t> bytes) {
  // SQLite takes the length as an int, so the check must come before the cast: 2147483648 bytes
  // would turn negative. No SQLite call has failed here, so make_error gets no handle and uses the
  // text for the code.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(make_error(nullptr, SQLITE_TOOBIG));
  }
  // An empty span may carry a null pointer, which SQLite would bind as NULL.
  static const std::uint8_t empty = 0;
  const void* p = bytes.empty() ? &empty : bytes.data();
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before step.
  const int rc =
      sqlite3_bind_blob(stmt_.get(), index, p, static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

StoreResult<void> Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

StoreResult<void> Statement::bind(int index, std::nullptr_t) {
  const int rc = sqlite3_bind_null(stmt_.get(), index);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

StoreResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

// Any rows are stepped over and dropped. The statement is not reset here; that stays with the
// caller, for instance through ResetGuard.
StoreResult<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() noexcept {
  // A default-constructed or moved-from Statement holds nothing to reset.
  if (!stmt_) return;
  sqlite3_reset(stmt_.get());
  // sqlite3_reset alone keeps the old values, so a parameter left unbound in the next use would
  // silently carry the previous one.
  sqlite3_clear_bindings(stmt_.get());
}

StoreResult<std::span<const std::uint8_t>> Statement::column_blob(int column) const {
  // Every byte column is written as a BLOB; anything else means the file was
  // written by someone else.
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_BLOB) {
    const char* name = sqlite3_column_name(stmt_.get(), column);
    return std::unexpected(StoreError{std::string("stored column ") +
                                      (name != nullptr ? name : "?") + " is not a blob"});
  }
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_.get(), column));
  const int n = sqlite3_column_bytes(stmt_.get(), column);
  // SQLite returns a null pointer for a zero-length blob, so that is an empty span and not an
  // error; column_fixed then rejects it by its size.
  if (p == nullptr || n <= 0) return std::span<const std::uint8_t>{};
  return std::span<const std::uint8_t>(p, static_cast<std::size_t>(n));
}

StoreResult<std::int64_t> Statement::column_int(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_INTEGER) {
    const char* name = sqlite3_column_name(stmt_.get(), column);
    return std::unexpected(StoreError{std::string("stored column ") +
                                      (name != nullptr ? name : "?") + " is not an integer"});
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_.get(), column));
}

bool Statement::column_is_null(int column) const noexcept {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

StoreError Connection::error(int rc) const {
  return make_error(db_.get(), rc);
}

StoreResult<Connection> Connection::open(const std::string& path, int busy_timeout_ms) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection conn(raw);  // closes the handle on every path, a failed open included
  if (rc != SQLITE_OK) return std::unexpected(make_error(raw, rc));
  // make_error compares rc with the extended code. Without this, a unique violation would return
  // 19 while the connection reports 2067, and its specific message would be dropped.
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  // SQLite writes the resulting setting here. Starting at -1, which matches neither 1 nor 0, means
  // a value never written also counts as refused.
  int set = -1;
  if (sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, &set) != SQLITE_OK || set != 1 ||
      sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &set) != SQLITE_OK || set != 0) {
    return std::unexpected(StoreError{"SQLite refused the defensive settings"});
  }
  return conn;
}

StoreResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Persistent: these statements live as long as the connection.
  const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error(rc));
  }
  // The statement keeps the raw handle for its error texts without owning it. Moving the
  // Connection leaves that handle's address unchanged.
  return Statement(db_.get(), stmt);
}

// Stops at the first statement that fails; earlier ones in the same text keep their effect unless
// the caller's transaction is rolled back.
StoreResult<void> Connection::exec(const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    StoreError e{std::string(msg != nullptr ? msg : sqlite3_errstr(rc)) + " (SQLite code " +
                 std::to_string(sqlite3_extended_errcode(db_.get())) + ")"};
    // The message is allocated by SQLite and must be freed by it, after e has copied the text.
    sqlite3_free(msg);
    return std::unexpected(std::move(e));
  }
  return {};
}

StoreResult<std::string> Connection::query_text(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::string();
  // Reading as text first converts the value to UTF-8, and the byte count then measures that form:
  // an integer 3 gives "3" and 1. SQL NULL gives a null pointer and so an empty string, just like
  // no row.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt->stmt_.get(), 0));
  const int n = sqlite3_column_bytes(stmt->stmt_.get(), 0);
  return std::string(p != nullptr ? p : "", p != nullptr ? static_cast<std::size_t>(n) : 0);
}

}  // namespace qelvo::relay::sqlite
