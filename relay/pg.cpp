/*
 * Runs PostgreSQL requests over libpq's non-blocking interface, so that each network wait ends at
 * a deadline the caller gives. Params encodes arguments in the binary wire format, Connection
 * sends them and collects the results, and Rows decodes the binary columns. Each request follows
 * one path: queue it in libpq, flush, wait until a result can be read without blocking, then drain
 * the results to their end so the connection is ready for the next request. A refusal by the
 * server leaves the connection usable, while a lost connection or a missed deadline closes it, and
 * later requests then fail at once.
 */
#include "relay/pg.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace qelvo::relay::pg {
namespace {

// Most significant byte first, as PostgreSQL's binary format requires: 8 is appended as 00 00 00
// 08.
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Signed values come in as their two's complement bits, so -1 is appended as eight FF bytes.
void put_be64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The header of a one-dimensional array in binary form, without NULLs. An
// empty array has no dimensions at all.
void put_array_header(std::vector<std::uint8_t>& out, Oid element, std::size_t count) {
  // This form takes 12 bytes and the one below 20. The caller appends the elements after it, each
  // preceded by its own four-byte length.
  if (count == 0) {
    put_be32(out, 0);
    put_be32(out, 0);
    put_be32(out, element);
    return;
  }
  put_be32(out, 1);  // dimensions
  put_be32(out, 0);  // no NULL elements
  put_be32(out, element);
  put_be32(out, static_cast<std::uint32_t>(count));
  put_be32(out, 1);  // lower bound
}

// libpq's messages end with a line break; the log wants one line.
std::string one_line(const char* text) {
  // A null pointer and a text of nothing but breaks and spaces both end up as "unknown error", so
  // a message is never blank. "ERROR: a\nDETAIL: b\n" becomes "ERROR: a DETAIL: b".
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  std::ranges::replace(s, '\n', ' ');
  return s.empty() ? std::string("unknown error") : s;
}

// Time left in the form poll takes. A passed deadline gives 0, which makes poll return at once
// instead of the endless wait a negative number would mean. The cap of 1,000,000 ms keeps a
// distant deadline within int.
int millis_until(Deadline deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1'000'000));
}

// 1: ready; 0: the deadline passed; -1: poll failed. `revents` gets what
// the socket is ready for.
int wait_fd(int fd, short events, Deadline deadline, short& revents, int wake_fd = -1) {
  // A signal interrupts poll without any readiness; going round again recomputes the time left, so
  // repeated signals do not stretch the deadline.
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, millis_until(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    revents = fds[0].revents;
    // Poll can run out before the deadline, because the time was capped or rounded down to whole
    // milliseconds. That counts as ready with `revents` at 0, and callers that loop simply check
    // again. A ready wake_fd also returns 1, possibly with `revents` at 0.
    if (n == 0) return Clock::now() >= deadline ? 0 : 1;
    return 1;
  }
}

Error server_error(const PGresult* r) {
  Error e(one_line(PQresultErrorMessage(r)));
  // Errors that libpq raises itself carry no SQLSTATE, so the field is then left as Error's
  // constructor set it.
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (state != nullptr) e.sqlstate = state;
  return e;
}

bool succeeded(const PGresult* r) {
  const auto s = PQresultStatus(r);
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

}  // namespace

// ------------------------------------------------------------------ Params

std::vector<std::uint8_t>& Params::next(bool is_null) {
  // Appends one slot to four parallel vectors, which must stay the same length because libpq reads
  // them by a common index. Format 1 means binary. The length starts at 0, so whoever fills the
  // returned buffer must set it afterwards, and should do so before adding another parameter.
  values_.emplace_back();
  null_.push_back(is_null);
  formats_.push_back(1);
  lengths_.push_back(0);
  return values_.back();
}

Params& Params::bytes(std::span<const std::uint8_t> value) {
  auto& v = next(false);
  v.assign(value.begin(), value.end());
  lengths_.back() = static_cast<int>(v.size());
  return *this;
}

Params& Params::int64(std::int64_t value) {
  auto& v = next(false);
  put_be64(v, static_cast<std::uint64_t>(value));
  lengths_.back() = 8;
  return *this;
}

Params& Params::boolean(bool value) {
  auto& v = next(false);
  v.push_back(value ? 1 : 0);
  lengths_.back() = 1;
  return *this;
}

