// RelayConn against the scripted relay: what goes on the wire, every way a
// relay can fail a request, the TLS trust decisions, the time limits, and the
// challenge login.
#include "client/relay_conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "base/crypto.h"
#include "client/relay_url.h"
#include "client/tls.h"
#include "client/tls_roots.h"
#include "tests/support/scripted_relay.h"

namespace qelvo::client {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using qelvo::testing::Act;
using qelvo::testing::Handshake;
using qelvo::testing::ScriptedRelay;
using qelvo::testing::TestPki;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace op = qelvo::testing;  // opcodes
namespace rp = proto::relay_packet;
namespace cp = proto::client_packet;

// Carries the result of a coroutine out to a caller that is not one: `run` owns the slot behind
// `out` and keeps it alive while the work runs. If `work` throws, the slot stays empty and the
// exception goes to the completion handler.
template <class T>
net::awaitable<void> store(net::awaitable<T> work, std::optional<T>* out) {
  // Built in place, so T needs no default constructor; `Result` types without an empty state work
  // here too.
  out->emplace(co_await std::move(work));
}

// Runs one operation to its end on a fresh runtime, with an outer bound so a
// fault can fail the test but never hang it.
template <class T>
T run(net::awaitable<T> work) {
  net::io_context ioc;
  std::optional<T> out;
  // Rethrowing makes the exception leave through `run_for` below, so a throw inside the coroutine
  // reaches the test with its own message.
  net::co_spawn(ioc, store(std::move(work), &out), [](const std::exception_ptr& e) {
    if (e) std::rethrow_exception(e);
  });
  // Returns as soon as no work is left, so the 120 s are spent only by an operation that hangs.
  // Limits given to a connection have to stay below this, as the 60 s of the big transfers do.
  ioc.run_for(120s);
  // A throw would already have left through `run_for`, so an empty slot here means the time ran
  // out with the operation still pending.
  if (!out) throw std::runtime_error("operation did not finish");
  return std::move(*out);
}

// Connects, makes one call, releases the connection.
net::awaitable<Result<proto::RelayPacket>> call_once(std::string url, proto::ClientPacket request,
                                                     const TrustStore* trust,
                                                     RelayTimeouts limits) {
  // The connection belongs to this coroutine's frame and is released when the frame ends, with no
  // explicit close step. `trust` is a pointer the caller must keep valid until then.
  auto conn = co_await RelayConn::connect(std::move(url), *trust, limits);
  // Connect errors and call errors come back through the same `Result`, so a test can compare a
  // message without knowing which of the two steps produced it.
  if (!conn) co_return std::unexpected(conn.error());
  co_return co_await conn->call(request);
}

// Blocking form for the tests. The default trust store is a temporary that lives to the end of the
// caller's full expression; since `run` blocks until the work is over, the pointer passed on stays
// valid. The first limit bounds connecting, the second the wait for the reply.
Result<proto::RelayPacket> call_once(const std::string& url, const TrustStore& trust = TrustStore{},
                                     RelayTimeouts limits = {5000ms, 5000ms}) {
  // The wire test compares the frame the relay received with this same packet, so a change here
  // has to be made there as well.
  const proto::ClientPacket fetch{cp::Fetch{0, 100}};
  return run(call_once(url, fetch, &trust, limits));
}

// Takes the length explicitly, so zero bytes inside CBOR data do not cut the string short.
std::string as_string(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Expected payload of a client frame, made with the same encoder the packets come from. The result
// is dereferenced unchecked, so the packet must be one that encodes.
std::string cbor_of(const proto::ClientPacket& packet) {
  return as_string(*proto::to_cbor(packet));
}

// Options for a relay without a certificate, thus plain `ws`, that departs from the defaults in
// its handshake behaviour alone.
ScriptedRelay::Options answering(Handshake handshake) {
  ScriptedRelay::Options options;
  options.handshake = handshake;
  return options;
}

// Options for a TLS relay: setting the certificate and key is what turns TLS on, while the
// handshake behaviour keeps its default.
ScriptedRelay::Options serving(const TestPki::Leaf& leaf) {
  ScriptedRelay::Options options;
  options.cert_pem = leaf.cert_pem;
  options.key_pem = leaf.key_pem;
  return options;
}

// ---------------------------------------------------------------- URLs

struct UrlCase {
  std::string url;
  // In order: TLS or not, the host without brackets, the host as sent in the request header, the
  // port, whether the host is an IP literal, and the request target.
  RelayUrl expected;
};

// The port stays in the header form unless it is the scheme's own default: `ws` with :80 drops it,
// `wss` with :80 keeps it. A fragment is dropped, an empty port means the default, a query without
// a path gets a leading slash, and non-ASCII path bytes are percent-encoded. The scheme is matched
// without regard to case, but the host keeps its spelling.
TEST(RelayUrl, DefaultsAndExplicitParts) {
  const std::vector<UrlCase> cases = {
      {"ws://relay.example", {false, "relay.example", "relay.example", 80, false, "/"}},
      {"wss://relay.example", {true, "relay.example", "relay.example", 443, false, "/"}},
      {"wss://relay.example:8443/q?x=1#frag",
       {true, "relay.example", "relay.example:8443", 8443, false, "/q?x=1"}},
      {"ws://relay.example:80/a/b", {false, "relay.example", "relay.example", 80, false, "/a/b"}},
      {"wss://relay.example:80", {true, "relay.example", "relay.example:80", 80, false, "/"}},
      {"ws://relay.example:", {false, "relay.example", "relay.example", 80, false, "/"}},
      {"ws://relay.example?x", {false, "relay.example", "relay.example", 80, false, "/?x"}},
      {"WSS://Relay.Example", {true, "Relay.Example", "Relay.Example", 443, false, "/"}},
      {"ws://127.0.0.1:9000", {false, "127.0.0.1", "127.0.0.1:9000", 9000, true, "/"}},
      {"wss://[::1]:9000/x", {true, "::1", "[::1]:9000", 9000, true, "/x"}},
      {"ws://relay.example/caf\xc3\xa9",
       {false, "relay.example", "relay.example", 80, false, "/caf%C3%A9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = parse_relay_url(c.url);
    // ASSERT returns from the test body on failure, so the dereference below is reached only with
    // a value, and the cases after a failing one are not run.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, c.expected);
  }
}

// The URLs go through the full connect path rather than the parser alone, to show that a parse
// failure stops the connection. Only the common prefix of the message is compared; the detail
// after it differs by case.
TEST(RelayUrl, RefusedBeforeAnyTraffic) {
  // A live relay behind each URL's port: none of them may reach it.
  ScriptedRelay relay({{Act::packet(rp::Ok{})}});
  const std::string port = std::to_string(relay.port());
  const std::vector<std::string> urls = {
      "http://127.0.0.1:" + port + "/",
      "127.0.0.1:" + port,
      "ws://",
      "ws://:" + port + "/",
      "ws://user@127.0.0.1:" + port + "/",
      " ws://127.0.0.1:" + port + "/",
      "ws://127.0.0.1:" + port + "/\n",
      "ws://127.0.0.1:99999/",
      "ws://127.0.0.1:8x/",
      "ws://[::1",
      "ws://[zz]:" + port + "/",
      "ws://rel\xc3\xa9.example/",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    const auto reply = call_once(url);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), CliError::Kind::Relay);
    EXPECT_THAT(reply.error().message(), StartsWith("relay connection error: invalid relay URL: "));
  }
  // One relay serves the whole loop, so this single check after it covers every URL tried: an
  // empty request means no handshake arrived from any of them.
  EXPECT_EQ(relay.handshake_request(), "");
}

// ---------------------------------------------------------------- the wire

std::map<std::string, std::string> headers_of(const std::string& request) {
  // Maps lower-cased header names to values, so lookups don't depend on how the client spells
  // them: a line "Host: a" is stored as "host" with "a". Of a repeated header the last value is
  // kept.
  std::map<std::string, std::string> out;
  // `at` rests on the line break that ends the previous line, so starting at the first one skips
  // the request line.
  std::size_t at = request.find("\r\n");
  while (at != std::string::npos && at + 2 < request.size()) {
    at += 2;
    // If no further line break exists, `end` is npos: the substring then takes the rest of the
    // text, and `at = end` stops the loop.
    const auto end = request.find("\r\n", at);
    const std::string line = request.substr(at, end - at);
    // The blank line closes the header block; what follows it is not a header.
    if (line.empty()) break;
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    // `tolower` is undefined for negative values, which a plain `char` above 0x7f can be, hence
    // the cast to unsigned first.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    at = end;
  }
  return out;
}

TEST(RelayConn, OneMaskedBinaryFramePerRequestAndNothingElse) {
  ScriptedRelay relay({{Act::packet(rp::Ok{})}});
  const auto reply = call_once(relay.url("127.0.0.1", "/inbox?x=1"));
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_TRUE(std::holds_alternative<rp::Ok>(*reply));

  // Released: the relay sees the connection end with no close frame, ping or pong.
  ASSERT_TRUE(relay.wait_for_disconnects(1));
  // Read after the disconnect, when the client can send nothing more; read earlier, a late extra
  // frame could slip past the count.
  const auto frames = relay.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, op::Binary);
  EXPECT_TRUE(frames[0].fin);
  // The WebSocket protocol requires masking from client to server, and forbids it the other way.
  EXPECT_TRUE(frames[0].masked);
  EXPECT_EQ(frames[0].payload, cbor_of(cp::Fetch{0, 100}));

  const std::string request = relay.handshake_request();
  EXPECT_THAT(request, StartsWith("GET /inbox?x=1 HTTP/1.1\r\n"));
  const auto headers = headers_of(request);
  // Comparing the whole set makes an added header fail the test just as a missing one does. The
  // key's value differs from one handshake to the next, so its presence is all that is checked.
  std::set<std::string> names;
  for (const auto& [name, value] : headers) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                          "sec-websocket-version"}));
  EXPECT_EQ(headers.at("host"), "127.0.0.1:" + std::to_string(relay.port()));
  EXPECT_EQ(headers.at("sec-websocket-version"), "13");
}

