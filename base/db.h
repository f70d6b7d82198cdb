// The one RAII layer over the SQLite C API that the client's vault and the
// relay's store share: a connection opened the safe way, prepared statements
// with positional binds, and typed column reads that report type mismatches
// as errors instead of converting silently. Statement texts are fixed; every
// value reaches SQLite through a bind.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace qelvo::db {

// A failed SQLite call (result code and the library's message) or a column
// that did not hold the type the statement expected.
struct DbError {
  int code = 0;
  std::string message;
};

template <class T>
using DbResult = std::expected<T, DbError>;

class Connection;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  // Parameters are numbered from 1, as in the statement text.
  DbResult<void> bind_blob(int index, std::span<const std::uint8_t> bytes);
  DbResult<void> bind_text(int index, std::string_view text);
  DbResult<void> bind_int64(int index, std::int64_t value);
  DbResult<void> bind_null(int index);

  // true: a row is ready for the column readers; false: the statement is done.
  DbResult<bool> step();
  // Steps to the end of a statement that returns no rows.
  DbResult<void> run();
  // Ends the current use and clears the binds. A reading statement that is
  // not reset keeps its snapshot open and holds back the WAL checkpoint.
  void reset() noexcept;

  bool is_null(int column) const;
  DbResult<std::vector<std::uint8_t>> column_blob(int column) const;
  // The same bytes without a copy, valid until the next step or reset.
  DbResult<std::span<const std::uint8_t>> column_bytes(int column) const;
  DbResult<std::int64_t> column_int64(int column) const;
  // Text or NULL (empty); the bytes are returned as stored, unvalidated.
  DbResult<std::optional<std::string>> column_text(int column) const;

  template <std::size_t N>
  DbResult<std::array<std::uint8_t, N>> column_fixed(int column) const {
    auto bytes = column_bytes(column);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() != N) return std::unexpected(length_error(column, bytes->size(), N));
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), bytes->data(), N);
    return out;
  }

 private:
  friend class Connection;
  struct Finalize {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  DbError error(int rc) const;
  DbError type_error(int column, const char* wanted) const;
  DbError length_error(int column, std::size_t got, std::size_t wanted) const;

  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

// Resets a statement when the scope that uses it ends, on every path.
class ResetGuard {
 public:
  explicit ResetGuard(Statement& s) : s_(s) {}
  ~ResetGuard() { s_.reset(); }
  ResetGuard(const ResetGuard&) = delete;
  ResetGuard& operator=(const ResetGuard&) = delete;

 private:
  Statement& s_;
};

// One bound value: bytes, an integer, or SQL NULL.
using Value = std::variant<std::span<const std::uint8_t>, std::int64_t, std::nullptr_t>;

// Binds `values` to parameters 1, 2, ... in order.
DbResult<void> bind_all(Statement& s, std::initializer_list<Value> values);
// Binds and runs a statement that returns no rows, and resets it.
DbResult<void> execute(Statement& s, std::initializer_list<Value> values);
// Binds and runs a query, and resets it; true when it returned a row.
DbResult<bool> exists(Statement& s, std::initializer_list<Value> values);

// Whether an open may bring a new database file into being.
enum class OpenMode {
  Existing,  // read-write; a missing file is an error, never created
  Create,    // read-write, creating a missing file
};

// How long a prepared statement lives.
enum class Reuse {
  Once,  // prepared for one use and finalized soon after
  Kept,  // kept as long as the connection and run many times
};

class Connection {
 public:
  // `path` is always a file path: names SQLite would read otherwise (":memory:",
  // the empty name, "file:" URIs) reach it as the file they spell. No
  // connection mutex (a connection is used by one thread at a time); extended
  // result codes on; busy timeout in milliseconds. The file is distrusted:
  // defensive mode, an untrusted schema, and no trigger or view stored in it
  // ever runs.
  static DbResult<Connection> open(const std::string& path, OpenMode mode, int busy_timeout_ms);

  Connection() = default;
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  DbResult<Statement> prepare(std::string_view sql, Reuse reuse = Reuse::Once);
  // Runs a batch of statements that return no rows.
  DbResult<void> exec(const char* sql);
  // Runs one statement and returns its first column of its first row as text
  // (empty when there is no row): for pragmas that answer.
  DbResult<std::string> query_text(std::string_view sql);

  // False while a transaction is open; SQLite ends one by itself after some
  // errors (a full disk, an I/O error), which the caller must notice.
  bool in_transaction() const noexcept { return sqlite3_get_autocommit(db_.get()) == 0; }

  // The files SQLite itself reads and writes for the main database, as it
  // names them (absolute): whoever flushes a file behind SQLite's back must
  // flush these, never names rebuilt from the text the caller opened.
  std::string file() const;
  std::string wal_file() const;

  sqlite3* handle() const noexcept { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  DbError error(int rc) const;

  std::unique_ptr<sqlite3, Close> db_;
};

// Why create_private_file refused a path.
struct FileError {
  bool not_regular = false;  // it exists and is no regular file (directory, FIFO, device)
  std::error_code io;        // otherwise: the open failed
};

// Makes the file for a new database owner-only before SQLite sees it: SQLite
// would create it 0644 less the umask, and its journal, WAL and shared-memory
// files copy the database file's mode. An existing file keeps its mode.
// Anything but a regular file is refused, before it is opened when it can be
// told (so a device is never opened) and opened without blocking (so a FIFO
// cannot hang the caller). Without O_EXCL the open follows a symbolic link,
// dangling or not, so the file it leads to is the one made 0600.
std::expected<void, FileError> create_private_file(const std::string& path);

}  // namespace qelvo::db