// Text has the same bytes in binary form as in text form, and needs no terminator because its
// length is passed along.
Params& Params::text(std::string_view value) {
  auto& v = next(false);
  v.assign(value.begin(), value.end());
  lengths_.back() = static_cast<int>(v.size());
  return *this;
}

// The flag, not the empty buffer, is what makes this NULL: values() turns it into a null pointer,
// and libpq ignores the length.
Params& Params::null() {
  next(true);
  return *this;
}

// Two 32-byte items take 20 + 2 * (4 + 32) = 92 bytes.
Params& Params::bytes_array(std::span<const std::span<const std::uint8_t>> values) {
  auto& v = next(false);
  put_array_header(v, kBytea, values.size());
  for (const auto& item : values) {
    put_be32(v, static_cast<std::uint32_t>(item.size()));
    v.insert(v.end(), item.begin(), item.end());
  }
  lengths_.back() = static_cast<int>(v.size());
  return *this;
}

// Every element has the fixed length 8, so three values take 20 + 3 * 12 = 56 bytes.
Params& Params::int64_array(std::span<const std::int64_t> values) {
  auto& v = next(false);
  put_array_header(v, kInt8, values.size());
  for (const std::int64_t item : values) {
    put_be32(v, 8);
    put_be64(v, static_cast<std::uint64_t>(item));
  }
  lengths_.back() = static_cast<int>(v.size());
  return *this;
}

// Rebuilds the pointer table on each call, since adding parameters may move the buffers. The
// result is valid until this object changes or goes away. Although const, the method writes to
// pointers_, so one Params must not be used by two threads at once.
const char* const* Params::values() const {
  pointers_.resize(values_.size());
  for (std::size_t i = 0; i < values_.size(); ++i) {
    // An empty value that is not NULL still needs a pointer.
    static const char kEmpty = 0;
    pointers_[i] = null_[i]             ? nullptr
                   : values_[i].empty() ? &kEmpty
                                        : reinterpret_cast<const char*>(values_[i].data());
  }
  return pointers_.data();
}

// ------------------------------------------------------------------ Rows

std::span<const std::uint8_t> Rows::bytes(int row, int column) const {
  // A view into the result's own memory, valid only while that result is kept. NULL and an empty
  // value both come out as an empty span; is_null tells them apart.
  const auto* p = reinterpret_cast<const std::uint8_t*>(PQgetvalue(r_.get(), row, column));
  const int n = PQgetlength(r_.get(), row, column);
  return {p, static_cast<std::size_t>(std::max(n, 0))};
}

Result<std::int64_t> Rows::int64(int row, int column) const {
  if (is_null(row, column)) return std::unexpected(Error{fmt::format("column {} is NULL", column)});
  const auto b = bytes(row, column);
  // Accepts smallint, integer and bigint columns alike, by their widths of 2, 4 and 8 bytes.
  if (b.size() != 2 && b.size() != 4 && b.size() != 8) {
    return std::unexpected(column_error(column, b.size(), 8));
  }
  // Starting from all ones keeps a narrow negative number negative: the two bytes FF FE are
  // shifted in below the ones and give -2, where a start from zero would give 65534.
  std::uint64_t v = (b[0] & 0x80) != 0 ? ~std::uint64_t{0} : 0;  // sign-extended
  for (const std::uint8_t byte : b) v = v << 8 | byte;
  return static_cast<std::int64_t>(v);
}

Result<bool> Rows::boolean(int row, int column) const {
  const auto b = bytes(row, column);
  // NULL has length 0 and so fails here as well, without a check of its own.
  if (b.size() != 1) return std::unexpected(column_error(column, b.size(), 1));
  return b[0] != 0;
}

