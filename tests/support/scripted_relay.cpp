/*
 * Makes a throw-away certificate authority and runs a WebSocket server that answers each client
 * request from a prepared list of acts. The constructor opens the listener and starts one thread
 * that runs an io_context; on it, accept_loop starts one coroutine per connection, which goes
 * through serve_connection into serve. What the client sends is stored in Server under its mutex,
 * and the public getters copy it out for the test's thread. Acts are plain bytes built beforehand,
 * so serve writes them without knowing whether they form a valid frame. The destructor stops the
 * io_context and joins the thread before Server is destroyed.
 */
#include "tests/support/scripted_relay.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qelvo::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// ---------------------------------------------------------------- certificates

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Turns a failed OpenSSL step into an exception, so a broken setup stops the test where it
// happened rather than in a later TLS handshake.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The pointer from BIO_get_mem_data belongs to the BIO, so the text is copied into a string before
// the caller's BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM of certificate");
  return bio_text(bio.get());
}

// No cipher or passphrase is given, so the key is written as unencrypted PEM that the TLS context
// can load without a password callback.
std::string key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM of key");
  return bio_text(bio.get());
}

// Call this after the subject's public key is set, since the "hash" key identifier is computed
// from it, and before signing, since the signature covers the extensions. X509_add_ext stores its
// own copy, so the local extension is freed here.
void add_ext(X509* issuer, X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate with no issuer: the caller sets the issuer, adds extensions and
// signs, in that order.
X509Ptr make_cert(EVP_PKEY* key, const char* common_name, long serial) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past keeps the certificate valid if clocks differ slightly.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

}  // namespace

struct TestPki::Keys {
  PkeyPtr root_key;
  X509Ptr root;
  // The root takes serial 1, so leaves count from 2; issue advances this without a lock.
  mutable long serial = 2;
};

TestPki::TestPki() : keys_(std::make_unique<Keys>()) {
  keys_->root_key.reset(EVP_EC_gen("P-256"));
  check(keys_->root_key != nullptr, "root key");
  keys_->root = make_cert(keys_->root_key.get(), "qelvo test root", 1);
  X509* root = keys_->root.get();
  // Subject and issuer are the same name, which together with signing by its own key makes this a
  // self-signed root.
  X509_set_issuer_name(root, X509_get_subject_name(root));
  add_ext(root, root, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(root, root, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(root, root, NID_subject_key_identifier, "hash");
  check(X509_sign(root, keys_->root_key.get(), EVP_sha256()) > 0, "root signature");
  // Exported only once signed, because issue appends this text to each leaf's chain.
  root_pem_ = cert_pem(root);
}

TestPki::~TestPki() = default;

// Makes a new key for each leaf and signs the certificate with the root's key. The names become
// one comma-separated list: DNS names a and b give "DNS:a,DNS:b".
TestPki::Leaf TestPki::issue(const std::vector<std::string>& dns_names,
                             const std::vector<std::string>& ips) const {
  PkeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "leaf key");
  X509Ptr leaf = make_cert(key.get(), "qelvo test relay", keys_->serial++);
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(keys_->root.get()));
  std::string san;
  for (const auto& name : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  add_ext(keys_->root.get(), leaf.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(keys_->root.get(), leaf.get(), NID_ext_key_usage, "serverAuth");
  // With no names at all the extension is left out, as an empty value is not a valid list. Such a
  // leaf suits a test where host name checking has to fail.
  if (!san.empty()) add_ext(keys_->root.get(), leaf.get(), NID_subject_alt_name, san);
  check(X509_sign(leaf.get(), keys_->root_key.get(), EVP_sha256()) > 0, "leaf signature");
  // The leaf has to come first: use_certificate_chain takes the first certificate as the server's
  // own and the rest as its chain.
  return Leaf{cert_pem(leaf.get()) + root_pem_, key_pem(key.get())};
}

// ---------------------------------------------------------------- acts

Act Act::packet(const proto::RelayPacket& packet) {
  auto bytes = proto::to_cbor(packet);
  if (!bytes) throw std::runtime_error("scripted packet does not encode");
  return frame(Binary, {reinterpret_cast<const char*>(bytes->data()), bytes->size()});
}

// Writes the length in the shortest of the three WebSocket forms. 125 fits in the second byte; 300
// becomes 126, 0x01, 0x2c; 70000 becomes 127 and then eight bytes, 00 00 00 00 00 01 11 70. The
// length is not tied to any payload, so a test can announce more than it sends.
Act Act::frame_header(std::uint8_t opcode, std::uint64_t length, bool fin) {
  std::string h;
  // The top bit is FIN and the low four bits are the opcode, so a final Binary frame starts with
  // 0x82.
  h += static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0f));
  if (length < 126) {
    h += static_cast<char>(length);
  } else if (length <= 0xffff) {
    h += static_cast<char>(126);
    h += static_cast<char>(length >> 8);
    h += static_cast<char>(length & 0xff);
  } else {
    h += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xff);
  }
  return raw(std::move(h));
}

