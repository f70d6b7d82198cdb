#include "client/relay_conn.h"
#include "client/strand_call.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cassert>
#include <charconv>
#include <deque>
#include <optional>
#include <variant>

#include "client/relay_url.h"
#include "client/tls.h"
#include "proto/cbor.h"

namespace qelvo::client {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMessageMax = std::size_t{64} << 20;
constexpr std::size_t kFrameMax = std::size_t{16} << 20;

constexpr auto kAwait = net::as_tuple(net::use_awaitable);

// ---------------------------------------------------------------- texts

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

std::string bytes_debug(std::string_view bytes) {
  std::string out;
  proto::debug_bytes(out, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return out;
}

std::string quoted(std::string_view text) {
  std::string out;
  proto::debug_text(out, text);
  return out;
}

struct ControlFrame {
  websocket::frame_type kind;
  std::string payload;
  std::uint16_t close_code = 0;
};

std::string control_debug(const ControlFrame& f) {
  switch (f.kind) {
    case websocket::frame_type::ping:
      return "Ping(" + bytes_debug(f.payload) + ")";
    case websocket::frame_type::pong:
      return "Pong(" + bytes_debug(f.payload) + ")";
    case websocket::frame_type::close:
      if (f.close_code == 0) return "Close";
      return "Close { code: " + std::to_string(f.close_code) + ", reason: " + quoted(f.payload) +
             " }";
  }
  return "control frame";
}

bool stream_ended(const error_code& ec) {
  return ec == net::error::eof || ec == net::ssl::error::stream_truncated ||
         ec == websocket::error::closed;
}

// Runs a resolution with a deadline. The system resolver cannot be
// interrupted; past the deadline we stop waiting and let it finish unobserved.
net::awaitable<std::expected<tcp::resolver::results_type, std::string>> resolve_by(
    const RelayUrl& url, Clock::time_point deadline, std::chrono::milliseconds limit) {
  struct Lookup {
    explicit Lookup(const net::any_io_executor& ex) : resolver(ex), wake(ex) {}
    tcp::resolver resolver;
    net::steady_timer wake;
    bool done = false;
    error_code ec;
    tcp::resolver::results_type results;
  };
  auto lookup = std::make_shared<Lookup>(co_await net::this_coro::executor);
  lookup->wake.expires_at(deadline);
  lookup->resolver.async_resolve(url.host, std::to_string(url.port), tcp::resolver::numeric_service,
                                 [lookup](error_code ec, tcp::resolver::results_type results) {
                                   lookup->done = true;
                                   lookup->ec = ec;
                                   lookup->results = std::move(results);
                                   lookup->wake.cancel();
                                 });
  if (!lookup->done) co_await lookup->wake.async_wait(kAwait);
  if (!lookup->done) {
    lookup->resolver.cancel();
    co_return std::unexpected("connecting to the relay timed out after " + duration_text(limit) +
                              " (resolving " + url.host + ")");
  }
  if (lookup->ec) {
    co_return std::unexpected("could not resolve to any address (" + lookup->ec.message() + ")");
  }
  if (lookup->results.empty())
    co_return std::unexpected(std::string("could not resolve to any address"));
  co_return std::move(lookup->results);
}

// The layer under the WebSocket stream. Beast, on its own, answers a ping
// with a pong and fails a broken connection by sending a close frame and then
// waiting for the relay to close (a wait no time limit covers). Here nothing
// goes out while a reply is awaited, only our requests do, and tearing down
// is closing the socket: a spent connection is simply dropped.
template <class Next>
class QuietStream {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit QuietStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  // While muted, writes complete without sending anything.
  void mute(bool on) noexcept { muted_ = on; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (!muted_) {
            next_.async_write_some(b, std::move(handler));
            return;
          }
          const std::size_t n = net::buffer_size(b);
          auto ex = net::get_associated_executor(handler, next_.get_executor());
          net::post(ex, beast::bind_front_handler(std::move(handler), error_code{}, n));
        },
        token, buffers);
  }

  friend void teardown(beast::role_type, QuietStream& s, error_code& ec) {
    beast::get_lowest_layer(s.next_).close();
    ec = {};
  }

