/*
 * Turns SQLite calls into values: a result, or a DbError holding the code and a copied message. A
 * Connection is opened and hardened first, then prepares Statements that keep its raw handle for
 * their error texts. A statement is bound, stepped, read by column and reset, in that order;
 * execute and exists run that cycle for one list of values. create_private_file touches only the
 * file system and belongs before the open that would otherwise create the file.
 */
#include "base/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <type_traits>

namespace qelvo::db {
namespace {

// SQLite keeps only the latest call's message, so this must run before anything else uses the
// connection. The code comparison relies on open having turned extended result codes on, which
// puts rc and sqlite3_extended_errcode in the same form.
DbError make_error(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  // After a failed step the connection's message matches rc; when it does not
  // (an out-of-memory handle, a bind error), fall back to the code's own text.
  if (msg == nullptr || (db != nullptr && sqlite3_extended_errcode(db) != rc)) {
    msg = sqlite3_errstr(rc);
  }
  return DbError{rc, msg != nullptr ? msg : "unknown error"};
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

DbError Statement::error(int rc) const {
  return make_error(db_, rc);
}

// Column indexes count from 0, unlike bind indexes. Text stored in column 2, named "n" and read as
// an integer, gives "invalid column type Text at index 2 (n), expected Integer".
DbError Statement::type_error(int column, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_.get(), column);
  return DbError{SQLITE_MISMATCH, std::string("invalid column type ") +
                                      type_name(sqlite3_column_type(stmt_.get(), column)) +
                                      " at index " + std::to_string(column) + " (" +
                                      (name != nullptr ? name : "?") + "), expected " + wanted};
}

DbError Statement::length_error(int column, std::size_t got, std::size_t wanted) const {
  const char* name = sqlite3_column_name(stmt_.get(), column);
  return DbError{SQLITE_MISMATCH, std::string("stored column ") + (name != nullptr ? name : "?") +
                                      " has " + std::to_string(got) + " bytes, expected " +
                                      std::to_string(wanted)};
}

DbResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // SQLite takes the length as an int, so a size above 2147483647 is refused before the cast could
  // make it negative or too short.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(DbError{SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)});
  }
  // An empty span may carry a null pointer, which SQLite would bind as NULL.
  static const std::uint8_t empty = 0;
  const void* p = bytes.empty() ? &empty : bytes.data();
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may
  // change or go away before the step.
  const int rc =
      sqlite3_bind_blob(stmt_.get(), index, p, static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

DbResult<void> Statement::bind_text(int index, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(DbError{SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)});
  }
  // A default string_view has a null pointer, which would be bound as NULL instead of as empty
  // text.
  const char* p = text.data() != nullptr ? text.data() : "";
  const int rc =
      sqlite3_bind_text(stmt_.get(), index, p, static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

DbResult<void> Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

DbResult<void> Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_.get(), index);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

DbResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

// Rows that do appear are skipped, because a statement has finished its work only once a step
// reports SQLITE_DONE.
DbResult<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() noexcept {
  if (!stmt_) return;
  // The return value repeats the error of the last step, which step has already reported, so it is
  // dropped.
  sqlite3_reset(stmt_.get());
  // sqlite3_reset keeps the bound values; clearing them stops a later use from inheriting a
  // parameter it forgot to bind.
  sqlite3_clear_bindings(stmt_.get());
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

DbResult<std::vector<std::uint8_t>> Statement::column_blob(int column) const {
  auto bytes = column_bytes(column);
  if (!bytes) return std::unexpected(bytes.error());
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

DbResult<std::span<const std::uint8_t>> Statement::column_bytes(int column) const {
  // Only BLOBs are accepted: every value written to a byte column is bound as
  // one, so anything else means the file was written by someone else.
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_BLOB) {
    return std::unexpected(type_error(column, "Blob"));
  }
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_.get(), column));
  const int n = sqlite3_column_bytes(stmt_.get(), column);
  // A zero-length BLOB comes back from SQLite as a null pointer; it is a valid empty value, not an
  // error.
  if (p == nullptr || n <= 0) return std::span<const std::uint8_t>{};
  return std::span<const std::uint8_t>(p, static_cast<std::size_t>(n));
}

DbResult<std::int64_t> Statement::column_int64(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_INTEGER) {
    return std::unexpected(type_error(column, "Integer"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_.get(), column));
}