Act Act::frame(std::uint8_t opcode, std::string_view payload, bool fin) {
  Act a = frame_header(opcode, payload.size(), fin);
  a.bytes.append(payload);
  return a;
}

Act Act::raw(std::string bytes) {
  return Act{Kind::Bytes, std::move(bytes)};
}

Act Act::close_tcp() {
  return Act{Kind::CloseTcp, {}};
}

// ---------------------------------------------------------------- server

namespace {

// Errors come back as the first tuple element instead of being thrown, so a client hanging up is
// an ordinary branch in the coroutines below.
constexpr auto kAwait = net::as_tuple(net::use_awaitable);

// Computes the handshake proof: SHA-1 over the client's key and the protocol's fixed GUID, then
// base64.
std::string websocket_accept(std::string_view key) {
  const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Base64 makes 4 characters from every 3 bytes, rounded up: 20 digest bytes give 28, plus one
  // for the terminating NUL that EVP_EncodeBlock writes but does not count in n.
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// The search starts after the first line break, so the request line is skipped. Names match
// without regard to case, leading spaces of the value are dropped, and a missing header gives an
// empty string.
std::string header_value(std::string_view request, std::string_view name) {
  std::size_t at = 0;
  while ((at = request.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    const auto end = request.find("\r\n", at);
    const std::string_view line = request.substr(at, end - at);
    const auto colon = line.find(':');
    if (colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
  }
  return {};
}

}  // namespace

struct ScriptedRelay::Server {
  Server(std::vector<std::vector<Act>> r, Options o)
      : replies(std::move(r)), options(std::move(o)), acceptor(ioc) {}

  // Declared before the acceptor because the acceptor is built on it, and therefore destroyed
  // after it.
  net::io_context ioc;
  std::vector<std::vector<Act>> replies;
  Options options;
  std::unique_ptr<net::ssl::context> tls;
  tcp::acceptor acceptor;
  std::thread thread;

  // Guards the recorded fields below, which the server thread writes while the test's thread reads
  // them. It is released before any co_await.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ReceivedFrame> frames;
  std::string handshake;
  std::string server_name;
  bool close_notify = false;
  int disconnects = 0;

  net::awaitable<void> accept_loop();
  template <class Stream>
  net::awaitable<void> serve(Stream& stream);
  template <class Stream>
  net::awaitable<void> serve_connection(tcp::socket socket);

  void record_disconnect() {
    std::lock_guard lock(mutex);
    ++disconnects;
    changed.notify_all();
  }

  // On a TLS stream, eof means the client sent close_notify, while a bare TCP close reports a
  // different error. The latest recorded ending replaces the earlier one.
  void record_end(const error_code& ec) {
    std::lock_guard lock(mutex);
    close_notify = ec == net::error::eof && tls != nullptr;
  }

  // Reads until buf holds at least n bytes, counted from its start and not in addition to what is
  // there. Surplus bytes stay in buf for the next frame. False means the connection ended first.
  template <class Stream>
  net::awaitable<bool> fill(Stream& s, std::string& buf, std::size_t n) {
    char chunk[16384];
    while (buf.size() < n) {
      auto [ec, got] = co_await s.async_read_some(net::buffer(chunk), kAwait);
      if (ec) {
        record_end(ec);
        co_return false;
      }
      buf.append(chunk, got);
    }
    co_return true;
  }

  // Discards input until the read fails, which keeps the connection open until the client ends it
  // and lets that ending be recorded.
  template <class Stream>
  net::awaitable<void> wait_for_eof(Stream& s) {
    char chunk[4096];
    for (;;) {
      auto [ec, got] = co_await s.async_read_some(net::buffer(chunk), kAwait);
      if (ec) {
        record_end(ec);
        co_return;
      }
    }
  }
};

net::awaitable<void> ScriptedRelay::Server::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    // A failed accept ends the loop; connections already being served go on.
    if (ec) co_return;
    if (tls) {
      net::co_spawn(ioc, serve_connection<net::ssl::stream<tcp::socket>>(std::move(socket)),
                    net::detached);
    } else {
      net::co_spawn(ioc, serve_connection<tcp::socket>(std::move(socket)), net::detached);
    }
  }
}

template <class Stream>
net::awaitable<void> ScriptedRelay::Server::serve_connection(tcp::socket socket) {
  // Checked before TLS starts, so even a wss client gets no handshake bytes.
  if (options.handshake == Handshake::SilentTcp) {
    co_await wait_for_eof(socket);
    record_disconnect();
    co_return;
  }
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    co_await serve(socket);
  } else {
    net::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server, kAwait);
    if (!ec) {
      // The server name is known once the TLS handshake is done, so it is recorded even if no HTTP
      // request follows.
      const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
      {
        std::lock_guard lock(mutex);
        server_name = sni != nullptr ? sni : "";
      }
      co_await serve(stream);
    }
  }
  // Reached after a failed TLS handshake as well, so that also counts as a disconnect.
  record_disconnect();
}