  template <class Handler>
  friend void async_teardown(beast::role_type, QuietStream& s, Handler&& handler) {
    beast::get_lowest_layer(s.next_).close();
    auto ex = net::get_associated_executor(handler, s.next_.get_executor());
    net::post(ex, beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
  }

 private:
  Next next_;
  bool muted_ = false;
};

}  // namespace

// ---------------------------------------------------------------- the connection

struct RelayConn::Impl {
  using PlainWs = websocket::stream<QuietStream<beast::tcp_stream>>;
  using TlsWs = websocket::stream<QuietStream<beast::ssl_stream<beast::tcp_stream>>>;

  explicit Impl(net::any_io_executor ex, RelayTimeouts t) : executor(std::move(ex)), timeouts(t) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    std::visit(
        [](auto& ws) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
            beast::get_lowest_layer(*ws).close();
          }
        },
        stream);
  }

  net::awaitable<Result<std::unique_ptr<Impl>>> static open(std::string url,
                                                            const TrustStore* trust,
                                                            RelayTimeouts timeouts);
  net::awaitable<Result<proto::RelayPacket>> call(const proto::ClientPacket* request);

  template <class Ws>
  net::awaitable<Result<void>> handshake(Ws& ws, const RelayUrl& url, Clock::time_point deadline);
  template <class Ws>
  net::awaitable<Result<proto::RelayPacket>> exchange(Ws& ws,
                                                      const std::vector<std::uint8_t>& bytes);
  // One whole message; with a deadline for a reply, without one for a reader
  // that waits for pushes.
  template <class Ws>
  net::awaitable<Result<proto::RelayPacket>> read_message(
      Ws& ws, std::optional<Clock::time_point> deadline);

  // Runs `f` on whichever stream the connection has.
  template <class F>
  decltype(auto) on_stream(F&& f) {
    if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&stream)) return f(**plain);
    return f(*std::get_if<std::unique_ptr<TlsWs>>(&stream)->get());
  }

  // ------------------------------------------------ a connection that reads all the time
  static net::awaitable<void> read_all(std::shared_ptr<Impl> self);
  static net::awaitable<Result<proto::RelayPacket>> live_call(std::shared_ptr<Impl> self,
                                                              std::vector<std::uint8_t> bytes);
  static net::awaitable<Result<void>> live_ping(std::shared_ptr<Impl> self);
  static net::awaitable<Result<proto::RelayPacket>> call_any(std::shared_ptr<Impl> self,
                                                             const proto::ClientPacket* request);
  static net::awaitable<void> start_reading(std::shared_ptr<Impl> self);
  static net::awaitable<News> wait_pushed(std::shared_ptr<Impl> self, Clock::time_point until);
  static net::awaitable<std::vector<proto::Envelope>> take_pushed(std::shared_ptr<Impl> self,
                                                                  std::size_t byte_budget);
  // Waits for the one write turn; false when the connection failed meanwhile.
  net::awaitable<bool> take_write_turn();
  void give_write_turn();
  // Ends the connection: every waiter wakes and sees `why`.
  void fail(CliError why);

  // Wakes every coroutine waiting on it. Each waiter has a timer of its own,
  // so no waiter's deadline can cut another's wait short.
  struct Signal {
    net::awaitable<void> wait(Clock::time_point until) {
      net::steady_timer timer(co_await net::this_coro::executor, until);
      waiters.push_back(&timer);
      struct Leave {
        std::vector<net::steady_timer*>& list;
        net::steady_timer* me;
        ~Leave() { std::erase(list, me); }
      } leave{waiters, &timer};
      co_await timer.async_wait(kAwait);
    }
    void notify() {
      for (auto* t : waiters) t->cancel();
    }
    std::vector<net::steady_timer*> waiters;
  };
  struct Live {
    bool writing = false;
    bool awaiting = false;  // a call waits for its reply
    std::optional<proto::RelayPacket> reply;
    std::deque<proto::Envelope> pushed;
    std::optional<CliError> failure;
    std::uint64_t pongs = 0;
    Signal replied, news, turn, pong;
  };

  net::any_io_executor executor;  // a strand: the stream's timers and ours never run at once
  RelayTimeouts timeouts;
  std::unique_ptr<net::ssl::context> tls_context;  // outlives the stream that uses it
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> stream;
  // A control frame that arrived where a reply was due (or, reading all the
  // time, the relay's close frame).
  std::optional<ControlFrame> control;
  // Set once the connection reads all the time; only ever on the strand.
  std::unique_ptr<Live> live;
};