DbResult<std::optional<std::string>> Statement::column_text(int column) const {
  const int type = sqlite3_column_type(stmt_.get(), column);
  // NULL becomes an optional without a value, while empty text becomes an empty string below, so
  // callers can tell the two apart.
  if (type == SQLITE_NULL) return std::optional<std::string>{};
  if (type != SQLITE_TEXT) return std::unexpected(type_error(column, "Text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  const int n = sqlite3_column_bytes(stmt_.get(), column);
  if (p == nullptr || n <= 0) return std::optional<std::string>{std::string()};
  return std::optional<std::string>{std::string(p, static_cast<std::size_t>(n))};
}

DbError Connection::error(int rc) const {
  return make_error(db_.get(), rc);
}

// For example, "a.db" is opened as "./a.db" and ":memory:" as "./:memory:", while "/x/a.db" stays
// as it is.
DbResult<Connection> Connection::open(const std::string& path, OpenMode mode, int busy_timeout_ms) {
  // SQLite reads ":memory:", the empty name and (this build has URI names on)
  // "file:..." as something other than a file; anchored at "./", a relative
  // name can only be the file it spells.
  const std::string name = path.starts_with('/') ? path : "./" + path;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (mode == OpenMode::Create) flags |= SQLITE_OPEN_CREATE;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  Connection conn(raw);  // closes the handle on every path, including a failed open
  // The handle is null only when SQLite could not allocate it; otherwise it holds the message,
  // which is copied into the error before conn closes it.
  if (rc != SQLITE_OK) {
    return std::unexpected(DbError{rc, raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)});
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  // Settings, before any statement reads the file's schema.
  struct Setting {
    int op;
    int value;
  };
  static constexpr Setting kDistrustFile[] = {
      {SQLITE_DBCONFIG_DEFENSIVE, 1},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
      {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
      {SQLITE_DBCONFIG_ENABLE_VIEW, 0},
  };
  for (const Setting& s : kDistrustFile) {
    int now = -1;
    // SQLite writes the resulting state into now. The start value -1 equals neither 0 nor 1, so an
    // option that leaves it untouched counts as not applied.
    const int set = sqlite3_db_config(raw, s.op, s.value, &now);
    if (set != SQLITE_OK) return std::unexpected(conn.error(set));
    if (now != s.value) {
      return std::unexpected(DbError{SQLITE_MISUSE, "a safety setting did not take"});
    }
  }
  return conn;
}

DbResult<Statement> Connection::prepare(std::string_view sql, Reuse reuse) {
  sqlite3_stmt* stmt = nullptr;
  // The persistent flag tells SQLite that the statement will be held for long, so it avoids tying
  // up the connection's small fast-memory pool.
  const unsigned flags = reuse == Reuse::Kept ? SQLITE_PREPARE_PERSISTENT : 0;
  // Passing the length lets sql be a view without a terminating zero. Only the first statement in
  // the text is compiled.
  const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), flags,
                                    &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error(rc));
  }
  // The raw handle stays valid when the Connection is moved, and sqlite3_close_v2 puts off the
  // real close until the last statement is finalized.
  return Statement(db_.get(), stmt);
}

DbResult<void> Connection::exec(const char* sql) {
  char* msg = nullptr;
  // The batch stops at its first failing statement; the ones before it keep their effect unless
  // the batch itself opened a transaction.
  const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    DbError e{sqlite3_extended_errcode(db_.get()), msg != nullptr ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    return std::unexpected(std::move(e));
  }
  return {};
}

DbResult<std::string> Connection::query_text(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::string();
  // No type check here: SQLite converts the value, so an integer answer 1 becomes "1" and NULL
  // becomes an empty string. The text is copied because stmt is finalized on return.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt->stmt_.get(), 0));
  const int n = sqlite3_column_bytes(stmt->stmt_.get(), 0);
  return std::string(p != nullptr ? p : "", p != nullptr ? static_cast<std::size_t>(n) : 0);
}

std::string Connection::file() const {
  const char* name = sqlite3_db_filename(db_.get(), "main");
  return name != nullptr ? name : "";
}

std::string Connection::wal_file() const {
  // sqlite3_filename_wal accepts only the very pointer sqlite3_db_filename
  // returned, not a copy of its text.
  const auto name = sqlite3_db_filename(db_.get(), "main");
  if (name == nullptr || *name == '\0') return {};
  const char* wal = sqlite3_filename_wal(name);
  return wal != nullptr ? wal : "";
}

DbResult<void> bind_all(Statement& s, std::initializer_list<Value> values) {
  int index = 1;
  for (const Value& v : values) {
    // The values {bytes, 5, nullptr} become a BLOB at 1, the integer 5 at 2 and NULL at 3. The
    // last branch takes whatever the first two do not, so a type added to Value needs its own
    // branch. The first failure ends the loop with earlier parameters still bound.
    auto r = std::visit(
        [&](auto x) -> DbResult<void> {
          using X = decltype(x);
          if constexpr (std::is_same_v<X, std::int64_t>) {
            return s.bind_int64(index, x);
          } else if constexpr (std::is_same_v<X, std::nullptr_t>) {
            return s.bind_null(index);
          } else {
            return s.bind_blob(index, x);
          }
        },
        v);
    if (!r) return r;
    ++index;
  }
  return {};
}

DbResult<void> execute(Statement& s, std::initializer_list<Value> values) {
  // Created before the binds, so that a bind failing halfway also clears the parameters already
  // set.
  ResetGuard reset(s);
  if (auto r = bind_all(s, values); !r) return r;
  return s.run();
}

DbResult<bool> exists(Statement& s, std::initializer_list<Value> values) {
  ResetGuard reset(s);
  if (auto r = bind_all(s, values); !r) return std::unexpected(r.error());
  // One step answers the question; further rows are never fetched, and the guard ends the query
  // after the result is taken.
  return s.step();
}

std::expected<void, FileError> create_private_file(const std::string& path) {
  struct stat st {};
  // A failing stat is not reported here: the file is usually just missing, and the open below
  // gives the real error otherwise.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return std::unexpected(FileError{.not_regular = true, .io = {}});
  }
  // Read-only is enough to create it; whether it may be written is for SQLite
  // to find out and say.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    // Opening a directory with O_CREAT fails this way, so one that appeared after the stat is
    // still reported as not regular.
    if (errno == EISDIR) return std::unexpected(FileError{.not_regular = true, .io = {}});
    return std::unexpected(
        FileError{.not_regular = false, .io = std::error_code(errno, std::system_category())});
  }
  // Checks the file actually opened, since the path may have come to name something else after the
  // stat.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return std::unexpected(FileError{.not_regular = true, .io = {}});
  return {};
}

}  // namespace qelvo::db