// Makes two calls one after the other on a single connection, the cursor being 0 and then 1. The
// first failure ends it and discards a reply already collected.
net::awaitable<Result<std::vector<proto::RelayPacket>>> call_twice(std::string url) {
  // The temporary trust store lives to the end of this full expression, so it outlasts the whole
  // `co_await` even while connecting is suspended.
  auto conn = co_await RelayConn::connect(std::move(url), TrustStore{}, {5000ms, 5000ms});
  if (!conn) co_return std::unexpected(conn.error());
  std::vector<proto::RelayPacket> out;
  for (int i = 0; i < 2; ++i) {
    auto reply =
        co_await conn->call(proto::ClientPacket{cp::Fetch{static_cast<std::uint64_t>(i), 1}});
    if (!reply) co_return std::unexpected(reply.error());
    out.push_back(std::move(*reply));
  }
  co_return out;
}

// The outer list of a script has one entry per request, the inner list what the relay does on
// receiving it. The two replies are of different types, so a swapped or repeated reply would show.
TEST(RelayConn, FirstMessageAfterEachRequestIsItsReply) {
  ScriptedRelay relay({{Act::packet(rp::Ok{})}, {Act::packet(rp::Challenge{{7, 8}, {}})}});
  const auto replies = run(call_twice(relay.url()));
  ASSERT_TRUE(replies.has_value()) << replies.error().message();
  ASSERT_EQ(replies->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<rp::Ok>((*replies)[0]));
  EXPECT_EQ(std::get<rp::Challenge>((*replies)[1]).nonce, (std::vector<std::uint8_t>{7, 8}));
}