template <class Ws>
net::awaitable<Result<void>> RelayConn::Impl::handshake(Ws& ws, const RelayUrl& url,
                                                        Clock::time_point deadline) {
  // The request is one unfragmented binary frame; nothing is offered beyond
  // the handshake's required headers.
  ws.auto_fragment(false);
  ws.binary(true);
  ws.read_message_max(kMessageMax);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  // Beast hides control frames; here one in place of a reply fails the call.
  // Cutting the TCP connection ends the read at once instead of letting it
  // wait for a data frame.
  ws.control_callback([this, &ws](websocket::frame_type kind, beast::string_view payload) {
    if (live) {
      // Reading all the time, pings are answered (Beast does that), pongs
      // prove the connection alive, and a close ends it as Beast handles it.
      if (kind == websocket::frame_type::pong) {
        ++live->pongs;
        live->pong.notify();
      } else if (kind == websocket::frame_type::close) {
        control = ControlFrame{kind, std::string(payload), ws.reason().code};
      }
      return;
    }
    ControlFrame frame{kind, std::string(payload), 0};
    if (kind == websocket::frame_type::close) frame.close_code = ws.reason().code;
    control = std::move(frame);
    beast::get_lowest_layer(ws).close();
  });

  auto [ec] = co_await ws.async_handshake(url.host_header, url.target, kAwait);
  if (ec) {
    if (Clock::now() >= deadline || ec == beast::error::timeout) {
      co_return std::unexpected(CliError::relay("connecting to the relay timed out after " +
                                                duration_text(timeouts.connect) +
                                                " (WebSocket handshake)"));
    }
    co_return std::unexpected(CliError::relay("WebSocket handshake failed: " + ec.message()));
  }
  beast::get_lowest_layer(ws).expires_never();
  co_return Result<void>{};
}

net::awaitable<Result<std::unique_ptr<RelayConn::Impl>>> RelayConn::Impl::open(
    std::string text, const TrustStore* trust, RelayTimeouts timeouts) {
  using Out = Result<std::unique_ptr<Impl>>;
  const Clock::time_point deadline = Clock::now() + timeouts.connect;
  const auto timed_out = [&](const char* step) {
    return Out(
        std::unexpected(CliError::relay("connecting to the relay timed out after " +
                                        duration_text(timeouts.connect) + " (" + step + ")")));
  };

  auto url = parse_relay_url(text);
  if (!url) co_return std::unexpected(CliError::relay(url.error()));

  auto impl = std::make_unique<Impl>(co_await net::this_coro::executor, timeouts);
  if (url->tls) {
    auto ctx = tls::client_context(*trust);
    if (!ctx) co_return std::unexpected(ctx.error());
    impl->tls_context = std::move(*ctx);
  }

  auto addresses = co_await resolve_by(*url, deadline, timeouts.connect);
  if (!addresses) co_return std::unexpected(CliError::relay(addresses.error()));

  beast::tcp_stream tcp_stream(impl->executor);
  tcp_stream.expires_at(deadline);
  // Tried in the resolver's order; when all fail the last attempt's error stands.
  auto [ec, endpoint] = co_await tcp_stream.async_connect(*addresses, kAwait);
  if (ec) {
    if (Clock::now() >= deadline || ec == beast::error::timeout) co_return timed_out("TCP connect");
    co_return std::unexpected(CliError::relay("TCP connection failed: " + ec.message()));
  }

  if (!url->tls) {
    auto ws = std::make_unique<PlainWs>(std::move(tcp_stream));
    auto& ref = *ws;
    impl->stream = std::move(ws);
    auto done = co_await impl->handshake(ref, *url, deadline);
    if (!done) co_return std::unexpected(done.error());
    co_return std::move(impl);
  }

  std::unique_ptr<TlsWs> ws;
  try {
    ws = std::make_unique<TlsWs>(std::move(tcp_stream), *impl->tls_context);
  } catch (const boost::system::system_error& e) {  // no memory for the TLS state
    co_return std::unexpected(CliError::relay("TLS setup failed: " + e.code().message()));
  }
  auto& ref = *ws;
  impl->stream = std::move(ws);
  SSL* ssl = ref.next_layer().next_layer().native_handle();
  if (auto peer = tls::expect_peer(ssl, url->host, url->ip_literal); !peer) {
    co_return std::unexpected(peer.error());
  }
  auto [tls_ec] =
      co_await ref.next_layer().next_layer().async_handshake(net::ssl::stream_base::client, kAwait);
  if (tls_ec) {
    if (Clock::now() >= deadline || tls_ec == beast::error::timeout)
      co_return timed_out("TLS handshake");
    co_return std::unexpected(CliError::relay(tls::handshake_failure(ssl, tls_ec.message())));
  }
  auto done = co_await impl->handshake(ref, *url, deadline);
  if (!done) co_return std::unexpected(done.error());
  co_return std::move(impl);
}