Result<std::vector<std::int64_t>> Rows::int64_array(int row, int column) const {
  if (is_null(row, column)) return std::unexpected(Error{fmt::format("column {} is NULL", column)});
  const auto b = bytes(row, column);
  std::size_t at = 0;
  // Reads the next n bytes as a sign-extended big-endian number and moves on, or returns nothing
  // when fewer remain. Since `at` advances only after that check, it never passes the end and the
  // subtraction cannot wrap.
  auto word = [&](std::size_t n) -> std::optional<std::uint64_t> {
    if (b.size() - at < n) return std::nullopt;
    std::uint64_t v = n > 0 && (b[at] & 0x80) != 0 ? ~std::uint64_t{0} : 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | b[at + i];
    at += n;
    return v;
  };
  const Error malformed(fmt::format("column {} is not an array of integers", column));
  // The three reads depend on their order, which is the order of the header's fields. An empty
  // array ends after them, so the count and lower bound are read only once a dimension is known to
  // exist.
  const auto dims = word(4), flags = word(4), type = word(4);
  if (!dims || !flags || !type || *dims > 1 || *flags != 0) return std::unexpected(malformed);
  std::vector<std::int64_t> out;
  if (*dims == 0) return out;
  const auto count = word(4), lower = word(4);
  // The count is bounded by the bytes received before it sizes the reservation, so a corrupt
  // header cannot ask for a huge allocation. A negative count is sign-extended to a very large
  // number and fails the same test. The lower bound is read just to step over it.
  if (!count || !lower || *count > b.size()) return std::unexpected(malformed);
  out.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto length = word(4);
    // A NULL element has length -1 and is refused here too, as is any element that is neither
    // integer nor bigint in width.
    if (!length || (*length != 4 && *length != 8)) return std::unexpected(malformed);
    const auto value = word(static_cast<std::size_t>(*length));
    if (!value) return std::unexpected(malformed);
    out.push_back(static_cast<std::int64_t>(*value));
  }
  return out;
}

Error Rows::column_error(int column, std::size_t got, std::size_t want) const {
  return Error{fmt::format("column {} holds {} bytes, expected {}", column, got, want)};
}

// ------------------------------------------------------------------ Connection

Result<Connection> Connection::open(const std::string& uri,
                                    std::span<const Prepared* const> statements,
                                    std::chrono::milliseconds session_timeout, Deadline deadline) {
  // The final argument 1 below lets libpq expand a whole URI given as dbname. The application name
  // is a fallback, so one set in the URI wins.
  const char* keywords[] = {"dbname", "fallback_application_name", nullptr};
  const char* values[] = {uri.c_str(), "qelvo-relay", nullptr};
  // From here on `c` owns the connection, so each early return closes it.
  Connection c(PQconnectStartParams(keywords, values, 1));
  if (!c.conn_) return std::unexpected(Error{"out of memory connecting to the database"});
  if (PQstatus(c.conn_.get()) == CONNECTION_BAD) {
    return std::unexpected(c.broken_error("cannot connect to the database"));
  }
  // Connecting: the socket may change between steps (another address).
  for (PostgresPollingStatusType step = PGRES_POLLING_WRITING;;) {
    // The loop starts as though libpq had asked to write, which is the state its documentation
    // prescribes before the first PQconnectPoll.
    if (step == PGRES_POLLING_OK) break;
    if (step == PGRES_POLLING_FAILED) {
      return std::unexpected(c.broken_error("cannot connect to the database"));
    }
    short revents = 0;
    const int ready = wait_fd(PQsocket(c.conn_.get()),
                              step == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline, revents);
    if (ready == 0) {
      Error e = Error::timeout("timed out connecting to the database");
      return std::unexpected(e);
    }
    if (ready < 0) return std::unexpected(c.broken_error("cannot connect to the database"));
    step = PQconnectPoll(c.conn_.get());
  }
  // The server's notices (and its farewell when it ends a session) would
  // go to standard error as libpq's own lines, past the relay's log; what
  // matters reaches the log as the failure of a request.
  PQsetNoticeProcessor(
      c.conn_.get(), [](void*, const char*) {}, nullptr);
  // Without this, sending could block inside libpq, where no deadline applies; flush relies on
  // PQflush returning with data still unsent.
  if (PQsetnonblocking(c.conn_.get(), 1) != 0) {
    return std::unexpected(c.broken_error("cannot configure the database connection"));
  }
  // Every statement is bounded on the server too, so a node that has gone
  // leaves no lock held for long; and a commit is durable before it is
  // reported, whatever the server's default.
  const auto ms = std::max<long long>(session_timeout.count(), 1);
  // The number is in milliseconds and at least 1, because 0 would switch these server limits off.
  // Several statements fit in one text here because exec uses the simple query protocol, which is
  // also why this runs before pipeline mode is entered.
  const std::string settings = fmt::format(
      "SET statement_timeout = {0}; SET lock_timeout = {0}; "
      "SET idle_in_transaction_session_timeout = {0}; SET synchronous_commit = on; "
      "SET client_min_messages = warning",
      ms);
  if (auto r = c.exec(settings, deadline); !r) return std::unexpected(r.error());

  // All statements are prepared in one round trip instead of one each.
  if (!statements.empty()) {
    if (PQenterPipelineMode(c.conn_.get()) != 1) {
      return std::unexpected(c.broken_error("cannot prepare statements"));
    }
    for (const Prepared* s : statements) {
      const std::string sql(s->sql);
      if (PQsendPrepare(c.conn_.get(), s->name, sql.c_str(), static_cast<int>(s->types.size()),
                        s->types.data()) != 1) {
        return std::unexpected(c.broken_error("cannot prepare statements"));
      }
    }
    if (PQpipelineSync(c.conn_.get()) != 1) {
      return std::unexpected(c.broken_error("cannot prepare statements"));
    }
    if (auto r = c.flush(deadline); !r) return std::unexpected(r.error());
    std::optional<Error> refused;
    for (;;) {
      if (auto r = c.wait_readable_until_not_busy(deadline); !r) return std::unexpected(r.error());
      PGresult* raw = PQgetResult(c.conn_.get());
      // A null only marks the end of one statement's results; the loop ends at the Sync's result.
      // Reading up to that point is required, as pipeline mode cannot be left while results are
      // pending.
      if (raw == nullptr) continue;
      Rows r(raw);
      const auto status = PQresultStatus(raw);
      if (status == PGRES_PIPELINE_SYNC) break;
      // Only the first refusal is kept, since the server skips the statements after it up to the
      // Sync.
      if (status == PGRES_FATAL_ERROR && !refused) refused = server_error(raw);
    }
    if (PQexitPipelineMode(c.conn_.get()) != 1) {
      return std::unexpected(c.broken_error("cannot prepare statements"));
    }
    if (refused) return std::unexpected(*refused);
  }
  return c;
}

