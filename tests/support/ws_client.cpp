/*
 * Wraps asynchronous Boost.Beast WebSocket operations so that each one looks like a blocking call
 * that yields a value or an error string. connect() builds a plain or a TLS stream and takes it
 * through the handshakes; sends, pings and reads then go through Impl::run, which drives the
 * io_context until the handler fires or the time is up. Impl::with hides which stream type is in
 * use. A timeout closes the socket, so the client can't be used again after one.
 */
#include "tests/support/ws_client.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <variant>

namespace qelvo::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using Plain = websocket::stream<beast::tcp_stream>;
using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

// Member order matters: the stream refers to ioc and tls, so ws is declared last and destroyed
// first.
struct WsClient::Impl {
  asio::io_context ioc;
  std::optional<asio::ssl::context> tls;
  std::variant<std::monostate, std::unique_ptr<Plain>, std::unique_ptr<Secure>> ws;
  std::chrono::milliseconds timeout{};

  // Both branches must give the same return type, since f is instantiated for each stream. ws must
  // already be set; on monostate std::get throws.
  template <class F>
  decltype(auto) with(F&& f) {
    if (auto* p = std::get_if<std::unique_ptr<Plain>>(&ws)) return f(**p);
    return f(*std::get<std::unique_ptr<Secure>>(ws));
  }

  tcp::socket& socket() {
    return with([](auto& s) -> tcp::socket& { return beast::get_lowest_layer(s).socket(); });
  }