template <class Ws>
net::awaitable<Result<proto::RelayPacket>> RelayConn::Impl::exchange(
    Ws& ws, const std::vector<std::uint8_t>& bytes) {
  auto& transport = beast::get_lowest_layer(ws);
  const auto reply_timed_out = [&](const char* what) {
    return std::unexpected(
        CliError::relay(std::string(what) + " timed out after " + duration_text(timeouts.reply)));
  };

  const auto past = [](Clock::time_point deadline) { return Clock::now() >= deadline; };
  Clock::time_point deadline = Clock::now() + timeouts.reply;
  transport.expires_at(deadline);
  auto [write_ec, written] = co_await ws.async_write(net::buffer(bytes), kAwait);
  if (write_ec) {
    if (write_ec == beast::error::timeout || past(deadline)) {
      co_return reply_timed_out("sending the request");
    }
    co_return std::unexpected(CliError::relay(write_ec.message()));
  }

  co_return co_await read_message(ws, Clock::now() + timeouts.reply);
}

template <class Ws>
net::awaitable<Result<proto::RelayPacket>> RelayConn::Impl::read_message(
    Ws& ws, std::optional<Clock::time_point> deadline) {
  auto& transport = beast::get_lowest_layer(ws);
  const auto reply_timed_out = [&](const char* what) {
    return std::unexpected(
        CliError::relay(std::string(what) + " timed out after " + duration_text(timeouts.reply)));
  };
  const auto past = [&] { return deadline && Clock::now() >= *deadline; };
  // Beast limits messages but not frames. Every frame header is checked
  // against the message limit at the start of a read_some call, with the
  // message size so far counted, and one call never reaches past one data
  // frame; so raising the limit to (bytes so far + frame limit) before each
  // call refuses exactly the frames over the frame limit.
  if (!live) control.reset();
  std::vector<std::uint8_t> message;
  std::size_t chunk = 16 * 1024;
  do {
    const std::size_t limit = std::min(kMessageMax, message.size() + kFrameMax);
    ws.read_message_max(limit);
    const std::size_t have = message.size();
    message.resize(have + chunk);
    // A write in progress keeps its own deadline; this one is the read's.
    if (deadline) {
      transport.expires_at(*deadline);
    } else {
      transport.expires_never();
    }
    if (!live) ws.next_layer().mute(true);
    auto [ec, n] = co_await ws.async_read_some(net::buffer(message.data() + have, chunk), kAwait);
    if (!live) ws.next_layer().mute(false);
    message.resize(have + n);
    if (control && !live) {
      co_return std::unexpected(CliError::unexpected_reply(control_debug(*control)));
    }
    if (ec) {
      if (ec == beast::error::timeout || past()) {
        co_return reply_timed_out("waiting for the relay's reply");
      }
      if (control) {
        co_return std::unexpected(
            CliError::relay("relay closed the connection: " + control_debug(*control)));
      }
      if (stream_ended(ec))
        co_return std::unexpected(CliError::relay("relay closed the connection"));
      if (ec == websocket::error::message_too_big) {
        co_return std::unexpected(CliError::relay(
            limit < kMessageMax ? "incoming WebSocket frame is larger than 16 MiB"
                                : "incoming WebSocket message is larger than 64 MiB"));
      }
      co_return std::unexpected(CliError::relay(ec.message()));
    }
    chunk = std::min<std::size_t>(chunk * 2, std::size_t{1} << 20);
  } while (!ws.is_message_done());
  if (!live) transport.expires_never();

  if (ws.got_text()) {
    co_return std::unexpected(CliError::unexpected_reply(
        "Text(" + quoted({reinterpret_cast<const char*>(message.data()), message.size()}) + ")"));
  }
  auto packet = proto::from_cbor<proto::RelayPacket>(message);
  if (!packet) co_return std::unexpected(CliError(packet.error()));
  co_return std::move(*packet);
}