// ---------------------------------------------------------------- replies

std::string cbor_text(const proto::RelayPacket& packet) {
  return as_string(*proto::to_cbor(packet));
}

struct ReplyCase {
  std::string name;
  // The relay's answer to the single request; the test wraps it into a one-step script.
  std::vector<Act> acts;
  CliError::Kind kind;
  std::string message;  // exact, or a prefix when `prefix_only`
  bool prefix_only = false;
};

// Control frames are not skipped: the ping and pong cases have a good Ok right behind them, and
// the call must fail all the same. The cases over 16 MiB announce a length of 16,777,217 without
// supplying a payload, so the refusal has to come from the frame header.
TEST(RelayConn, EveryWayAReplyCanFail) {
  // Encodes to three bytes, 0x62 then 'O' and 'k', which is also the readable text "bOk". That
  // lets one case send it as a text frame, and others split it after its first byte into an
  // incomplete packet.
  const std::string ok = cbor_text(rp::Ok{});
  const std::vector<ReplyCase> cases = {
      {"ping in place of the reply",
       {Act::frame(op::Ping, "hi"), Act::packet(rp::Ok{})},
       CliError::Kind::UnexpectedReply,
       "unexpected reply from relay: Ping([104, 105])"},
      {"pong in place of the reply",
       {Act::frame(op::Pong, ""), Act::packet(rp::Ok{})},
       CliError::Kind::UnexpectedReply,
       "unexpected reply from relay: Pong([])"},
      {"close with a reason",
       {Act::frame(op::Close, std::string("\x03\xe8") + "bye")},
       CliError::Kind::UnexpectedReply,
       "unexpected reply from relay: Close { code: 1000, reason: \"bye\" }"},
      {"close without a payload",
       {Act::frame(op::Close, "")},
       CliError::Kind::UnexpectedReply,
       "unexpected reply from relay: Close"},
      {"text holding valid CBOR",
       {Act::frame(op::Text, ok)},
       CliError::Kind::UnexpectedReply,
       "unexpected reply from relay: Text(\"bOk\")"},
      {"ping inside a fragmented reply",
       {Act::frame(op::Binary, ok.substr(0, 1), false), Act::frame(op::Ping, "x"),
        Act::frame(op::Continuation, ok.substr(1))},
       CliError::Kind::UnexpectedReply,
       "unexpected reply from relay: Ping([120])"},
      {"stream ends before the reply",
       {Act::close_tcp()},
       CliError::Kind::Relay,
       "relay connection error: relay closed the connection"},
      {"stream ends inside the reply",
       {Act::frame(op::Binary, ok.substr(0, 1), false), Act::close_tcp()},
       CliError::Kind::Relay,
       "relay connection error: relay closed the connection"},
      {"binary that is not a packet",
       {Act::frame(op::Binary, "\xff\x00")},
       CliError::Kind::Proto,
       "protocol codec error: CBOR deserialization failed: ",
       true},
      {"unknown packet variant",
       {Act::frame(op::Binary, "\x62Hi")},
       CliError::Kind::Proto,
       "protocol codec error: CBOR deserialization failed: unknown variant `Hi`",
       true},
      {"frame over 16 MiB",
       {Act::frame_header(op::Binary, (16u << 20) + 1)},
       CliError::Kind::Relay,
       "relay connection error: incoming WebSocket frame is larger than 16 MiB"},
      {"continuation frame over 16 MiB",
       {Act::frame(op::Binary, ok.substr(0, 1), false),
        Act::frame_header(op::Continuation, (16u << 20) + 1)},
       CliError::Kind::Relay,
       "relay connection error: incoming WebSocket frame is larger than 16 MiB"},
      {"masked frame from the relay",
       {Act::raw(std::string("\x82\x83\x01\x02\x03\x04", 6) + "abc")},
       CliError::Kind::Relay,
       "relay connection error: ",
       true},
      {"reserved opcode",
       {Act::frame(3, ok)},
       CliError::Kind::Relay,
       "relay connection error: ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new relay for each case, since the call before has used up the script and released its
    // connection.
    ScriptedRelay relay({c.acts});
    const auto reply = call_once(relay.url());
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), c.kind);
    // These messages end in detail that the test leaves open.
    if (c.prefix_only) {
      EXPECT_THAT(reply.error().message(), StartsWith(c.message));
    } else {
      EXPECT_EQ(reply.error().message(), c.message);
    }
    // The client answered nothing: no pong, no close frame.
    ASSERT_TRUE(relay.wait_for_disconnects(1));
    // The one frame is the request itself.
    EXPECT_EQ(relay.frames().size(), 1u);
  }
}

