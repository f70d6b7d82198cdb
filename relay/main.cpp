// qelvo-relay: keeps prekey bundles and queues encrypted envelopes for the
// qelvo chat client, over WebSocket (or WebSocket over TLS).
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "relay/config.h"
#include "relay/log.h"
#include "relay/pg_store.h"
#include "relay/server.h"
#include "relay/sqlite_store.h"

namespace {

using qelvo::relay::Config;
namespace fs = std::filesystem;

// Exit status for a command line or configuration that is refused; failures while opening the
// store or starting the server give 1 instead.
constexpr int kUsage = 2;

// Splits at the colon before the port and fills config only once everything has passed, so a
// refused text leaves it untouched. "[::1]:9001" gives host "::1" and port 9001; "localhost" has
// no colon and ":9001" no host, so both are refused. The host is not resolved or otherwise checked
// here.
bool parse_listen(const std::string& text, Config& config) {
  std::string host;
  std::string port;
  if (text.starts_with('[')) {  // [v6 address]:port
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon is taken, so whatever stands before it, further colons included, becomes the
    // host.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five characters at most keep the sum below from overflowing: the largest is 99999, which the
  // 65535 limit then refuses. Port 0 passes, since it asks for any free port.
  if (host.empty() || port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  config.listen_host = host;
  config.listen_port = static_cast<std::uint16_t>(value);
  return true;
}

// An unset and an empty HOME are treated alike: the path then starts at the working directory, as
// ./.qelvo-relay/relay.db.
fs::path default_db() {
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr && *home != '\0' ? home : ".") / ".qelvo-relay" / "relay.db";
}

// Hands the status back so that callers can write "return fail(...)". The text goes through the
// log's quoting, so a message with spaces is printed inside double quotes and a line break in a
// library's message cannot split the line.
int fail(const std::string& text, int status) {
  std::fprintf(stderr, "error: %s\n", qelvo::relay::log::quote(text).c_str());
  return status;
}

// Serves until a signal, then commits what the store still holds.
template <class S>
int serve(const Config& config, S& store) {
  {
    // The inner block destroys the server before the store is closed, because the server holds a
    // reference to the store and its requests may still use it. A failed start returns from inside
    // the block, so that path does not reach store.close().
    qelvo::relay::Server server(config, store);
    server.stop_on_signals();
    if (auto started = server.start(); !started) return fail(started.error(), 1);
    server.wait();
  }
  store.close();
  // The temporary is destroyed at the end of this statement, and its destructor is what writes the
  // line.
  qelvo::relay::log::Line("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  std::string listen = "127.0.0.1:9001";
  std::string db;
  std::string tls_cert, tls_key;
  // Options that need a conversion are parsed into plain locals and copied into config after
  // parsing; the others below are bound directly to config's fields, whose initial values thereby
  // serve as the defaults.
  unsigned min_difficulty = Config::kMinDifficultyFloor;
  double idle_s = 60, request_s = 15, handshake_s = 10;
  std::int64_t queue_max_age_s = config.queue_max_age.count();

  CLI::App app{
      "qelvo-relay: keeps prekey bundles and queues encrypted envelopes for qelvo clients"};
  // Options copy these settings when they are added, so this must come before the first
  // add_option. It makes the help text show each variable's value at that moment as the default.
  app.option_defaults()->always_capture_default();
  app.set_version_flag("--version", std::string("qelvo-relay ") + QELVO_VERSION,
                       "Print the program's version and exit");
  app.add_option("--listen", listen, "HOST:PORT to listen on ([v6]:PORT for IPv6; port 0: any)");
  app.add_option("--db", db,
                 "store: a file (SQLite; default ~/.qelvo-relay/relay.db) or a PostgreSQL URI "
                 "(postgresql://... or postgres://..., shared by several relay nodes)");
  unsigned db_writers = 2, db_readers = 8;
  double db_timeout_s = 5;
  app.add_option("--db-write-connections", db_writers,
                 "PostgreSQL: connections carrying writes (each one transaction at a time)")
      ->check(CLI::Range(1u, 256u));
  app.add_option("--db-read-connections", db_readers, "PostgreSQL: connections carrying reads")
      ->check(CLI::Range(1u, 256u));
  app.add_option(
         "--db-timeout", db_timeout_s,
         "PostgreSQL: seconds to connect or to wait for any answer before the request fails")
      ->check(CLI::Range(0.1, 3600.0));
  app.add_option("--tls-cert", tls_cert, "PEM certificate chain: serve wss (needs --tls-key)")
      ->check(CLI::ExistingFile);
  app.add_option("--tls-key", tls_key, "PEM private key for --tls-cert")->check(CLI::ExistingFile);
  app.add_option("--min-difficulty", min_difficulty,
                 "proof-of-work bits a Send must state and reach (18 or more)")
      ->check(CLI::Range(18u, 255u));
  app.add_option("--max-olm-message", config.max_olm_message, "largest Olm message, bytes")
      ->check(CLI::PositiveNumber);
  app.add_option("--max-message", config.max_ws_message, "largest WebSocket message, bytes")
      ->check(CLI::PositiveNumber);
  app.add_option("--max-prekeys", config.max_prekeys_per_publish,
                 "most one-time prekeys in one publish");
  app.add_option("--max-pool-prekeys", config.max_pool_prekeys,
                 "one-time prekeys kept per identity (the oldest beyond go)")
      ->check(CLI::PositiveNumber);
  app.add_option("--queue-cap", config.queue_cap, "envelopes queued per recipient")
      ->check(CLI::PositiveNumber);
  app.add_option("--queue-max-age", queue_max_age_s,
                 "seconds an envelope stays queued before it is dropped")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{100} * 365 * 24 * 3600));
  app.add_option("--fetch-reply-bytes", config.fetch_reply_bytes,
                 "encoded envelopes in one Fetch reply, bytes (at least one envelope is sent)")
      ->check(CLI::PositiveNumber);
  // Zero has to pass the check because it switches the limit off, hence NonNegativeNumber here
  // where most sizes and timeouts demand a positive number.
  app.add_option("--rate", config.per_connection.per_second,
                 "requests per second per connection (0: no limit)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--rate-burst", config.per_connection.burst, "burst allowed per connection")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--source-rate", config.per_source.per_second,
                 "requests per second per source address (0: no limit)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--source-burst", config.per_source.burst, "burst allowed per source address")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--max-connections", config.max_connections, "open connections in total")
      ->check(CLI::PositiveNumber);
  app.add_option("--max-connections-per-source", config.max_connections_per_source,
                 "open connections per source address")
      ->check(CLI::PositiveNumber);
  bool no_push = false;
  app.add_flag("--no-push", no_push,
               "offer no push-1: clients poll (as with a relay of the first protocol version)");
  app.add_option("--idle-timeout", idle_s, "seconds to wait for a (whole) request")
      ->check(CLI::PositiveNumber);
  app.add_option("--request-timeout", request_s, "seconds to handle a request and write its reply")
      ->check(CLI::PositiveNumber);
  app.add_option("--handshake-timeout", handshake_s, "seconds for the TLS and WebSocket handshakes")
      ->check(CLI::PositiveNumber);
  app.add_option("--threads", config.io_threads, "network threads")->check(CLI::Range(1u, 256u));
  app.add_option("--store-threads", config.store_threads, "threads running store reads")
      ->check(CLI::Range(1u, 1024u));

