#include "relay/server.h"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/tls_suites.h"
#include "relay/handler.h"
#include "relay/limits.h"
#include "relay/log.h"

namespace qelvo::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One connection's timing and stop state. Touched only on the connection's
// strand: by its session and by its watchdog.
struct Connection {
  // `longest_sleep` is the shortest of the phase timeouts: see watchdog.
  Connection(asio::any_io_executor executor, std::chrono::milliseconds longest_sleep)
      : ex(executor), timer(executor), longest_sleep(longest_sleep) {}

  // Every phase (handshake, waiting for a request, handling it) gets its own
  // deadline; past it the watchdog closes the socket, which ends whatever
  // operation is waiting. A client that trickles bytes cannot stretch it.
  // Moving the deadline never touches the timer (that would cost two
  // handler runs per request), so every timeout must be at least
  // `longest_sleep`.
  void set_deadline(std::chrono::milliseconds d) { deadline = Clock::now() + d; }

  asio::any_io_executor ex;
  asio::steady_timer timer;
  std::chrono::milliseconds longest_sleep;
  Clock::time_point deadline = Clock::time_point::max();
  bool busy = false;  // a request is being handled: a stop lets it finish
  bool stop_requested = false;
  bool finished = false;
  bool timed_out = false;
  std::function<void()> close_socket;  // set while the stream exists
};

// Sleeps until the deadline or for `longest_sleep`, whichever comes first,
// and looks again. A deadline set after the timer was armed lies at least
// `longest_sleep` after that moment, so the timer never wakes after it:
// timeouts are exact without the session ever cancelling the timer.
asio::awaitable<void> watchdog(std::shared_ptr<Connection> conn) {
  while (!conn->finished) {
    const auto now = Clock::now();
    conn->timer.expires_at(conn->deadline - now > conn->longest_sleep ? now + conn->longest_sleep
                                                                      : conn->deadline);
    co_await conn->timer.async_wait(kTuple);
    if (conn->finished) break;
    if (Clock::now() >= conn->deadline) {
      conn->timed_out = true;
      conn->deadline = Clock::time_point::max();
      if (conn->close_socket) conn->close_socket();
    }
  }
}

struct Stats {
  std::uint64_t requests = 0;
  std::uint64_t refused = 0;
};

}  // namespace

struct Server::Impl {
  Impl(Config c, Store& s)
      : config(std::move(c)),
        store(s),
        handler(config, store),
        pool(config.store_threads),
        control(asio::make_strand(ioc)),
        acceptor(control),
        signals(control),
        gate(config.max_connections, config.max_connections_per_source) {}

  Config config;
  Store& store;
  Handler handler;
  asio::io_context ioc;
  asio::thread_pool pool;
  std::optional<asio::ssl::context> tls;
  asio::strand<asio::io_context::executor_type> control;  // acceptor, signals, stop
  tcp::acceptor acceptor;
  asio::signal_set signals;
  ConnectionGate gate;
  std::atomic<bool> stopping{false};
  std::mutex registry_mutex;
  std::unordered_set<std::shared_ptr<Connection>> live;
  std::vector<std::thread> threads;
  std::uint16_t bound_port = 0;
  // Requests whose completion has not finished handing its reply over.
  std::mutex in_flight_mutex;
  std::condition_variable in_flight_done;
  std::size_t in_flight = 0;
  // Replies handed over by other threads and not yet taken up by the
  // io_context (guarded by in_flight_mutex). A commit answers many
  // connections at once; they travel together in one posted handler
  // instead of one cross-thread wakeup each.
  using Resume = std::move_only_function<void()>;
  std::vector<Resume> outbox;

  void deliver(Resume resume);
  void drain_outbox();

  asio::awaitable<Outcome> handle(ConnectionState& state, std::span<const std::uint8_t> bytes);
  template <class Ws>
  asio::awaitable<std::string> serve(Ws& ws, Connection& conn, ConnectionState& state,
                                     const std::string& peer, Stats& stats);
  asio::awaitable<void> session(tcp::socket socket, std::string source, std::string peer);
  asio::awaitable<void> accept_loop();
  void begin_stop();
};