bool Connection::broken() const {
  return !conn_ || PQstatus(conn_.get()) != CONNECTION_OK;
}

// Checks an idle connection without waiting: the deadline is the present moment, so poll only
// reports what is already there. At most eight reads are made, which bounds the time spent on a
// server that keeps sending.
bool Connection::alive() {
  // The farewell comes first and the end of the stream after it: read
  // until nothing more is waiting.
  for (int reads = 0; reads < 8 && !broken(); ++reads) {
    short revents = 0;
    const int ready = wait_fd(PQsocket(conn_.get()), POLLIN, Clock::now(), revents);
    if (ready < 0) {
      conn_.reset();
      return false;
    }
    // Nothing is waiting to be read, so the status libpq has by now decides the answer.
    if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) break;
    if (PQconsumeInput(conn_.get()) != 1) {
      conn_.reset();
      return false;
    }
    (void)PQisBusy(conn_.get());  // parses what came, so a notice is taken now
  }
  return !broken();
}

// The message belongs to the connection, so it is copied into the error before the reset frees it.
Error Connection::broken_error(std::string_view what) {
  Error e{fmt::format("{}: {}", what, one_line(conn_ ? PQerrorMessage(conn_.get()) : nullptr))};
  conn_.reset();
  return e;
}

// Closes the connection as well, because the late answer could still arrive and be taken for the
// result of the next request.
Error Connection::timeout_error() {
  conn_.reset();
  return Error::timeout("the database did not answer in time");
}

// Sends what libpq has buffered, reading meanwhile so that a server busy
// writing results to us cannot stall both sides.
Result<void> Connection::flush(Deadline deadline) {
  for (;;) {
    const int rc = PQflush(conn_.get());
    // PQflush gives 0 when everything is sent, 1 when data is left and a negative number on
    // failure; only the middle case goes on to wait.
    if (rc == 0) return {};
    if (rc < 0) return std::unexpected(broken_error("lost the database connection"));
    short revents = 0;
    const int ready = wait_fd(PQsocket(conn_.get()), POLLIN | POLLOUT, deadline, revents);
    if (ready == 0) return std::unexpected(timeout_error());
    if (ready < 0) return std::unexpected(broken_error("lost the database connection"));
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && PQconsumeInput(conn_.get()) != 1) {
      return std::unexpected(broken_error("lost the database connection"));
    }
  }
}

Result<void> Connection::wait_readable_until_not_busy(Deadline deadline) {
  // Once PQisBusy gives 0, PQgetResult returns without blocking, which is why each caller comes
  // here before every call to it.
  while (PQisBusy(conn_.get()) != 0) {
    short revents = 0;
    const int ready = wait_fd(PQsocket(conn_.get()), POLLIN, deadline, revents);
    if (ready == 0) return std::unexpected(timeout_error());
    if (ready < 0 || PQconsumeInput(conn_.get()) != 1) {
      return std::unexpected(broken_error("lost the database connection"));
    }
  }
  return {};
}