// The reply arrives as "b", nothing, then "Ok". The empty middle fragment must neither end the
// message nor break it; the final flag, which is left at its default in the last frame, does the
// ending.
TEST(RelayConn, FragmentedReplyIsOneMessage) {
  const std::string ok = cbor_text(rp::Ok{});
  ScriptedRelay relay(
      {{Act::frame(op::Binary, ok.substr(0, 1), false), Act::frame(op::Continuation, "", false),
        Act::frame(op::Continuation, ok.substr(1))}});
  const auto reply = call_once(relay.url());
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_TRUE(std::holds_alternative<rp::Ok>(*reply));
}

// A Challenge whose CBOR is exactly `size` bytes: 23 bytes of map, names and
// a four-byte byte-string head, then the nonce.
std::string challenge_of_size(std::size_t size) {
  // `size` must be at least 23, or the unsigned subtraction wraps. The four-byte length also needs
  // a nonce of 65,536 bytes or more, because CBOR uses a shorter head below that. For 16 MiB the
  // nonce is 16,777,216 - 23 = 16,777,193 bytes.
  std::string nonce(size - 23, '\x5a');
  auto bytes = proto::to_cbor(proto::RelayPacket{rp::Challenge{{nonce.begin(), nonce.end()}, {}}});
  return as_string(*bytes);
}