  try {
    // Help and version requests also arrive as exceptions, and both types derive from ParseError,
    // so their handlers must come first; otherwise asking for help would end with the usage
    // status.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Called for the message it prints; CLI11's own exit code is dropped in favour of kUsage.
    app.exit(e);
    return kUsage;
  }

  if (!parse_listen(listen, config)) return fail("--listen takes HOST:PORT", kUsage);
  // The cast loses nothing, because the option's range check has already limited the value to 18
  // to 255.
  config.min_difficulty = static_cast<std::uint8_t>(min_difficulty);
  if (!tls_cert.empty()) config.tls_cert = tls_cert;
  if (!tls_key.empty()) config.tls_key = tls_key;
  // Converting by way of milliseconds keeps fractions of a second: 1.5 becomes 1500 ms. Anything
  // finer than a millisecond is cut off.
  const auto seconds = [](double s) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(s * 1000));
  };
  config.idle_timeout = seconds(idle_s);
  config.request_timeout = seconds(request_s);
  config.handshake_timeout = seconds(handshake_s);
  config.push = !no_push;
  config.queue_max_age = std::chrono::seconds(queue_max_age_s);
  // The form of --db picks the store: a PostgreSQL URI selects PgStore, anything else is a file
  // path for SQLite, and an empty value means the default file. With a URI db_path stays empty, so
  // the connection string is not mistaken for a file name.
  const bool shared = qelvo::relay::PgStore::is_uri(db);
  config.db_path = db.empty() ? default_db() : fs::path(shared ? "" : db);
  // Runs after every field has been filled in, so it sees the final configuration, and before
  // anything is created on disk or a database is contacted.
  if (auto why = qelvo::relay::check(config); !why.empty()) return fail(why, kUsage);

  // Everything the relay creates (the store, its journal files, the data
  // directory) is for its owner only.
  ::umask(077);
  // Handed to whichever store is opened, so both report dropped envelopes as the same log event.
  const auto expired = [](std::uint64_t count) {
    qelvo::relay::log::Line("expired").kv("count", count);
  };
  if (shared) {
    qelvo::relay::PgStore::Options options;
    options.write_connections = db_writers;
    options.read_connections = db_readers;
    options.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(db_timeout_s * 1000));
    // A write waits for a connection at most as long as its request may take.
    options.queue_timeout = config.request_timeout;
    options.queue_max_age = config.queue_max_age;
    options.expired = expired;
    // The detail is left off when empty, so the line then carries just the event's name.
    options.log = [](std::string_view event, std::string_view detail) {
      qelvo::relay::log::Line line(event);
      if (!detail.empty()) line.kv("detail", detail);
    };
    auto store = qelvo::relay::PgStore::open(db, std::move(options));
    if (!store) return fail(store.error().message, 1);
    // The first star unwraps the result and the second the pointer it holds. The store lives in
    // this scope, so it outlasts the server that serve creates.
    return serve(config, **store);
  }

  // A bare file name such as "relay.db" has no parent, and there is nothing to create. A directory
  // that already exists sets no error, so a restart passes through here unchanged.
  if (const auto dir = config.db_path.parent_path(); !dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", dir.string(), ec.message()), 1);
  }
  qelvo::relay::SqliteStore::Options store_options;
  store_options.queue_max_age = config.queue_max_age;
  store_options.expired = expired;
  auto store = qelvo::relay::SqliteStore::open(config.db_path, std::move(store_options));
  if (!store) {
    return fail(
        fmt::format("cannot open the store {}: {}", config.db_path.string(), store.error().message),
        1);
  }
  return serve(config, **store);
}