template <class Stream>
net::awaitable<void> ScriptedRelay::Server::serve(Stream& s) {
  std::string buf;
  std::size_t end = std::string::npos;
  char chunk[4096];
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    auto [ec, got] = co_await s.async_read_some(net::buffer(chunk), kAwait);
    if (ec) co_return;
    buf.append(chunk, got);
  }
  const std::string request = buf.substr(0, end + 4);
  // Bytes after the blank line may already belong to the client's first frame, so only the request
  // is removed.
  buf.erase(0, end + 4);
  {
    std::lock_guard lock(mutex);
    handshake = request;
  }

  std::string answer;
  switch (options.handshake) {
    case Handshake::Silent:
      co_await wait_for_eof(s);
      co_return;
    case Handshake::Refuse:
      answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      break;
    case Handshake::BadAccept:
    case Handshake::Accept: {
      // BadAccept hashes a fixed text instead of the client's key, giving a well-formed proof that
      // does not match.
      const std::string key = options.handshake == Handshake::Accept
                                  ? header_value(request, "Sec-WebSocket-Key")
                                  : "not the client's key";
      answer =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          websocket_accept(key) + "\r\n\r\n";
      break;
    }
    case Handshake::SilentTcp:
      co_return;
  }
  if (auto [ec, n] = co_await net::async_write(s, net::buffer(answer), kAwait); ec) co_return;
  if (options.handshake == Handshake::Refuse) {
    co_await wait_for_eof(s);
    co_return;
  }

  std::size_t requests = 0;
  for (;;) {
    // One client frame: header, extended length, mask, payload.
    if (!co_await fill(s, buf, 2)) co_return;
    ReceivedFrame frame;
    const auto b0 = static_cast<unsigned char>(buf[0]);
    const auto b1 = static_cast<unsigned char>(buf[1]);
    frame.fin = (b0 & 0x80) != 0;
    frame.opcode = b0 & 0x0f;
    frame.masked = (b1 & 0x80) != 0;
    std::uint64_t len = b1 & 0x7f;
    std::size_t at = 2;
    // Length codes 126 and 127 announce 2 or 8 further bytes, most significant first; 0x01, 0x2c
    // reads as 300.
    const std::size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (!co_await fill(s, buf, at + ext)) co_return;
    if (ext != 0) {
      len = 0;
      for (std::size_t i = 0; i < ext; ++i)
        len = (len << 8) | static_cast<unsigned char>(buf[at + i]);
      at += ext;
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    if (frame.masked) {
      if (!co_await fill(s, buf, at + 4)) co_return;
      for (int i = 0; i < 4; ++i) mask[i] = static_cast<unsigned char>(buf[at + i]);
      at += 4;
    }
    if (!co_await fill(s, buf, at + len)) co_return;
    frame.payload = buf.substr(at, len);
    // Undoes the client's XOR mask; for an unmasked frame the mask is all zeros and the payload
    // stays as it is.
    for (std::size_t i = 0; i < frame.payload.size(); ++i)
      frame.payload[i] ^= static_cast<char>(mask[i % 4]);
    buf.erase(0, at + len);
    // Only the last frame of a data message counts as a request. Text without FIN, a Ping, then a
    // Continuation with FIN are three recorded frames but one request.
    const bool request_done = frame.fin && frame.opcode < Close;
    {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(frame));
      changed.notify_all();
    }
    if (!request_done) continue;
    // With two steps, the third request gets the second step again if repeat_last is set;
    // otherwise it goes unanswered, though later frames are still read and recorded.
    if (requests >= replies.size() && !(options.repeat_last && !replies.empty())) {
      ++requests;
      continue;  // past the script: silence
    }
    const auto& step = requests < replies.size() ? replies[requests] : replies.back();
    ++requests;
    for (const Act& act : step) {
      if (act.kind == Act::Kind::CloseTcp) {
        error_code ignored;
        // Closing the socket beneath the TLS layer skips close_notify. Any acts left in the step
        // are dropped.
        s.lowest_layer().close(ignored);
        co_return;
      }
      // The client may already have given up on an oversize frame.
      if (auto [ec, n] = co_await net::async_write(s, net::buffer(act.bytes), kAwait); ec) {
        co_await wait_for_eof(s);
        co_return;
      }
    }
  }
}

