// A thin RAII layer over the SQLite C API: one connection, prepared statements
// with positional binds, and typed column reads that report type mismatches
// as errors instead of converting silently.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error.h"

namespace qelvo::client::db {

template <class T>
using DbResult = std::expected<T, DbError>;

class Connection;

class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  // Parameters are numbered from 1, as in the statement text.
  DbResult<void> bind_blob(int index, std::span<const std::uint8_t> bytes);
  DbResult<void> bind_text(int index, std::string_view text);
  DbResult<void> bind_int64(int index, std::int64_t value);
  DbResult<void> bind_null(int index);

  // true: a row is ready for the column readers; false: the statement is done.
  DbResult<bool> step();

  bool is_null(int column) const;
  DbResult<std::vector<std::uint8_t>> column_blob(int column) const;
  DbResult<std::int64_t> column_int64(int column) const;
  // Text or NULL (empty); the bytes are returned as stored, unvalidated.
  DbResult<std::optional<std::string>> column_text(int column) const;

 private:
  friend class Connection;
  struct Finalize {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  DbError error(int rc) const;
  DbError type_error(int column, const char* wanted) const;

  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

// Whether an open may bring a new database file into being.
enum class OpenMode {
  Existing,  // read-write; a missing file is an error, never created
  Create,    // read-write, creating a missing file
};

class Connection {
 public:
  // `path` is always a file path: names SQLite would read otherwise (":memory:",
  // the empty name, "file:" URIs) reach it as the file they spell. No
  // connection mutex (a connection never leaves its operation); extended
  // result codes on; busy timeout in milliseconds. The file is distrusted:
  // defensive mode, an untrusted schema, and no trigger or view stored in it
  // ever runs.
  static DbResult<Connection> open(const std::filesystem::path& path, OpenMode mode,
                                   int busy_timeout_ms);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  DbResult<Statement> prepare(std::string_view sql);
  // Runs a batch of statements that return no rows.
  DbResult<void> exec(const char* sql);

  sqlite3* handle() const noexcept { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  DbError error(int rc) const;

  std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace qelvo::client::db