// For statements without parameters whose rows do not matter. The results are read to the closing
// null even after a refusal, since libpq takes no new command before that, and the first refusal
// is the one returned.
Result<void> Connection::exec(std::string_view sql, Deadline deadline) {
  if (!conn_) return std::unexpected(Error{"no database connection"});
  const std::string text(sql);
  if (PQsendQuery(conn_.get(), text.c_str()) != 1) {
    return std::unexpected(broken_error("lost the database connection"));
  }
  if (auto r = flush(deadline); !r) return r;
  std::optional<Error> refused;
  for (;;) {
    if (auto r = wait_readable_until_not_busy(deadline); !r) return r;
    PGresult* raw = PQgetResult(conn_.get());
    if (raw == nullptr) break;
    Rows r(raw);
    if (!succeeded(raw) && !refused) refused = server_error(raw);
  }
  // Tested before the refusal, because libpq also reports a lost connection as an error result;
  // returning that as a refusal would leave the dead connection in place.
  if (broken()) return std::unexpected(broken_error("lost the database connection"));
  if (refused) return std::unexpected(*refused);
  return {};
}

// The statement must be among those given to open, as it is called by name. The last argument asks
// for binary results, the form Rows decodes.
Result<Rows> Connection::run(const Prepared& statement, const Params& params, Deadline deadline) {
  if (!conn_) return std::unexpected(Error{"no database connection"});
  if (PQsendQueryPrepared(conn_.get(), statement.name, params.count(), params.values(),
                          params.lengths(), params.formats(), 1) != 1) {
    return std::unexpected(broken_error("lost the database connection"));
  }
  return one_result(deadline);
}

Result<Rows> Connection::query(std::string_view sql, const Params& params, Deadline deadline) {
  if (!conn_) return std::unexpected(Error{"no database connection"});
  const std::string text(sql);
  // With no types given the server infers them from the SQL, and the binary values must match: an
  // int64 parameter sends 8 bytes and so needs a place that takes a bigint.
  if (PQsendQueryParams(conn_.get(), text.c_str(), params.count(), nullptr, params.values(),
                        params.lengths(), params.formats(), 1) != 1) {
    return std::unexpected(broken_error("lost the database connection"));
  }
  return one_result(deadline);
}

Result<Rows> Connection::one_result(Deadline deadline) {
  if (auto r = flush(deadline); !r) return std::unexpected(r.error());
  std::optional<Rows> out;
  std::optional<Error> refused;
  for (;;) {
    if (auto r = wait_readable_until_not_busy(deadline); !r) return std::unexpected(r.error());
    PGresult* raw = PQgetResult(conn_.get());
    if (raw == nullptr) break;
    if (succeeded(raw)) {
      // Rows takes over the result and frees it later; a failed one is cleared by hand below.
      out.emplace(raw);
    } else {
      if (!refused) refused = server_error(raw);
      PQclear(raw);
    }
  }
  if (broken()) return std::unexpected(broken_error("lost the database connection"));
  if (refused) return std::unexpected(*refused);
  if (!out) return std::unexpected(Error{"the database returned no result"});
  return std::move(*out);
}