ScriptedRelay::ScriptedRelay(std::vector<std::vector<Act>> replies, Options options)
    : server_(std::make_unique<Server>(std::move(replies), std::move(options))) {
  Server& s = *server_;
  // The certificate alone selects TLS, and url follows the same choice through tls_. The chain is
  // loaded before the key so that the key is matched against it.
  if (!s.options.cert_pem.empty()) {
    tls_ = true;
    s.tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
    s.tls->use_certificate_chain(net::buffer(s.options.cert_pem));
    s.tls->use_private_key(net::buffer(s.options.key_pem), net::ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, which is read back after bind, so tests can run
  // side by side.
  const tcp::endpoint loopback(net::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(loopback.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(loopback);
  s.acceptor.listen();
  port_ = s.acceptor.local_endpoint().port();
  net::co_spawn(s.ioc, s.accept_loop(), net::detached);
  // Started last: the listener is ready and port_ is set before the constructor returns, so a
  // client may connect at once.
  s.thread = std::thread([&s] { s.ioc.run(); });
}

ScriptedRelay::~ScriptedRelay() {
  // Stopping abandons open connections instead of waiting for them; the join then ensures nothing
  // uses Server while it is destroyed.
  server_->ioc.stop();
  server_->thread.join();
}

std::string ScriptedRelay::url(std::string_view host, std::string_view path) const {
  return std::string(tls_ ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(port_) +
         std::string(path);
}

// Returns a copy, so the test can inspect it while the server keeps adding frames.
std::vector<ReceivedFrame> ScriptedRelay::frames() const {
  std::lock_guard lock(server_->mutex);
  return server_->frames;
}

std::string ScriptedRelay::handshake_request() const {
  std::lock_guard lock(server_->mutex);
  return server_->handshake;
}

std::string ScriptedRelay::server_name() const {
  std::lock_guard lock(server_->mutex);
  return server_->server_name;
}

bool ScriptedRelay::close_notify_seen() const {
  std::lock_guard lock(server_->mutex);
  return server_->close_notify;
}

// The count runs from construction and is not reset, so after two connections a test waits for 2,
// not for 1 again. False means the limit passed first.
bool ScriptedRelay::wait_for_disconnects(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(server_->mutex);
  return server_->changed.wait_for(lock, limit, [&] { return server_->disconnects >= n; });
}

}  // namespace qelvo::testing