// Reads block, so a Fetch is handled on the pool. Everything else is
// handled here on the connection's strand: a write is handed to the store
// and the connection waits for its commit without holding any thread, so one
// commit can carry the writes of every connection that sent one meanwhile.
// The reply comes back as a completion posted to the strand; the work guard
// travels inside it, because once it has run the server may stop and its
// io_context go away, and the thread that delivered it must not touch
// either afterwards (it only reports, through `in_flight`, that it is done).
asio::awaitable<Outcome> Server::Impl::handle(ConnectionState& state,
                                              std::span<const std::uint8_t> bytes) {
  auto initiate = [this, &state, bytes](auto resume) {
    auto packet = Handler::decode(bytes);
    auto guard = asio::make_work_guard(asio::get_associated_executor(resume));
    {
      std::lock_guard lock(in_flight_mutex);
      ++in_flight;
    }
    Handler::Reply finish = [this, resume = std::move(resume),
                             guard = std::move(guard)](Outcome out) mutable {
      deliver(
          [resume = std::move(resume), guard = std::move(guard), out = std::move(out)]() mutable {
            auto ex = guard.get_executor();
            // Usually run from drain_outbox on an io thread while the
            // connection's strand is idle, so the coroutine resumes right here.
            asio::dispatch(ex, [resume = std::move(resume), guard = std::move(guard),
                                out = std::move(out)]() mutable {
              guard.reset();
              std::move(resume)(std::move(out));
            });
          });
    };
    if (packet && Handler::blocks(*packet)) {
      asio::post(pool,
                 [this, &state, packet = std::move(*packet), finish = std::move(finish)]() mutable {
                   handler.handle(state, packet, std::move(finish));
                 });
    } else if (packet) {
      handler.handle(state, *packet, std::move(finish));
    } else {
      handler.handle(state, bytes, std::move(finish));
    }
  };
  // Named first (GCC 12; see client/worker.h).
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(initiate,
                                                                               asio::use_awaitable);
  Outcome out = co_await std::move(op);
  co_return out;
}

// The first reply into an empty outbox posts the handler that takes them
// all; the ones after it ride along. Each reply's work guard keeps the
// io_context running until that handler has run it. Counting the request
// done under the same lock is the last thing this thread does with the
// server, so `wait` may destroy it as soon as the count reaches zero.
void Server::Impl::deliver(Resume resume) {
  {
    std::lock_guard lock(in_flight_mutex);
    const bool first = outbox.empty();
    outbox.push_back(std::move(resume));
    if (!first) {
      // The handler already posted takes this one too; the io_context is
      // not touched again.
      if (--in_flight == 0) in_flight_done.notify_all();
      return;
    }
  }
  asio::post(ioc, [this] { drain_outbox(); });
  std::lock_guard lock(in_flight_mutex);
  if (--in_flight == 0) in_flight_done.notify_all();
}

void Server::Impl::drain_outbox() {
  std::vector<Resume> ready;
  {
    std::lock_guard lock(in_flight_mutex);
    ready.swap(outbox);
  }
  for (auto& r : ready) r();
}