TEST(RelayConn, SizeLimitsAtTheirEdges) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  // Moving 64 MiB under the sanitizers takes a while; the limits only guard
  // against a hang here.
  const RelayTimeouts kBigTransfer{5000ms, 60000ms};
  {
    SCOPED_TRACE("one frame of exactly 16 MiB");
    const std::string packet = challenge_of_size(16 * MiB);
    // Checks the 23-byte overhead assumed by the helper: if the encoding changed, the packet would
    // no longer sit exactly on the limit and the test would prove less than it says.
    ASSERT_EQ(packet.size(), 16 * MiB);
    ScriptedRelay relay({{Act::frame(op::Binary, packet)}});
    const auto reply = call_once(relay.url(), TrustStore{}, kBigTransfer);
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(std::get<rp::Challenge>(*reply).nonce.size(), 16 * MiB - 23);
  }
  const std::string packet = challenge_of_size(64 * MiB);
  std::vector<Act> four_frames;
  // Cuts the packet at 0, 16, 32 and 48 MiB. The first piece is Binary and the rest are
  // continuations, with the final flag on the last, so every frame is at the frame limit while
  // their sum is at the message limit.
  for (std::size_t i = 0; i < 4; ++i) {
    four_frames.push_back(Act::frame(i == 0 ? op::Binary : op::Continuation,
                                     std::string_view(packet).substr(i * 16 * MiB, 16 * MiB),
                                     i == 3));
  }
  {
    SCOPED_TRACE("a message of exactly 64 MiB in four frames");
    ScriptedRelay relay({four_frames});
    const auto reply = call_once(relay.url(), TrustStore{}, kBigTransfer);
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(std::get<rp::Challenge>(*reply).nonce.size(), 64 * MiB - 23);
  }
  {
    SCOPED_TRACE("one byte more in a fifth frame");
    // The fourth frame ended the message before, so it is replaced by one with the same bytes but
    // no final flag. The fifth then brings the total to 67,108,865 bytes. No single frame exceeds
    // 16 MiB, so only the message limit can refuse it.
    four_frames[3] = Act::frame(op::Continuation, std::string_view(packet).substr(48 * MiB), false);
    four_frames.push_back(Act::frame(op::Continuation, "z"));
    ScriptedRelay relay({four_frames});
    const auto reply = call_once(relay.url(), TrustStore{}, kBigTransfer);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message(),
              "relay connection error: incoming WebSocket message is larger than 64 MiB");
  }
}

// ---------------------------------------------------------------- connecting

TEST(RelayConn, HandshakeRefusedOrMalformed) {
  // The script is empty because the client must give up before it sends a request.
  for (const Handshake h : {Handshake::Refuse, Handshake::BadAccept}) {
    ScriptedRelay relay({}, answering(h));
    const auto reply = call_once(relay.url());
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), CliError::Kind::Relay);
    EXPECT_THAT(reply.error().message(),
                StartsWith("relay connection error: WebSocket handshake failed: "));
  }
}