// Sends all calls in one round trip as a single transaction: either every statement takes effect
// or none does. The results stand at the same positions as their calls. An error names a
// statement's index when the server refused that statement, and no index when the connection
// itself failed.
std::expected<std::vector<Rows>, PipelineError> Connection::pipeline(std::span<const Call> calls,
                                                                     Deadline deadline) {
  auto lost = [this](std::string_view what) {
    return std::unexpected(PipelineError{broken_error(what), std::nullopt});
  };
  if (!conn_) return std::unexpected(PipelineError{Error{"no database connection"}, {}});
  if (PQenterPipelineMode(conn_.get()) != 1) return lost("lost the database connection");
  for (const Call& call : calls) {
    if (PQsendQueryPrepared(conn_.get(), call.statement->name, call.params.count(),
                            call.params.values(), call.params.lengths(), call.params.formats(),
                            1) != 1) {
      return lost("lost the database connection");
    }
  }
  if (PQpipelineSync(conn_.get()) != 1) return lost("lost the database connection");
  if (auto r = flush(deadline); !r) return std::unexpected(PipelineError{r.error(), std::nullopt});

  // Each statement's results end with a null; the Sync's result ends the
  // pipeline, once the implicit transaction has committed or rolled back.
  std::vector<Rows> out(calls.size());
  std::optional<PipelineError> refused;
  std::size_t index = 0;
  bool have = false;
  for (;;) {
    if (auto r = wait_readable_until_not_busy(deadline); !r) {
      return std::unexpected(PipelineError{r.error(), std::nullopt});
    }
    PGresult* raw = PQgetResult(conn_.get());
    // A null after a result closes that statement and moves the index on. With three calls of
    // which the second is refused, index 0 gets its rows, the refusal is recorded at index 1, the
    // third comes back as aborted, and the index ends at 3. A null without a result before it
    // checks for a lost connection, so the loop does not spin on a dead one.
    if (raw == nullptr) {
      if (have) {
        ++index;
        have = false;
      } else if (broken()) {
        return lost("lost the database connection");
      }
      continue;
    }
    const auto status = PQresultStatus(raw);
    if (status == PGRES_PIPELINE_SYNC) {
      PQclear(raw);
      break;
    }
    have = true;
    if (succeeded(raw) && index < out.size()) {
      out[index] = Rows(raw);
      continue;
    }
    if (status == PGRES_FATAL_ERROR && !refused) refused = PipelineError{server_error(raw), index};
    PQclear(raw);
  }
  // Done before a refusal is returned, so that the connection can serve ordinary requests again.
  if (PQexitPipelineMode(conn_.get()) != 1) return lost("lost the database connection");
  if (refused) return std::unexpected(*refused);
  // Fewer or more answers than calls means the two sides are out of step, so the connection is
  // closed rather than reused.
  if (index != calls.size()) {
    return std::unexpected(PipelineError{
        broken_error(fmt::format("the database answered {} of {} statements", index, calls.size())),
        std::nullopt});
  }
  return out;
}

// Returns channel and payload pairs after at most one wait. An empty list is not an error: the
// deadline passed, wake_fd became ready, or something other than a notification arrived, and the
// caller decides whether to wait again.
Result<std::vector<std::pair<std::string, std::string>>> Connection::wait_notifications(
    Deadline deadline, int wake_fd) {
  std::vector<std::pair<std::string, std::string>> out;
  auto take = [&] {
    while (PGnotify* n = PQnotifies(conn_.get())) {
      // Copying the strings may throw, and the notification is libpq's memory, so it is released
      // on that path too.
      try {
        out.emplace_back(n->relname, n->extra);
      } catch (...) {
        PQfreemem(n);
        throw;
      }
      PQfreemem(n);
    }
  };
  if (!conn_) return std::unexpected(Error{"no database connection"});
  // Notifications may have been read in along with an earlier request's results; waiting on the
  // socket first would leave them lying there.
  take();
  if (!out.empty()) return out;
  short revents = 0;
  const int ready = wait_fd(PQsocket(conn_.get()), POLLIN, deadline, revents, wake_fd);
  if (ready < 0) return std::unexpected(broken_error("lost the database connection"));
  // When only wake_fd was ready the socket is left alone. Nothing is read from wake_fd here, so it
  // stays ready until its owner drains it.
  if (ready > 0 && (revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    if (PQconsumeInput(conn_.get()) != 1) {
      return std::unexpected(broken_error("lost the database connection"));
    }
    take();
  }
  return out;
}

// Names the database by host, port and database name alone, so a user name or password in the URI
// stays out of the text. Host db1, port 5433 and database chat give "PostgreSQL host db1 port 5433
// database chat"; a URI that does not parse gives just "PostgreSQL".
std::string describe(const std::string& uri) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  if (error != nullptr) PQfreemem(error);
  if (options == nullptr) return "PostgreSQL";
  std::string host, port, dbname;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string_view key = o->keyword;
    // A host name wins over a numeric hostaddr in whichever order the two appear.
    if (key == "host" || (key == "hostaddr" && host.empty())) host = o->val;
    if (key == "port") port = o->val;
    if (key == "dbname") dbname = o->val;
  }
  PQconninfoFree(options);
  std::string out = "PostgreSQL";
  if (!host.empty()) out += " host " + host;
  if (!port.empty()) out += " port " + port;
  if (!dbname.empty()) out += " database " + dbname;
  return out;
}

}  // namespace qelvo::relay::pg