template <class Ws>
asio::awaitable<std::string> Server::Impl::serve(Ws& ws, Connection& conn, ConnectionState& state,
                                                 const std::string& peer, Stats& stats) {
  using websocket::stream_base;
  ws.set_option(stream_base::timeout{stream_base::none(), stream_base::none(), false});
  ws.set_option(stream_base::decorator(
      [](websocket::response_type& res) { res.set(beast::http::field::server, "qelvo-relay"); }));
  ws.read_message_max(config.max_ws_message);
  ws.auto_fragment(false);
  ws.binary(true);

  if (conn.stop_requested) co_return "server_stopping";
  conn.set_deadline(config.handshake_timeout);
  if (auto [ec] = co_await ws.async_accept(kTuple); ec) {
    co_return conn.timed_out ? "handshake_timeout" : "handshake_failed";
  }

  beast::flat_buffer buffer;
  for (;;) {
    conn.busy = false;
    if (conn.stop_requested) {
      conn.set_deadline(config.handshake_timeout);
      const websocket::close_reason why(websocket::close_code::going_away);
      co_await ws.async_close(why, kTuple);
      co_return "server_stopping";
    }
    conn.set_deadline(config.idle_timeout);
    buffer.clear();
    auto [rec, n] = co_await ws.async_read(buffer, kTuple);
    if (rec) {
      if (conn.stop_requested) co_return "server_stopping";
      if (conn.timed_out) co_return "idle_timeout";
      if (rec == websocket::error::closed || rec == asio::error::eof ||
          rec == asio::error::connection_reset) {
        co_return "closed_by_peer";
      }
      if (rec == websocket::error::message_too_big) {
        ++stats.refused;
        log::Line("refused").kv("peer", peer).kv("why", "message_too_big");
        co_return "message_too_big";
      }
      co_return "read_error";
    }
    if (!ws.got_binary()) {
      // A text message means the peer does not speak this protocol at all;
      // no reply could mean anything to it, so the connection ends.
      ++stats.refused;
      log::Line("refused").kv("peer", peer).kv("why", "text_message");
      conn.set_deadline(config.handshake_timeout);
      const websocket::close_reason why(websocket::close_code::unknown_data,
                                        "binary messages only");
      co_await ws.async_close(why, kTuple);
      co_return "text_message";
    }

    conn.busy = true;
    conn.set_deadline(config.request_timeout);
    ++stats.requests;
    const auto data = buffer.data();
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()),
                                              data.size());
    auto handled = handle(state, bytes);
    Outcome out = co_await std::move(handled);
    if (!out.reply) {
      log::Line("store_error")
          .kv("peer", peer)
          .kv("request", out.request)
          .kv("error", out.store_error);
      co_return "store_error";
    }
    if (const auto* e = std::get_if<proto::relay_packet::Error>(&*out.reply)) {
      ++stats.refused;
      log::Line("refused")
          .kv("peer", peer)
          .kv("request", out.request)
          .kv("code", proto::kErrorCodeNames[static_cast<std::size_t>(e->code)]);
    }
    auto encoded = proto::to_cbor(*out.reply);
    if (!encoded) co_return "encode_error";
    // From here on only the encoded reply is held: the decoded one (a page of
    // envelopes, possibly megabytes) goes now, not after the write. A peer
    // that never reads holds that one reply until the request timeout closes
    // the connection, and sends no second request meanwhile.
    out.reply.reset();
    buffer.clear();
    if (auto [wec, wn] = co_await ws.async_write(asio::buffer(*encoded), kTuple); wec) {
      co_return conn.timed_out ? "request_timeout" : "write_error";
    }
  }
}

asio::awaitable<void> Server::Impl::session(tcp::socket socket, std::string source,
                                            std::string peer) {
  // At least a millisecond, so that a zero timeout cannot make it spin.
  const auto shortest_timeout =
      std::max(std::chrono::milliseconds(1),
               std::min({config.handshake_timeout, config.idle_timeout, config.request_timeout}));
  auto conn = std::make_shared<Connection>(socket.get_executor(), shortest_timeout);
  {
    std::lock_guard lock(registry_mutex);
    live.insert(conn);
  }
  if (stopping) conn->stop_requested = true;
  asio::co_spawn(conn->ex, watchdog(conn), asio::detached);

  const auto started = Clock::now();
  ConnectionState state(source, config, handler.now());
  Stats stats;
  std::string end = "internal_error";
  try {
    tcp::socket tcp(std::move(socket));
    if (tls) {
      websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(tcp), *tls);
      conn->close_socket = [&ws] {
        beast::error_code ec;
        beast::get_lowest_layer(ws).close(ec);
      };
      conn->set_deadline(config.handshake_timeout);
      auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
      if (ec) {
        end = conn->timed_out ? "handshake_timeout" : "tls_handshake_failed";
      } else {
        auto served = serve(ws, *conn, state, peer, stats);
        end = co_await std::move(served);
      }
      conn->close_socket = nullptr;
    } else {
      websocket::stream<tcp::socket> ws(std::move(tcp));
      conn->close_socket = [&ws] {
        beast::error_code ec;
        beast::get_lowest_layer(ws).close(ec);
      };
      auto served = serve(ws, *conn, state, peer, stats);
      end = co_await std::move(served);
      conn->close_socket = nullptr;
    }
  } catch (const std::exception&) {
    conn->close_socket = nullptr;
  }

  conn->finished = true;
  conn->timer.cancel();
  {
    std::lock_guard lock(registry_mutex);
    live.erase(conn);
  }
  gate.leave(source);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  log::Line("connection")
      .kv("peer", peer)
      .kv("tls", tls ? 1 : 0)
      .kv("requests", stats.requests)
      .kv("refused", stats.refused)
      .kv("duration_ms", static_cast<std::int64_t>(ms))
      .kv("end", end);
}

