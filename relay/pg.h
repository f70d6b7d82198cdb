// The relay's RAII layer over libpq: a connection opened and driven without
// ever blocking past a deadline, statements prepared once per connection,
// parameters bound in binary form (outside text never reaches the SQL), and
// typed reads of binary results. A pipeline sends a whole batch of
// statements and one Sync in one go, so a transaction of many writes costs
// one round trip.
#pragma once

#include <libpq-fe.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelvo::relay::pg {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// What went wrong talking to the database. `sqlstate` is the server's code
// when the server refused a statement; `timed_out` when it did not answer in
// time (a connection that failed or ran out of time is closed, and says so
// through Connection::broken()).
struct Error {
  Error(std::string text, std::string state = {}, bool is_timeout = false)
      : message(std::move(text)), sqlstate(std::move(state)), timed_out(is_timeout) {}
  static Error timeout(std::string text) { return Error(std::move(text), {}, true); }

  std::string message;
  std::string sqlstate;
  bool timed_out = false;

  // A conflict between concurrent transactions (a deadlock or a
  // serialization failure): the same transaction may simply run again.
  bool retryable() const { return sqlstate == "40P01" || sqlstate == "40001"; }
};

template <class T>
using Result = std::expected<T, Error>;

// Type oids of the parameters the relay binds.
inline constexpr Oid kBool = 16;
inline constexpr Oid kBytea = 17;
inline constexpr Oid kInt8 = 20;
inline constexpr Oid kText = 25;
inline constexpr Oid kByteaArray = 1001;
inline constexpr Oid kInt8Array = 1016;

// The values of one statement's parameters, each in binary form. The
// buffers are owned here, so a batch can be built before it is sent.
class Params {
 public:
  Params& bytes(std::span<const std::uint8_t> value);
  Params& int64(std::int64_t value);
  Params& boolean(bool value);
  Params& text(std::string_view value);
  Params& null();
  Params& bytes_array(std::span<const std::span<const std::uint8_t>> values);
  Params& int64_array(std::span<const std::int64_t> values);

  int count() const { return static_cast<int>(values_.size()); }
  // Pointers into this object: valid while it lives and is not changed.
  const char* const* values() const;
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  std::vector<std::uint8_t>& next(bool is_null);

  std::vector<std::vector<std::uint8_t>> values_;
  std::vector<bool> null_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
  mutable std::vector<const char*> pointers_;
};

// One statement's result, read in binary form.
class Rows {
 public:
  Rows() = default;
  explicit Rows(PGresult* r) : r_(r) {}

  int count() const { return r_ ? PQntuples(r_.get()) : 0; }
  bool is_null(int row, int column) const { return PQgetisnull(r_.get(), row, column) != 0; }
  std::span<const std::uint8_t> bytes(int row, int column) const;
  // Integers of any width (int2, int4, int8) in network order.
  Result<std::int64_t> int64(int row, int column) const;
  Result<bool> boolean(int row, int column) const;
  // A one-dimensional array of integers (int4 or int8) without NULLs.
  Result<std::vector<std::int64_t>> int64_array(int row, int column) const;
  template <std::size_t N>
  Result<std::array<std::uint8_t, N>> fixed(int row, int column) const {
    const auto b = bytes(row, column);
    if (b.size() != N) return std::unexpected(column_error(column, b.size(), N));
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), b.data(), N);
    return out;
  }

 private:
  Error column_error(int column, std::size_t got, std::size_t want) const;
  struct Clear {
    void operator()(PGresult* r) const noexcept { PQclear(r); }
  };
  std::unique_ptr<PGresult, Clear> r_;
};

// A statement prepared on every connection under its name.
struct Prepared {
  const char* name;
  std::string_view sql;
  std::vector<Oid> types;
};

// One statement of a pipeline: a prepared one and its parameters.
struct Call {
  const Prepared* statement;
  Params params;
};

// A pipeline that did not come through: the statement the server refused
// (and so rolled the whole implicit transaction back), or none when the
// connection itself failed and what the server did is unknown.
struct PipelineError {
  Error error;
  std::optional<std::size_t> failed_at;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Opens `uri` (a libpq connection URI or key=value string), sets the
  // session's own settings, prepares `statements` and, until `deadline`, is
  // given every step of the way. No password or other part of the URI ever
  // appears in an error.
  static Result<Connection> open(const std::string& uri,
                                 std::span<const Prepared* const> statements,
                                 std::chrono::milliseconds session_timeout, Deadline deadline);

  explicit operator bool() const { return conn_ != nullptr; }
  bool broken() const;
  // Whether an idle connection is still worth using: a server that ended it
  // (a restart, an administrator) has said so on the socket, and reading
  // that without waiting shows it before a request is lost on it.
  bool alive();

  // A simple-protocol script (several statements allowed, no parameters).
  Result<void> exec(std::string_view sql, Deadline deadline);
  // One prepared statement in its own implicit transaction.
  Result<Rows> run(const Prepared& statement, const Params& params, Deadline deadline);
  // One statement that is not prepared (for the rare ones: the layout's
  // checks), with its parameters bound all the same.
  Result<Rows> query(std::string_view sql, const Params& params, Deadline deadline);
  // Every call in one implicit transaction, sent at once and committed at
  // the Sync that ends them: either every result comes back and the
  // transaction committed, or it did not commit (or, on a broken
  // connection, its fate is unknown).
  std::expected<std::vector<Rows>, PipelineError> pipeline(std::span<const Call> calls,
                                                           Deadline deadline);

  // Waits until the socket has something to read or the deadline passes,
  // then takes every notification that arrived: (channel, payload) pairs.
  // Wakes early when `wake_fd` becomes readable (it is not read).
  Result<std::vector<std::pair<std::string, std::string>>> wait_notifications(Deadline deadline,
                                                                              int wake_fd = -1);

  void close() { conn_.reset(); }

 private:
  explicit Connection(PGconn* c) : conn_(c) {}

  Result<void> flush(Deadline deadline);
  Result<Rows> one_result(Deadline deadline);
  Result<void> wait_readable_until_not_busy(Deadline deadline);
  Error broken_error(std::string_view what);
  Error timeout_error();

  struct Finish {
    void operator()(PGconn* c) const noexcept { PQfinish(c); }
  };
  std::unique_ptr<PGconn, Finish> conn_;
};

// Where the relay's log may say it stores: the host, port and database of
// a URI, never its user name, password or options.
std::string describe(const std::string& uri);

}  // namespace qelvo::relay::pg