TEST(RelayConn, NothingListeningIsTheConnectionError) {
  std::uint16_t port = 0;
  {
    // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of this
    // block, leaving a port number on which nothing listens; connecting while it was still open
    // would succeed instead.
    net::io_context ioc;
    net::ip::tcp::acceptor probe(ioc, {net::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  const auto reply = call_once("ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(),
            "relay connection error: TCP connection failed: Connection refused");
}

struct TimeoutCase {
  std::string name;
  // Also decides which limit is short: with Accept the connection succeeds and the reply is what
  // stays away, with the other values connecting itself stalls.
  Handshake handshake;
  bool tls;
  std::string message;
};

TEST(RelayConn, SilentRelayRunsIntoTheLimitThatNamesTheStep) {
  const TestPki pki;
  // Valid for the name and the address of the local host, so the certificate check passes and the
  // TLS cases reach the step they are meant to stall in.
  const auto leaf = pki.issue({"localhost"}, {"127.0.0.1"});
  TrustStore trust;
  ASSERT_TRUE(trust.add_pem(pki.root_pem()).has_value());
  const std::vector<TimeoutCase> cases = {
      {"no WebSocket answer", Handshake::Silent, false,
       "relay connection error: connecting to the relay timed out after 300 ms (WebSocket "
       "handshake)"},
      {"no TLS answer", Handshake::SilentTcp, true,
       "relay connection error: connecting to the relay timed out after 300 ms (TLS handshake)"},
      {"no reply", Handshake::Accept, false,
       "relay connection error: waiting for the relay's reply timed out after 300 ms"},
      {"no reply over TLS", Handshake::Accept, true,
       "relay connection error: waiting for the relay's reply timed out after 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRelay::Options options = answering(c.handshake);
    if (c.tls) {
      options.cert_pem = leaf.cert_pem;
      options.key_pem = leaf.key_pem;
    }
    // With an empty script the relay has no answer to a request, which is how the Accept cases
    // come to wait for a reply.
    ScriptedRelay relay({}, options);
    // Only the step under test has the short limit, so a handshake slowed
    // by a loaded machine cannot run into it when the reply is meant to.
    const bool reply_step = c.handshake == Handshake::Accept;
    // Accept cases run with 10,000 ms for connecting and 300 ms for the reply, the others the
    // other way round. Both messages quote 300 ms, so a mix-up of the two limits would change the
    // text or the time.
    const auto reply = call_once(relay.url(), trust,
                                 {reply_step ? 10'000ms : 300ms, reply_step ? 300ms : 10'000ms});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message(), c.message);
  }
}

// ---------------------------------------------------------------- TLS

struct TlsCase {
  std::string name;
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  std::string host;
  // True trusts the test root alone, false the built-in roots alone; the two are not combined.
  bool trust_test_root;
  std::string error;  // empty: accepted
};

TEST(RelayConnTls, TrustAndNameChecks) {
  const TestPki pki;
  const std::vector<TlsCase> cases = {
      {"test root added, name matches", {"localhost"}, {}, "localhost", true, ""},
      {"test root added, IP literal matches", {}, {"127.0.0.1"}, "127.0.0.1", true, ""},
      {"built-in roots only",
       {"localhost"},
       {},
       "localhost",
       false,
       "relay connection error: TLS handshake failed: certificate verify failed: self-signed "
       "certificate "
       "in certificate chain"},
      {"certificate for another name",
       {"other.test"},
       {"127.0.0.2"},
       "localhost",
       true,
       "relay connection error: TLS handshake failed: certificate verify failed: hostname "
       "mismatch"},
      {"IP literal checked as an address, not a name",
       {"127.0.0.1", "localhost"},
       {},
       "127.0.0.1",
       true,
       "relay connection error: TLS handshake failed: certificate verify failed: IP address "
       "mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto leaf = pki.issue(c.dns, c.ips);
    // The Ok is ready even where the certificate must be refused, so a client that carried on
    // regardless would get a successful reply and fail the test.
    ScriptedRelay relay({{Act::packet(rp::Ok{})}}, serving(leaf));
    // A copy of its own, which the next step can replace without touching the built-in store.
    TrustStore trust = TrustStore::builtin();
    if (c.trust_test_root) {
      trust = TrustStore{};
      ASSERT_TRUE(trust.add_pem(pki.root_pem()).has_value());
    }
    const auto reply = call_once(relay.url(c.host), trust);
    if (c.error.empty()) {
      ASSERT_TRUE(reply.has_value()) << reply.error().message();
      EXPECT_TRUE(std::holds_alternative<rp::Ok>(*reply));
      // A host name goes out as the server name; an IP literal may not.
      EXPECT_EQ(relay.server_name(), c.ips.empty() ? c.host : "");
      // Released without a TLS closure alert.
      ASSERT_TRUE(relay.wait_for_disconnects(1));
      // Meaningful only after the wait above, once the relay has seen the connection end.
      EXPECT_FALSE(relay.close_notify_seen());
      EXPECT_EQ(relay.frames().size(), 1u);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().message(), c.error);
      // The request must not leave the client when the certificate is refused: the handshake fails
      // before any WebSocket frame is sent.
      EXPECT_EQ(relay.frames().size(), 0u);
    }
  }
}

// The relay cuts the TCP stream on receiving the request, with no TLS closure first. The client
// must report this in the same words as a plain connection that ends, not as a TLS error.
TEST(RelayConnTls, StreamCutWithoutCloseNotifyIsAClosedConnection) {
  const TestPki pki;
  const auto leaf = pki.issue({"localhost"}, {});
  TrustStore trust;
  ASSERT_TRUE(trust.add_pem(pki.root_pem()).has_value());
  ScriptedRelay relay({{Act::close_tcp()}}, serving(leaf));
  const auto reply = call_once(relay.url("localhost"), trust);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "relay connection error: relay closed the connection");
}

// Equal sizes show that no root was lost or merged on loading. The lower bound of 100 is there
// because two empty lists would be equal as well.
TEST(TrustStore, BuiltinHoldsExactlyTheCompiledRoots) {
  const TrustStore& builtin = TrustStore::builtin();
  EXPECT_EQ(builtin.size(), builtin_roots().size());
  EXPECT_GT(builtin.size(), 100u);
  // Every compiled-in root is a certificate OpenSSL accepts as an anchor.
  EXPECT_TRUE(tls::client_context(builtin).has_value());
}

TEST(TrustStore, AddPemTakesWholeTextsOnly) {
  const TestPki pki;
  const auto leaf = pki.issue({"localhost"}, {});
  // Has proper PEM markers and valid base64, but the content is no certificate, so the failure
  // comes from parsing what is inside.
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // The number is the count of certificates added, and 0 also means the call must return an error.
  // With a good root followed by the broken block the result is 0, not 1: a text that fails part
  // way leaves the store as it was.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {pki.root_pem(), 1},
      {leaf.cert_pem, 2},  // leaf and root
      {"", 0},
      {"not a certificate", 0},
      {pki.root_pem() + broken, 0},
      {leaf.key_pem, 0},
  };
  for (const auto& [pem, added] : cases) {
    // Starts empty for each text, so its size afterwards is exactly what that text added.
    TrustStore store;
    const auto result = store.add_pem(pem);
    EXPECT_EQ(result.has_value(), added != 0);
    EXPECT_EQ(store.size(), added);
  }
}

// ---------------------------------------------------------------- expect_reply

TEST(ExpectReply, TheExpectedPacketErrorAndEverythingElse) {
  // The template argument names the packet wanted; a match is handed over with its contents, as
  // the Ack's id shows.
  EXPECT_TRUE(expect_reply<rp::Ok>(rp::Ok{}).has_value());
  const auto ack = expect_reply<rp::Ack>(rp::Ack{{1, 2}});
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->envelope_id, (std::vector<std::uint8_t>{1, 2}));

  // Two routes to failure: an Error packet is reported with its code name and reason, even an
  // empty one, while another packet type is reported as unexpected with its debug text.
  const std::vector<std::pair<proto::RelayPacket, std::string>> failures = {
      {rp::Error{proto::ErrorCode::NoPrekeys, "recipient has no published prekeys"},
       "relay returned an error [NoPrekeys]: recipient has no published prekeys"},
      {rp::Error{proto::ErrorCode::Rate, ""}, "relay returned an error [Rate]: "},
      // The reason is kept as received; filtering is the printing site's job.
      {rp::Error{proto::ErrorCode::Format, "\x1b[2Jgone"},
       "relay returned an error [Format]: \x1b[2Jgone"},
      {rp::Ack{{1, 2}},
       "unexpected reply from relay: " + proto::debug(proto::RelayPacket{rp::Ack{{1, 2}}})},
      {rp::Challenge{{}, {}},
       "unexpected reply from relay: " + proto::debug(proto::RelayPacket{rp::Challenge{}})},
  };
  for (const auto& [packet, text] : failures) {
    const auto result = expect_reply<rp::Ok>(packet);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), text);
  }
  // A push is never a reply, though it carries what Messages carries.
  const auto page = expect_reply<rp::Messages>(rp::Pushed{{}, 3});
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().message(),
            "unexpected reply from relay: Pushed { list: [], next_cursor: 3 }");
}