net::awaitable<Result<proto::RelayPacket>> RelayConn::Impl::call(
    const proto::ClientPacket* request) {
  auto bytes = proto::to_cbor(*request);
  if (!bytes) co_return std::unexpected(CliError(bytes.error()));
  if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&stream)) {
    co_return co_await exchange(**plain, *bytes);
  }
  co_return co_await exchange(*std::get<std::unique_ptr<TlsWs>>(stream), *bytes);
}

// ---------------------------------------------------------------- reading all the time

void RelayConn::Impl::fail(CliError why) {
  if (!live->failure) live->failure = std::move(why);
  on_stream([](auto& ws) { beast::get_lowest_layer(ws).close(); });
  live->replied.notify();
  live->news.notify();
  live->turn.notify();
  live->pong.notify();
}

net::awaitable<bool> RelayConn::Impl::take_write_turn() {
  while (live->writing && !live->failure) {
    auto woken = live->turn.wait(Clock::time_point::max());
    co_await std::move(woken);
    // A waiter cancelled from outside gives up; it never wrote.
    if ((co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none) {
      co_return false;
    }
  }
  if (live->failure) co_return false;
  live->writing = true;
  co_return true;
}

void RelayConn::Impl::give_write_turn() {
  live->writing = false;
  live->turn.notify();
}

// The connection's one reader: replies go to the call that waits for one,
// pushed pages to the queue. Anything else, or any failure, ends the
// connection: a reply nobody asked for would be taken for the next one's.
net::awaitable<void> RelayConn::Impl::read_all(std::shared_ptr<Impl> self) {
  for (;;) {
    auto next = self->on_stream([&](auto& ws) { return self->read_message(ws, std::nullopt); });
    auto packet = co_await std::move(next);
    if (!self->live->failure && !packet) self->fail(std::move(packet.error()));
    if (self->live->failure) co_return;
    if (auto* page = std::get_if<proto::relay_packet::Pushed>(&*packet)) {
      for (auto& env : page->list) self->live->pushed.push_back(std::move(env));
      self->live->news.notify();
    } else if (self->live->awaiting && !self->live->reply) {
      self->live->reply = std::move(*packet);
      self->live->replied.notify();
    } else {
      self->fail(CliError::unexpected_reply(proto::debug(*packet)));
      co_return;
    }
  }
}

net::awaitable<Result<proto::RelayPacket>> RelayConn::Impl::live_call(
    std::shared_ptr<Impl> self, std::vector<std::uint8_t> bytes) {
  // A call cut short must not leave its reply to be taken for the next
  // call's, so cancelling one spends the connection; the waits below see the
  // cancellation as a wake-up and check for it.
  co_await net::this_coro::throw_if_cancelled(false);
  auto& live = *self->live;
  auto turn = self->take_write_turn();
  if (!co_await std::move(turn)) {
    if (live.failure) co_return std::unexpected(*live.failure);
    co_return std::unexpected(CliError::relay("the request was cancelled"));
  }
  live.awaiting = true;
  live.reply.reset();
  const auto deadline = Clock::now() + self->timeouts.reply;
  auto write = self->on_stream([&](auto& ws) {
    beast::get_lowest_layer(ws).expires_at(deadline);
    return ws.async_write(net::buffer(bytes), kAwait);
  });
  auto [ec, written] = co_await std::move(write);
  self->give_write_turn();
  if (ec && !live.failure) {
    self->fail(CliError::relay(ec == beast::error::timeout
                                   ? "sending the request timed out after " +
                                         duration_text(self->timeouts.reply)
                                   : ec.message()));
  }
  while (!live.reply && !live.failure) {
    if (Clock::now() >= deadline) {
      self->fail(CliError::relay("waiting for the relay's reply timed out after " +
                                 duration_text(self->timeouts.reply)));
      break;
    }
    auto woken = live.replied.wait(deadline);
    co_await std::move(woken);
    const auto state = co_await net::this_coro::cancellation_state;
    if (state.cancelled() != net::cancellation_type::none && !live.reply) {
      self->fail(CliError::relay("the request was cancelled"));
    }
  }
  live.awaiting = false;
  if (live.reply) {
    auto reply = std::move(*live.reply);
    live.reply.reset();
    co_return reply;
  }
  co_return std::unexpected(*live.failure);
}

net::awaitable<Result<void>> RelayConn::Impl::live_ping(std::shared_ptr<Impl> self) {
  co_await net::this_coro::throw_if_cancelled(false);
  if (!self->live) co_return std::unexpected(CliError::relay("the connection reads no pings"));
  auto& live = *self->live;
  auto turn = self->take_write_turn();
  if (!co_await std::move(turn)) {
    if (live.failure) co_return std::unexpected(*live.failure);
    co_return std::unexpected(CliError::relay("the ping was cancelled"));
  }
  const std::uint64_t before = live.pongs;
  const auto deadline = Clock::now() + self->timeouts.reply;
  auto write = self->on_stream([&](auto& ws) {
    beast::get_lowest_layer(ws).expires_at(deadline);
    return ws.async_ping({}, kAwait);
  });
  auto [ec] = co_await std::move(write);
  self->give_write_turn();
  if (ec && !live.failure) self->fail(CliError::relay(ec.message()));
  while (live.pongs == before && !live.failure) {
    if (Clock::now() >= deadline) {
      self->fail(CliError::relay("the relay did not answer a ping within " +
                                 duration_text(self->timeouts.reply)));
      break;
    }
    auto woken = live.pong.wait(deadline);
    co_await std::move(woken);
    if ((co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none) {
      co_return std::unexpected(CliError::relay("the ping was cancelled"));
    }
  }
  if (live.failure) co_return std::unexpected(*live.failure);
  co_return Result<void>{};
}

net::awaitable<Result<proto::RelayPacket>> RelayConn::Impl::call_any(
    std::shared_ptr<Impl> self, const proto::ClientPacket* request) {
  if (!self->live) co_return co_await self->call(request);
  if (self->live->failure) co_return std::unexpected(*self->live->failure);
  auto bytes = proto::to_cbor(*request);
  if (!bytes) co_return std::unexpected(CliError(bytes.error()));
  // Named first (GCC 12; see client/worker.h): the copy of `self` must not
  // be a temporary that lives across the wait.
  auto op = live_call(self, std::move(*bytes));
  co_return co_await std::move(op);
}

net::awaitable<void> RelayConn::Impl::start_reading(std::shared_ptr<Impl> self) {
  if (self->live) co_return;
  self->live = std::make_unique<Live>();
  auto reader = read_all(self);
  net::co_spawn(self->executor, std::move(reader), net::detached);
}

net::awaitable<RelayConn::News> RelayConn::Impl::wait_pushed(std::shared_ptr<Impl> self,
                                                             Clock::time_point until) {
  co_await net::this_coro::throw_if_cancelled(false);
  if (!self->live) co_return News::Failed;
  for (;;) {
    if (!self->live->pushed.empty()) co_return News::Pushed;
    if (self->live->failure) co_return News::Failed;
    if (Clock::now() >= until) co_return News::Quiet;
    auto woken = self->live->news.wait(until);
    co_await std::move(woken);
    if ((co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none) {
      co_return News::Quiet;
    }
  }
}

net::awaitable<std::vector<proto::Envelope>> RelayConn::Impl::take_pushed(
    std::shared_ptr<Impl> self, std::size_t byte_budget) {
  std::vector<proto::Envelope> taken;
  if (!self->live) co_return taken;
  std::size_t held = 0;
  auto& queue = self->live->pushed;
  while (!queue.empty() && (taken.empty() || held < byte_budget)) {
    held += queue.front().olm_message.size() + queue.front().pow.nonce.size() + 64;
    taken.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  co_return taken;
}

RelayConn::RelayConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayConn::RelayConn(RelayConn&&) noexcept = default;
RelayConn& RelayConn::operator=(RelayConn&& other) noexcept {
  if (this != &other) {
    RelayConn released(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

RelayConn::~RelayConn() {
  if (!impl_ || !impl_->live) return;
  // The reader holds the connection too; it is ended on the strand it runs on.
  try {
    net::post(impl_->executor,
              [impl = impl_] { impl->fail(CliError::relay("the connection was released")); });
  } catch (...) {
    // Without memory for the hand-over the socket stays open until the
    // relay's idle timeout ends it; the reader goes with it.
  }
}

net::awaitable<Result<void>> RelayConn::subscribe(std::uint64_t since) {
  assert(impl_ && "subscribe on a moved-from RelayConn");
  auto start = Impl::start_reading(impl_);
  co_await run_on(impl_->executor, std::move(start));
  const proto::ClientPacket request{proto::client_packet::Subscribe{since}};
  auto reply = co_await call(request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto ok = expect_reply<proto::relay_packet::Ok>(std::move(*reply));
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return Result<void>{};
}

net::awaitable<RelayConn::News> RelayConn::wait_pushed(Clock::time_point until) {
  assert(impl_ && "wait_pushed on a moved-from RelayConn");
  auto op = Impl::wait_pushed(impl_, until);
  co_return co_await run_on(impl_->executor, std::move(op));
}

net::awaitable<std::vector<proto::Envelope>> RelayConn::take_pushed(std::size_t byte_budget) {
  assert(impl_ && "take_pushed on a moved-from RelayConn");
  auto op = Impl::take_pushed(impl_, byte_budget);
  co_return co_await run_on(impl_->executor, std::move(op));
}

net::awaitable<Result<void>> RelayConn::ping() {
  assert(impl_ && "ping on a moved-from RelayConn");
  auto op = Impl::live_ping(impl_);
  co_return co_await run_on(impl_->executor, std::move(op));
}

net::awaitable<Result<RelayConn>> RelayConn::connect(std::string url, const TrustStore& trust,
                                                     RelayTimeouts timeouts) {
  // Everything runs on a strand of its own, so the stream's timers stay
  // serialised with its operations even on a runtime with several threads.
  auto strand = net::make_strand(co_await net::this_coro::executor);
  auto opening = Impl::open(std::move(url), &trust, timeouts);
  auto impl = co_await run_on(strand, std::move(opening));
  if (!impl) co_return std::unexpected(impl.error());
  co_return RelayConn(std::shared_ptr<Impl>(std::move(*impl)));
}

net::awaitable<Result<proto::RelayPacket>> RelayConn::call(const proto::ClientPacket& request) {
  assert(impl_ && "call on a moved-from RelayConn");
  // Named first (GCC 12; see client/worker.h).
  auto op = Impl::call_any(impl_, &request);
  co_return co_await run_on(impl_->executor, std::move(op));
}

// ---------------------------------------------------------------- replies

CliError rejected(const proto::relay_packet::Error& error) {
  return CliError::relay_rejected(proto::debug(error.code), error.reason);
}

CliError unexpected_packet(const proto::RelayPacket& reply) {
  return CliError::unexpected_reply(proto::debug(reply));
}

net::awaitable<Result<RelayExtensions>> authenticate(RelayConn& conn,
                                                     const core::Identity& identity) {
  const proto::ClientPacket begin{proto::client_packet::AuthBegin{identity.address()}};
  auto reply = co_await conn.call(begin);
  if (!reply) co_return std::unexpected(reply.error());
  auto challenge = expect_reply<proto::relay_packet::Challenge>(std::move(*reply));
  if (!challenge) co_return std::unexpected(std::move(challenge.error()));
  RelayExtensions offered;
  if (challenge->extensions) {
    for (const auto& name : *challenge->extensions) {
      if (name == proto::kPrekeysExtension) offered.prekeys = true;
      if (name == proto::kPushExtension) offered.push = true;
    }
  }
  const proto::ClientPacket response{
      proto::client_packet::AuthResponse{identity.sign(challenge->nonce)}};
  auto answer = co_await conn.call(response);
  if (!answer) co_return std::unexpected(answer.error());
  if (auto ok = expect_reply<proto::relay_packet::Ok>(std::move(*answer)); !ok)
    co_return std::unexpected(std::move(ok.error()));
  co_return offered;
}

}  // namespace qelvo::client
