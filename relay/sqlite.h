// The relay's small RAII layer over the SQLite C API: a connection, statements
// prepared once and reused, positional binds and type-checked column reads.
// Statement texts are fixed; every value reaches SQLite through a bind.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "relay/store.h"

namespace qelvo::relay::sqlite {

class Statement {
 public:
  Statement() = default;
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  // Parameters are numbered from 1, as in the statement text.
  StoreResult<void> bind(int index, std::span<const std::uint8_t> bytes);
  StoreResult<void> bind(int index, std::int64_t value);
  StoreResult<void> bind(int index, std::nullptr_t);  // SQL NULL

  // true: a row is ready for the column readers; false: the statement is done.
  StoreResult<bool> step();
  // Steps to the end of a statement that returns no rows.
  StoreResult<void> run();
  // Ends the current use and clears the binds. A reading statement that is
  // not reset keeps its snapshot open and holds back the WAL checkpoint.
  void reset() noexcept;

  // Valid until the next step or reset.
  StoreResult<std::span<const std::uint8_t>> column_blob(int column) const;
  StoreResult<std::int64_t> column_int(int column) const;
  bool column_is_null(int column) const noexcept;

  template <std::size_t N>
  StoreResult<std::array<std::uint8_t, N>> column_fixed(int column) const {
    auto bytes = column_blob(column);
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
  StoreError error(int rc) const;
  StoreError length_error(int column, std::size_t got, std::size_t wanted) const;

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

class Connection {
 public:
  // Opens an existing file read-write (the caller creates it with the mode it
  // wants), never as a URI, without a connection mutex: a connection is used
  // by one thread at a time. Extended result codes, the busy timeout, the
  // defensive flag on and the schema distrusted (no functions with side
  // effects inside triggers or views of a file somebody else may have edited).
  static StoreResult<Connection> open(const std::string& path, int busy_timeout_ms);

  Connection() = default;
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  StoreResult<Statement> prepare(std::string_view sql);
  // Runs statements that return no rows.
  StoreResult<void> exec(const char* sql);
  // Runs one statement and returns its first column of its first row as text
  // (empty when there is no row): for pragmas that answer.
  StoreResult<std::string> query_text(std::string_view sql);

  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  std::int64_t changes() const noexcept { return sqlite3_changes64(db_.get()); }
  // False while a transaction is open; SQLite ends one by itself after some
  // errors (a full disk, an I/O error), which the caller must notice.
  bool in_transaction() const noexcept { return sqlite3_get_autocommit(db_.get()) == 0; }

 private:
  struct Close {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  StoreError error(int rc) const;

  std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace qelvo::relay::sqlite