TEST(RelayConn, ErrorRepliesOfEveryCodeComeBackAsPackets) {
  for (std::size_t i = 0; i < proto::kErrorCodeNames.size(); ++i) {
    // Relies on the name table being in the order of the enum values, since the index serves as
    // both the code and the position of its name.
    const auto code = static_cast<proto::ErrorCode>(i);
    SCOPED_TRACE(proto::kErrorCodeNames[i]);
    ScriptedRelay relay({{Act::packet(rp::Error{code, "why"})}});
    auto reply = call_once(relay.url());
    // To the connection an Error packet is a reply like any other, so the call succeeds; turning
    // it into a failure is left to `expect_reply` below.
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    const auto checked = expect_reply<rp::Ok>(std::move(*reply));
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind(), CliError::Kind::RelayRejected);
    EXPECT_EQ(checked.error().message(),
              "relay returned an error [" + std::string(proto::kErrorCodeNames[i]) + "]: why");
  }
}

// ---------------------------------------------------------------- authenticate

constexpr std::string_view kPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// Takes the URL by value so that the coroutine frame owns it, but the identity by pointer: the
// caller must keep it alive until `run` returns.
net::awaitable<Result<RelayExtensions>> login(std::string url, const core::Identity* identity) {
  auto conn = co_await RelayConn::connect(std::move(url), TrustStore{}, {5000ms, 5000ms});
  if (!conn) co_return std::unexpected(conn.error());
  co_return co_await authenticate(*conn, *identity);
}