  // Runs one asynchronous operation to completion or to the time limit.
  template <class Start>
  beast::error_code run(Start&& start) {
    beast::error_code result;
    bool done = false;
    // The previous run left the context stopped, and without a restart run_for would return at
    // once.
    ioc.restart();
    start([&](beast::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    ioc.run_for(timeout);
    // The pending handler still refers to result, done and the caller's buffers. Closing the
    // socket cancels the operation, and the second run lets its handler finish before those go out
    // of scope.
    if (!done) {
      beast::error_code ignored;
      socket().close(ignored);
      ioc.restart();
      ioc.run();
      return asio::error::timed_out;
    }
    return result;
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

std::expected<std::unique_ptr<WsClient>, std::string> WsClient::connect(std::uint16_t port,
                                                                        Options options) {
  auto impl = std::make_unique<Impl>();
  impl->timeout = options.timeout;
  // No name lookup happens, so the host must be a numeric address; make_address throws on anything
  // else.
  const tcp::endpoint endpoint(asio::ip::make_address(options.host), port);
  if (options.tls_anchor_pem) {
    impl->tls.emplace(asio::ssl::context::tls_client);
    beast::error_code ec;
    impl->tls->add_certificate_authority(asio::buffer(*options.tls_anchor_pem), ec);
    if (ec) return std::unexpected("bad anchor: " + ec.message());
    impl->tls->set_verify_mode(asio::ssl::verify_peer);
    // The certificate must also name options.host, which by default means covering 127.0.0.1.
    impl->tls->set_verify_callback(asio::ssl::host_name_verification(options.host));
    impl->ws = std::make_unique<Secure>(impl->ioc, *impl->tls);
  } else {
    impl->ws = std::make_unique<Plain>(impl->ioc);
  }
  // Each stage gets the full timeout: with the default 10 s, TCP, TLS and WebSocket handshakes
  // together may take up to 30 s.
  auto ec = impl->run([&](auto done) { impl->socket().async_connect(endpoint, std::move(done)); });
  if (ec) return std::unexpected("connect: " + ec.message());
  if (auto* s = std::get_if<std::unique_ptr<Secure>>(&impl->ws)) {
    ec = impl->run([&](auto done) {
      (*s)->next_layer().async_handshake(asio::ssl::stream_base::client, std::move(done));
    });
    if (ec) return std::unexpected("tls: " + ec.message());
  }
  ec = impl->run([&](auto done) {
    impl->with([&](auto& ws) {
      ws.binary(true);
      // Allows messages up to 67,108,864 bytes; a larger one makes read() fail.
      ws.read_message_max(64 * 1024 * 1024);
      ws.async_handshake(options.host, "/", std::move(done));
    });
  });
  if (ec) return std::unexpected("handshake: " + ec.message());
  // The constructor is private, so make_unique can't call it.
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

std::expected<void, std::string> WsClient::send_binary(std::span<const std::uint8_t> bytes) {
  auto ec = impl_->run([&](auto done) {
    impl_->with([&](auto& ws) {
      ws.binary(true);
      ws.async_write(asio::buffer(bytes.data(), bytes.size()), std::move(done));
    });
  });
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> WsClient::send_text(std::string_view text) {
  auto ec = impl_->run([&](auto done) {
    impl_->with([&](auto& ws) {
      // The mode stays set on the stream, so each method that starts a message picks its own.
      ws.text(true);
      ws.async_write(asio::buffer(text.data(), text.size()), std::move(done));
    });
  });
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> WsClient::send_fragmented(std::span<const std::uint8_t> bytes,
                                                           std::size_t first) {
  // first must not exceed bytes.size(). With 10 bytes and first = 4, the frames carry 4 and 6
  // bytes.
  if (auto r = send_unfinished(bytes.first(first)); !r) return r;
  auto ec = impl_->run([&](auto done) {
    impl_->with([&](auto& ws) {
      // true marks the final frame. It continues the open message, so the type isn't set again.
      ws.async_write_some(true, asio::buffer(bytes.data() + first, bytes.size() - first),
                          std::move(done));
    });
  });
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> WsClient::send_unfinished(std::span<const std::uint8_t> bytes) {
  auto ec = impl_->run([&](auto done) {
    impl_->with([&](auto& ws) {
      ws.binary(true);
      // false leaves the message open, so the next data write continues it.
      ws.async_write_some(false, asio::buffer(bytes.data(), bytes.size()), std::move(done));
    });
  });
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> WsClient::ping() {
  // Success means the ping was written, not that a pong came back.
  auto ec = impl_->run(
      [&](auto done) { impl_->with([&](auto& ws) { ws.async_ping({}, std::move(done)); }); });
  if (ec) return std::unexpected(ec.message());
  return {};
}

WsClient::Incoming WsClient::read() {
  Incoming in;
  beast::flat_buffer buffer;
  auto ec = impl_->run(
      [&](auto done) { impl_->with([&](auto& ws) { ws.async_read(buffer, std::move(done)); }); });
  // Only a WebSocket close sets close_code; a connection lost without a close frame ends up in
  // error, as does a timeout.
  if (ec == websocket::error::closed) {
    in.close_code = impl_->with([](auto& ws) { return static_cast<int>(ws.reason().code); });
    return in;
  }
  if (ec) {
    in.error = ec.message();
    return in;
  }
  in.binary = impl_->with([](auto& ws) { return ws.got_binary(); });
  const auto data = buffer.data();
  const auto* p = static_cast<const std::uint8_t*>(data.data());
  in.bytes.assign(p, p + data.size());
  return in;
}

// Takes the next incoming message as the reply without matching it to the packet, so read earlier
// messages first.
std::expected<proto::RelayPacket, std::string> WsClient::call(const proto::ClientPacket& packet) {
  auto bytes = proto::to_cbor(packet);
  if (!bytes) return std::unexpected(bytes.error().message());
  if (auto sent = send_binary(*bytes); !sent) return std::unexpected("send: " + sent.error());
  auto in = read();
  // Tested before error, which read() leaves empty on a close.
  if (in.close_code) return std::unexpected("closed with " + std::to_string(*in.close_code));
  if (!in.error.empty()) return std::unexpected("read: " + in.error);
  if (!in.binary) return std::unexpected("text reply");
  auto reply = proto::from_cbor<proto::RelayPacket>(in.bytes);
  if (!reply) return std::unexpected(reply.error().message());
  return *reply;
}

void WsClient::drop() {
  beast::error_code ec;
  // Closes the lowest layer directly, so TLS gets no shutdown either. The result is ignored.
  impl_->socket().close(ec);
}

}  // namespace qelvo::testing