asio::awaitable<void> Server::Impl::accept_loop() {
  asio::steady_timer backoff(control);
  for (;;) {
    // A named strand: see handle about temporaries in co_await.
    auto strand = asio::make_strand(ioc);
    auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
    if (stopping) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or memory: wait a little instead of spinning.
      log::Line("accept_error").kv("error", ec.message());
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(kTuple);
      continue;
    }
    beast::error_code eec;
    const auto remote = socket.remote_endpoint(eec);
    if (eec) continue;
    std::string source = remote.address().to_string();
    std::string peer = fmt::format("{}:{}", source, remote.port());
    const auto verdict = gate.enter(source);
    if (verdict != ConnectionGate::Verdict::Admitted) {
      // Refused before any handshake: costs one accept and one close.
      socket.close(eec);
      log::Line("connection_refused")
          .kv("peer", peer)
          .kv("why", verdict == ConnectionGate::Verdict::TooMany ? "connection_cap"
                                                                 : "source_connection_cap");
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(std::move(socket), std::move(source), std::move(peer)),
                   asio::detached);
  }
}

void Server::Impl::begin_stop() {
  if (stopping.exchange(true)) return;
  beast::error_code ec;
  acceptor.close(ec);
  signals.cancel(ec);
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(registry_mutex);
    conns.assign(live.begin(), live.end());
  }
  for (auto& c : conns) {
    asio::post(c->ex, [c] {
      c->stop_requested = true;
      if (!c->busy && c->close_socket) c->close_socket();
    });
  }
  log::Line("stopping").kv("connections", static_cast<std::uint64_t>(conns.size()));
}

Server::Server(Config config, Store& store)
    : impl_(std::make_unique<Impl>(std::move(config), store)) {}

Server::~Server() {
  stop();
  wait();
}

std::expected<void, std::string> Server::start() {
  auto& s = *impl_;
  try {
    if (s.config.tls_cert && s.config.tls_key) {
      s.tls.emplace(asio::ssl::context::tls_server);
      s.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
      // The relay's order of suites decides, so a client listing a weaker
      // one first still gets the strongest both speak.
      SSL_CTX* native = s.tls->native_handle();
      SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
      if (SSL_CTX_set_cipher_list(native, base::kTls12Ciphers) != 1) {
        return std::unexpected(std::string("cannot set the TLS 1.2 cipher suites"));
      }
      s.tls->use_certificate_chain_file(s.config.tls_cert->string());
      s.tls->use_private_key_file(s.config.tls_key->string(), asio::ssl::context::pem);
    }
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("cannot load the TLS certificate or key: {}", e.what()));
  }
  try {
    tcp::resolver resolver(s.ioc);
    auto results = resolver.resolve(s.config.listen_host, std::to_string(s.config.listen_port),
                                    tcp::resolver::passive);
    if (results.empty()) return std::unexpected("cannot resolve the listening address");
    const tcp::endpoint endpoint = results.begin()->endpoint();
    s.acceptor.open(endpoint.protocol());
    s.acceptor.set_option(asio::socket_base::reuse_address(true));
    s.acceptor.bind(endpoint);
    s.acceptor.listen(asio::socket_base::max_listen_connections);
    s.bound_port = s.acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("cannot listen on {}:{}: {}", s.config.listen_host,
                                       s.config.listen_port, e.what()));
  }
  asio::co_spawn(s.control, s.accept_loop(), asio::detached);
  for (unsigned i = 0; i < s.config.io_threads; ++i) {
    s.threads.emplace_back([&s] { s.ioc.run(); });
  }
  log::Line("listening")
      .kv("host", s.config.listen_host)
      .kv("port", static_cast<unsigned>(s.bound_port))
      .kv("tls", s.tls ? 1 : 0);
  return {};
}

std::uint16_t Server::port() const {
  return impl_->bound_port;
}

void Server::stop_on_signals() {
  auto& s = *impl_;
  // Installed at once, on the caller's thread, so that a signal arriving
  // right after this returns is already caught.
  s.signals.add(SIGINT);
  s.signals.add(SIGTERM);
  s.signals.async_wait([&s](const beast::error_code& ec, int signal) {
    if (ec) return;
    log::Line("signal").kv("signal", signal);
    s.begin_stop();
  });
}

void Server::stop() {
  auto& s = *impl_;
  asio::post(s.control, [&s] { s.begin_stop(); });
}

void Server::wait() {
  auto& s = *impl_;
  for (auto& t : s.threads) {
    if (t.joinable()) t.join();
  }
  s.threads.clear();
  s.pool.join();
  // A store thread may still be returning from handing over the last reply.
  std::unique_lock lock(s.in_flight_mutex);
  s.in_flight_done.wait(lock, [&s] { return s.in_flight == 0; });
}

}  // namespace qelvo::relay