// The nonce lengths of 32, 0 and 1000 bytes show that the client signs whatever it is given,
// without expecting a fixed size.
TEST(Authenticate, SignsTheRawNonce) {
  const auto identity = core::Identity::from_mnemonic(kPhrase);
  ASSERT_TRUE(identity.has_value());
  const auto random = base::random_secret(32);
  const std::vector<std::vector<std::uint8_t>> nonces = {
      {random.bytes().begin(), random.bytes().end()}, {}, std::vector<std::uint8_t>(1000, 0xab)};
  for (const auto& nonce : nonces) {
    SCOPED_TRACE(nonce.size());
    // The challenge answers AuthBegin and the Ok answers AuthResponse, which is why exactly two
    // frames are expected below.
    ScriptedRelay relay({{Act::packet(rp::Challenge{nonce, {}})}, {Act::packet(rp::Ok{})}});
    const auto result = run(login(relay.url(), &*identity));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_FALSE(result->prekeys);

    const auto frames = relay.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload, cbor_of(cp::AuthBegin{identity->address()}));
    const auto response = proto::from_cbor<proto::ClientPacket>(std::span(
        reinterpret_cast<const std::uint8_t*>(frames[1].payload.data()), frames[1].payload.size()));
    ASSERT_TRUE(response.has_value());
    const auto& signature = std::get<cp::AuthResponse>(*response).signature;
    // Verified against the nonce bytes themselves, so a signature over a digest of them, or with a
    // prefix added, would fail here.
    EXPECT_TRUE(base::ed25519_verify(identity->public_key(), nonce, signature));
  }
}

// The relay names the extensions it speaks in its challenge; names the client
// does not know are passed over.
TEST(Authenticate, LearnsTheExtensionsTheRelayOffers) {
  const auto identity = core::Identity::from_mnemonic(kPhrase);
  ASSERT_TRUE(identity.has_value());
  struct Case {
    std::vector<std::string> names;
    bool prekeys, push;
  };
  // Known names are placed behind an unknown one and in both orders, so a client that stopped at
  // the first unfamiliar name or relied on position would fail.
  const std::vector<Case> cases = {
      {{}, false, false},
      {{"something-else"}, false, false},
      {{"something-else", std::string(proto::kPrekeysExtension)}, true, false},
      {{std::string(proto::kPushExtension)}, false, true},
      {{std::string(proto::kPushExtension), std::string(proto::kPrekeysExtension)}, true, true},
  };
  for (const auto& k : cases) {
    ScriptedRelay relay({{Act::packet(rp::Challenge{{1}, k.names})}, {Act::packet(rp::Ok{})}});
    const auto result = run(login(relay.url(), &*identity));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->prekeys, k.prekeys);
    EXPECT_EQ(result->push, k.push);
  }
}

// Covers both steps of the login. An Ok in place of the challenge does not count as being logged
// in, and a second challenge is not answered but reported as unexpected.
TEST(Authenticate, WrongOrRefusingReplies) {
  const auto identity = core::Identity::from_mnemonic(kPhrase);
  ASSERT_TRUE(identity.has_value());
  const std::vector<std::pair<std::vector<std::vector<Act>>, std::string>> cases = {
      {{{Act::packet(rp::Ok{})}}, "unexpected reply from relay: Ok"},
      {{{Act::packet(rp::Error{proto::ErrorCode::Auth, "who are you"})}},
       "relay returned an error [Auth]: who are you"},
      {{{Act::packet(rp::Challenge{{1}, {}})},
        {Act::packet(rp::Error{proto::ErrorCode::Auth, "bad signature"})}},
       "relay returned an error [Auth]: bad signature"},
      {{{Act::packet(rp::Challenge{{1}, {}})}, {Act::packet(rp::Challenge{{2}, {}})}},
       "unexpected reply from relay: " + proto::debug(proto::RelayPacket{rp::Challenge{{2}, {}}})},
      {{{Act::packet(rp::Challenge{{1}, {}})}, {Act::close_tcp()}},
       "relay connection error: relay closed the connection"},
  };
  for (const auto& [script, text] : cases) {
    // The expected message doubles as the label of the case, as the table has no names.
    SCOPED_TRACE(text);
    ScriptedRelay relay(script);
    const auto result = run(login(relay.url(), &*identity));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), text);
  }
}

}  // namespace
}  // namespace qelvo::client
