// Relay throughput with durable commits.
//
// Store level: envelopes enqueued per second from N threads, group commit
// against one transaction (and one sync) per envelope.
//
// Network level, over loopback WebSocket from several connections at once:
// envelopes accepted per second (Send carrying a proof at the sending
// difficulty, each answered with Ack only after its commit) and delivered per
// second (Fetch, then AckReceived for the page), next to a plain WebSocket
// echo of the same messages measured in the same run; the relay is also run
// over a store that answers at once from memory, to show how much of the
// gap is the network path and how much the durable commit. The proofs are solved
// before any timing starts and kept in a file in the build directory, so
// later runs start at once.
//
// The push extension: what 1,000 idle subscribed connections cost the relay
// in CPU, next to 1,000 idle connections that did not subscribe; and the time
// from a Send's Ack to the Pushed reaching a subscriber, next to one Fetch
// round trip for the same envelope, both measured in the same run.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "proto/packet.h"
#include "proto/pow.h"
#include "relay/config.h"
#include "relay/server.h"
#include "relay/sqlite_store.h"
#include "tests/relay/memory_store.h"
#include "tests/support/fs.h"
#include "tests/support/inprocess_relay.h"
#include "tests/support/relay_wait.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using qelvo::proto::Envelope;
using qelvo::relay::EnqueueStatus;
using qelvo::relay::SqliteStore;
using qelvo::testing::enqueue;
using qelvo::testing::InProcessRelay;
using qelvo::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kSendingDifficulty = 18;
constexpr std::size_t kRecipients = 16;
constexpr std::size_t kPool = 4096;        // solved envelopes, 256 per recipient
constexpr std::size_t kOlmBytes = 256;     // a typical short chat message
constexpr std::uint16_t kFetchPage = 500;  // what clients ask for

// ------------------------------------------------------------ test data

// Fixed seeds, so cached envelopes stay addressed to keys the benchmark holds.
const qelvo::base::Ed25519KeyPair& recipient_keys(std::size_t r) {
  static const auto all = [] {
    std::vector<qelvo::base::Ed25519KeyPair> keys;
    for (std::size_t i = 0; i < kRecipients; ++i) {
      std::array<std::uint8_t, qelvo::base::kEd25519SeedBytes> seed{};
      seed.fill(static_cast<std::uint8_t>(0xb0 + i));
      keys.push_back(qelvo::base::ed25519_keypair_from_seed(seed));
    }
    return keys;
  }();
  return all[r];
}

qelvo::proto::Address recipient(std::size_t r) {
  return qelvo::proto::Address{recipient_keys(r).public_key};
}

// Envelope number i, without its proof: spread over the recipients in turn.
Envelope unsolved(std::uint64_t i) {
  Envelope e;
  e.recipient = recipient(i % kRecipients);
  e.msg_kind = qelvo::proto::WireMsgKind::Normal;
  e.olm_message.resize(kOlmBytes);
  for (std::size_t k = 0; k < kOlmBytes; ++k) {
    e.olm_message[k] = static_cast<std::uint8_t>((i >> (8 * (k % 8))) + k * 131);
  }
  e.sent_at = 1'700'000'000 + i;
  return e;
}

bool proof_holds(const Envelope& e) {
  return qelvo::proto::pow_verify(e, kSendingDifficulty) == qelvo::proto::PowVerdict::Ok;
}

std::string cache_path(const char* name) {
  return std::string(QELVO_BENCH_CACHE_DIR) + "/" + name;
}

// Length-prefixed CBOR envelopes, number i solving make(i). The file's valid
// leading part is kept; the rest is solved again.
std::vector<Envelope> load_cached_pool(const std::string& path, std::size_t count,
                                       const std::function<Envelope(std::uint64_t)>& make) {
  std::ifstream in(path, std::ios::binary);
  std::vector<Envelope> pool;
  for (std::size_t i = 0; i < count; ++i) {
    std::array<char, 4> len{};
    if (!in.read(len.data(), 4)) break;
    const std::uint32_t n = static_cast<std::uint8_t>(len[0]) |
                            static_cast<std::uint32_t>(static_cast<std::uint8_t>(len[1])) << 8 |
                            static_cast<std::uint32_t>(static_cast<std::uint8_t>(len[2])) << 16 |
                            static_cast<std::uint32_t>(static_cast<std::uint8_t>(len[3])) << 24;
    if (n > 64 * 1024) break;
    Bytes bytes(n);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), n)) break;
    auto e = qelvo::proto::from_cbor<Envelope>(bytes);
    if (!e) break;
    Envelope expected = make(i);
    expected.pow = e->pow;
    if (!(*e == expected) || !proof_holds(*e)) break;
    pool.push_back(std::move(*e));
  }
  return pool;
}

void save_pool(const std::string& path, const std::vector<Envelope>& pool) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const Envelope& e : pool) {
    const auto bytes = qelvo::proto::to_cbor(e).value();
    const auto n = static_cast<std::uint32_t>(bytes.size());
    const char len[4] = {static_cast<char>(n), static_cast<char>(n >> 8),
                         static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
    out.write(len, 4);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
}

// Every hardware thread solves its own envelopes, one thread per search.
std::vector<Envelope> solve_cached(const std::string& path, std::size_t count,
                                   const std::function<Envelope(std::uint64_t)>& make) {
  auto pool = load_cached_pool(path, count, make);
  const std::size_t have = pool.size();
  if (have == count) return pool;
  std::fprintf(stderr, "solving %zu proofs at difficulty %u once; cached in %s\n", count - have,
               unsigned{kSendingDifficulty}, path.c_str());
  pool.resize(count);
  std::atomic<std::size_t> next{have};
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
      workers.emplace_back([&] {
        for (std::size_t i; (i = next++) < count;) {
          pool[i] = make(i);
          qelvo::proto::detail::solve_pow_with_threads(pool[i], kSendingDifficulty, 1);
        }
      });
    }
  }
  save_pool(path, pool);
  return pool;
}

const std::vector<Envelope>& solved_pool() {
  static const auto pool =
      solve_cached(cache_path("relay-bench-envelopes-d18.bin"), kPool, unsolved);
  return pool;
}

Bytes encode(const qelvo::proto::ClientPacket& p) {
  return qelvo::proto::to_cbor(p).value();
}

// The Send requests of the pool: what both the relay and the echo receive.
const std::vector<Bytes>& send_messages() {
  static const auto messages = [] {
    std::vector<Bytes> out;
    for (const Envelope& e : solved_pool()) {
      out.push_back(encode(qelvo::proto::client_packet::Send{e}));
    }
    return out;
  }();
  return messages;
}

// Runs f(0) .. f(n - 1) on n threads and returns the wall time from the
// moment all of them may start until the last one ends; starting the
// threads is not timed.
double run_parallel(std::size_t n, const std::function<void(std::size_t)>& f) {
  std::latch ready(static_cast<std::ptrdiff_t>(n));
  std::latch go(1);
  std::chrono::steady_clock::time_point start;
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        ready.count_down();
        go.wait();
        f(i);
      });
    }
    ready.wait();
    start = std::chrono::steady_clock::now();
    go.count_down();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ------------------------------------------------------------ store level

// Each iteration: 512 envelopes enqueued, split over `threads` threads.
void BM_StoreEnqueue(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  const bool group = state.range(1) != 0;
  constexpr std::size_t kPerIteration = 512;
  TempDir dir;
  auto store = SqliteStore::open(dir / "relay.db", {.max_batch = group ? 1024u : 1u});
  if (!store) {
    state.SkipWithError(store.error().message.c_str());
    return;
  }
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    run_parallel(threads, [&](std::size_t t) {
      for (std::size_t k = t; k < kPerIteration; k += threads) {
        const Envelope e = unsolved(next++);
        auto r = enqueue(**store, qelvo::proto::envelope_id(e), e, 1'000'000);
        if (!r || *r != EnqueueStatus::Queued) failed = true;
      }
    });
  }
  if (failed) state.SkipWithError("an enqueue failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(BM_StoreEnqueue)
    ->ArgNames({"threads", "group"})
    ->ArgsProduct({{1, 4, 16, 64}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------ network level

// A plain WebSocket echo on the same runtime shape as the relay (one
// io_context, two threads, coroutines): the ceiling the relay is held to.
class EchoServer {
 public:
  EchoServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~EchoServer() {
    ioc_.stop();
    threads_.clear();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(ioc_, session(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> session(tcp::socket socket) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    try {
      co_await ws.async_accept(asio::use_awaitable);
      beast::flat_buffer buffer;
      for (;;) {
        co_await ws.async_read(buffer, asio::use_awaitable);
        ws.binary(ws.got_binary());
        co_await ws.async_write(buffer.data(), asio::use_awaitable);
        buffer.consume(buffer.size());
      }
    } catch (const std::exception&) {
      // the client went away
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::jthread> threads_;
};

// One blocking client connection, one request and one reply at a time, as
// the chat client talks to a relay.
// Many clients may share one io_context: they only make blocking calls,
// and none runs it.
class Client {
 public:
  explicit Client(std::uint16_t port,
                  std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>())
      : ioc_(std::move(ioc)), ws_(*ioc_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    ws_.binary(true);
    ws_.read_message_max(64 << 20);
  }
  Bytes round_trip(const Bytes& request) {
    ws_.write(asio::buffer(request));
    return receive();
  }
  void ping() { ws_.ping({}); }
  // The next message, asked for or not.
  Bytes receive() {
    buffer_.consume(buffer_.size());
    ws_.read(buffer_);
    const auto* p = static_cast<const std::uint8_t*>(buffer_.data().data());
    return Bytes(p, p + buffer_.size());
  }
  qelvo::proto::RelayPacket call(const qelvo::proto::ClientPacket& request) {
    const Bytes reply = round_trip(encode(request));
    return qelvo::proto::from_cbor<qelvo::proto::RelayPacket>(reply).value();
  }

 private:
  std::shared_ptr<asio::io_context> ioc_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

// Logs in as the holder of `keys`; false when the relay refuses.
bool login(Client& c, const qelvo::base::Ed25519KeyPair& keys) {
  using namespace qelvo::proto;
  auto challenge = c.call(client_packet::AuthBegin{Address{keys.public_key}});
  const auto* nonce = std::get_if<relay_packet::Challenge>(&challenge);
  if (nonce == nullptr) return false;
  const client_packet::AuthResponse response{
      qelvo::base::ed25519_sign(keys.secret_key, nonce->nonce)};
  return std::holds_alternative<relay_packet::Ok>(c.call(response));
}

std::vector<std::unique_ptr<Client>> connect_all(std::uint16_t port, std::size_t n) {
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < n; ++i) clients.push_back(std::make_unique<Client>(port));
  return clients;
}

// Sends every message once, spread over the clients, and returns the wall
// time; `ok` checks each reply.
double pass(std::vector<std::unique_ptr<Client>>& clients, const std::vector<Bytes>& messages,
            std::atomic<bool>& failed, const std::function<bool(const Bytes&, const Bytes&)>& ok) {
  const std::size_t conns = clients.size();
  return run_parallel(conns, [&](std::size_t c) {
    try {
      for (std::size_t j = c; j < messages.size(); j += conns) {
        if (!ok(messages[j], clients[c]->round_trip(messages[j]))) failed = true;
      }
    } catch (const std::exception&) {
      failed = true;
    }
  });
}

bool echoed(const Bytes& request, const Bytes& reply) {
  return reply == request;
}

bool acknowledged(const Bytes&, const Bytes& reply) {
  auto packet = qelvo::proto::from_cbor<qelvo::proto::RelayPacket>(reply);
  return packet && std::holds_alternative<qelvo::proto::relay_packet::Ack>(*packet);
}

void BM_Echo(benchmark::State& state) {
  const auto conns = static_cast<std::size_t>(state.range(0));
  const auto& messages = send_messages();
  EchoServer server;
  auto clients = connect_all(server.port(), conns);
  std::atomic<bool> failed{false};
  for (auto _ : state) state.SetIterationTime(pass(clients, messages, failed, echoed));
  if (failed) state.SkipWithError("echo failed");
  const auto items = static_cast<std::int64_t>(state.iterations() * messages.size());
  state.SetItemsProcessed(items);
  state.counters["bytes_per_msg"] = static_cast<double>(messages.front().size());
}
BENCHMARK(BM_Echo)
    ->ArgName("conns")
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Limits off and any number of connections from loopback: the benchmark
// measures the relay, not its limiter.
qelvo::relay::Config relay_config() {
  auto c = qelvo::testing::unlimited_relay_config();
  c.queue_cap = 1'000'000;
  c.max_connections_per_source = c.max_connections;
  return c;
}

// CPU time of the whole process (every thread, user and system).
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Writes wait for their commit without holding a thread, so one commit
// carries every envelope that arrived while the previous one was being
// flushed; "per_commit" is how many that was on average.
// Each iteration also runs the echo pass just before the relay's, so that
// "vs_echo" compares the two under the same load on a shared machine.
// "echo_cpu_us" and "relay_cpu_us" are the CPU time per message of each
// pass, clients included (they share the machine with the server).
// store: 1 is the real store; 0 one that answers at once from memory, which
// shows what the network path alone allows.
void BM_RelayAccept(benchmark::State& state) {
  const auto conns = static_cast<std::size_t>(state.range(0));
  const bool durable = state.range(1) != 0;
  const auto& messages = send_messages();
  std::atomic<bool> failed{false};
  EchoServer echo;
  auto echo_clients = connect_all(echo.port(), conns);
  double relay_seconds = 0;
  double echo_seconds = 0;
  double relay_cpu = 0;
  double echo_cpu = 0;
  std::uint64_t batches = 0;
  std::uint64_t writes = 0;
  for (auto _ : state) {
    double cpu = process_cpu_seconds();
    echo_seconds += pass(echo_clients, messages, failed, echoed);
    echo_cpu += process_cpu_seconds() - cpu;
    // A fresh store each time: every envelope is new. Without `durable`, the
    // store answers at once from memory: what the network path alone allows.
    TempDir dir;
    InProcessRelay relay(
        dir.path(), relay_config(),
        durable ? nullptr : std::make_unique<qelvo::relay::testing::MemoryStore>());
    auto clients = connect_all(relay.port(), conns);
    cpu = process_cpu_seconds();
    const double t = pass(clients, messages, failed, acknowledged);
    relay_cpu += process_cpu_seconds() - cpu;
    state.SetIterationTime(t);
    relay_seconds += t;
    if (relay.sqlite() != nullptr) {
      const auto stats = relay.sqlite()->stats();
      batches += stats.batches_committed;
      writes += stats.writes_committed;
    }
  }
  if (failed) state.SkipWithError("a Send was not answered with Ack, or an echo failed");
  if (batches != 0) {
    state.counters["per_commit"] = static_cast<double>(writes) / static_cast<double>(batches);
  }
  const auto items = static_cast<std::int64_t>(state.iterations() * messages.size());
  state.SetItemsProcessed(items);
  state.counters["echo_per_s"] = static_cast<double>(items) / echo_seconds;
  state.counters["vs_echo"] = echo_seconds / relay_seconds;
  state.counters["echo_cpu_us"] = echo_cpu * 1e6 / static_cast<double>(items);
  state.counters["relay_cpu_us"] = relay_cpu * 1e6 / static_cast<double>(items);
}
BENCHMARK(BM_RelayAccept)
    ->ArgNames({"conns", "store"})
    ->ArgsProduct({{4, 16, 64, 256}, {1, 0}})
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

// Each connection authenticates as one recipient and drains its queue page
// by page, acknowledging each page. The queues are filled through the store
// before timing; delivery does not check proofs, so these envelopes need none.
void BM_RelayDeliver(benchmark::State& state) {
  const auto conns = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kPerRecipient = 1500;  // three pages each
  std::atomic<bool> failed{false};
  std::atomic<std::size_t> delivered{0};
  for (auto _ : state) {
    TempDir dir;
    InProcessRelay relay(dir.path(), relay_config());
    run_parallel(128, [&](std::size_t t) {
      for (std::size_t i = t; i < conns * kPerRecipient; i += 128) {
        const std::size_t r = i % conns;
        Envelope e = unsolved(i / conns * kRecipients + r);
        auto q = enqueue(*relay.sqlite(), qelvo::proto::envelope_id(e), e, 1'000'000);
        if (!q || *q != EnqueueStatus::Queued) failed = true;
      }
    });
    auto clients = connect_all(relay.port(), conns);
    for (std::size_t c = 0; c < conns; ++c) {
      if (!login(*clients[c], recipient_keys(c))) {
        state.SkipWithError("authentication refused");
        return;
      }
    }
    const double t = run_parallel(conns, [&](std::size_t c) {
      using namespace qelvo::proto;
      try {
        std::uint64_t since = 0;
        for (;;) {
          auto reply = clients[c]->call(client_packet::Fetch{since, kFetchPage});
          const auto* page = std::get_if<relay_packet::Messages>(&reply);
          if (page == nullptr) {
            failed = true;
            return;
          }
          if (page->list.empty()) return;
          client_packet::AckReceived ack;
          for (const Envelope& e : page->list) ack.envelope_ids.push_back(envelope_id(e));
          if (!std::holds_alternative<relay_packet::Ok>(clients[c]->call(ack))) failed = true;
          delivered += page->list.size();
          since = page->next_cursor;
        }
      } catch (const std::exception&) {
        failed = true;
      }
    });
    state.SetIterationTime(t);
  }
  if (failed || delivered != state.iterations() * conns * kPerRecipient) {
    state.SkipWithError("delivery incomplete");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(delivered.load()));
}
BENCHMARK(BM_RelayDeliver)
    ->ArgName("conns")
    ->Arg(4)
    ->Arg(16)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------ push

constexpr std::size_t kIdleConnections = 1000;
constexpr std::size_t kPushSamples = 200;

// Envelopes for recipient 0 alone, so that one subscriber receives them all.
const std::vector<Envelope>& push_pool() {
  static const auto pool = solve_cached(cache_path("relay-bench-push-d18.bin"), kPushSamples,
                                        [](std::uint64_t i) { return unsolved(i * kRecipients); });
  return pool;
}

// CPU time of the calling thread (user and system).
double thread_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Two sockets per connection, client and relay side, in one process.
void raise_descriptor_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

const qelvo::base::Ed25519KeyPair& idle_keys(std::size_t i) {
  static const auto all = [] {
    std::vector<qelvo::base::Ed25519KeyPair> keys;
    for (std::size_t k = 0; k < kIdleConnections; ++k) {
      std::array<std::uint8_t, qelvo::base::kEd25519SeedBytes> seed{};
      seed[0] = static_cast<std::uint8_t>(k);
      seed[1] = static_cast<std::uint8_t>(k >> 8);
      seed[2] = 0x1d;
      keys.push_back(qelvo::base::ed25519_keypair_from_seed(seed));
    }
    return keys;
  }();
  return all[i];
}

bool subscribe(Client& c, std::uint64_t since) {
  using namespace qelvo::proto;
  return std::holds_alternative<relay_packet::Ok>(c.call(client_packet::Subscribe{since}));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// 1,000 connections, each logged in as an identity of its own, held idle:
// the relay's CPU use in % of one core, its threads' CPU time (the process's
// less this thread's; the clients have no threads) over the wall time.
// Measured for subscribed connections ("subscribed_pct", to stay under 1)
// and, as the yardstick, for connections that did not subscribe
// ("unsubscribed_pct"), on the disk-backed store. The hold outlasts the
// relay's per-connection timer round (the shortest timeout, 10 s), and each
// connection pings every 20 seconds as a chat client does, so the figure is
// what an idle connection costs for as long as it stays.
void BM_PushIdle(benchmark::State& state) {
  constexpr auto kHold = std::chrono::seconds(12);
  constexpr auto kPingEvery = std::chrono::seconds(20);
  raise_descriptor_limit();
  double pct[2] = {0, 0};
  bool failed = false;
  for (auto _ : state) {
    for (int subscribed = 0; subscribed < 2 && !failed; ++subscribed) {
      TempDir dir;
      InProcessRelay relay(dir.path(), relay_config());
      auto ioc = std::make_shared<asio::io_context>();
      std::vector<std::unique_ptr<Client>> clients;
      try {
        for (std::size_t i = 0; i < kIdleConnections && !failed; ++i) {
          clients.push_back(std::make_unique<Client>(relay.port(), ioc));
          if (!login(*clients.back(), idle_keys(i))) failed = true;
          if (subscribed != 0 && !subscribe(*clients.back(), 0)) failed = true;
        }
      } catch (const std::exception&) {
        failed = true;
      }
      // Each subscription's first read of its (empty) queue is over by now.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const double cpu_before = process_cpu_seconds() - thread_cpu_seconds();
      const auto started = std::chrono::steady_clock::now();
      // Connection i pings at i / 1000 of the ping interval, while that is
      // within the hold.
      try {
        for (std::size_t i = 0; i < clients.size(); ++i) {
          const auto at = started + kPingEvery * i / clients.size();
          if (at >= started + kHold) break;
          std::this_thread::sleep_until(at);
          clients[i]->ping();
        }
      } catch (const std::exception&) {
        failed = true;
      }
      std::this_thread::sleep_until(started + kHold);
      const double cpu = process_cpu_seconds() - thread_cpu_seconds() - cpu_before;
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      pct[subscribed] += 100 * cpu / wall;
    }
  }
  if (failed) {
    state.SkipWithError("a connection was refused");
    return;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["subscribed_pct"] = pct[1] / n;
  state.counters["unsubscribed_pct"] = pct[0] / n;
  state.counters["vs_unsubscribed"] = pct[0] > 0 ? pct[1] / pct[0] : 0;
}
BENCHMARK(BM_PushIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// From the moment a sender holds the Ack of its Send to the moment the
// Pushed with that envelope reaches a subscriber of the recipient, one
// envelope at a time on an otherwise idle relay with the disk-backed store
// ("push_us", median, and "push_p99_us"). The yardstick is one Fetch round
// trip returning that same envelope ("fetch_us"): the least a polling client
// pays on top of its polling interval. Microseconds, on loopback.
void BM_PushLatency(benchmark::State& state) {
  const auto& envelopes = push_pool();
  std::vector<Bytes> sends;
  for (const Envelope& e : envelopes) sends.push_back(encode(qelvo::proto::client_packet::Send{e}));
  std::vector<double> push_us;
  std::vector<double> fetch_us;
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    using namespace qelvo::proto;
    using Clock = std::chrono::steady_clock;
    TempDir dir;
    std::optional<InProcessRelay> relay;
    relay.emplace(dir.path(), relay_config());
    Client subscriber(relay->port());
    Client fetcher(relay->port());
    Client sender(relay->port());
    if (!login(subscriber, recipient_keys(0)) || !login(fetcher, recipient_keys(0)) ||
        !subscribe(subscriber, 0)) {
      state.SkipWithError("login or subscription refused");
      return;
    }
    // The subscriber's thread stamps each envelope as its page arrives.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<Clock::time_point, std::uint64_t>> arrivals;  // time, page cursor
    std::jthread reader([&] {
      try {
        for (std::size_t got = 0; got < envelopes.size();) {
          const Bytes bytes = subscriber.receive();
          const auto at = Clock::now();
          auto packet = from_cbor<RelayPacket>(bytes);
          const auto* page = packet ? std::get_if<relay_packet::Pushed>(&*packet) : nullptr;
          if (page == nullptr) {
            failed = true;
            break;
          }
          got += page->list.size();
          std::lock_guard lock(mutex);
          for (std::size_t k = 0; k < page->list.size(); ++k) {
            arrivals.emplace_back(at, page->next_cursor);
          }
          arrived.notify_all();
        }
      } catch (const std::exception&) {
        failed = true;
      }
      arrived.notify_all();
    });
    std::uint64_t cursor = 0;
    try {
      for (std::size_t i = 0; i < sends.size() && !failed; ++i) {
        const Bytes reply = sender.round_trip(sends[i]);
        const auto acked = Clock::now();
        if (!acknowledged(sends[i], reply)) {
          failed = true;
          break;
        }
        std::pair<Clock::time_point, std::uint64_t> pushed;
        {
          std::unique_lock lock(mutex);
          if (!arrived.wait_for(lock, std::chrono::seconds(10),
                                [&] { return arrivals.size() > i || failed; }) ||
              failed) {
            failed = true;
            break;
          }
          pushed = arrivals[i];
        }
        push_us.push_back(std::chrono::duration<double, std::micro>(pushed.first - acked).count());

        const auto asked = Clock::now();
        auto page = fetcher.call(client_packet::Fetch{cursor, 1});
        fetch_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - asked).count());
        const auto* messages = std::get_if<relay_packet::Messages>(&page);
        if (messages == nullptr || messages->list.size() != 1 ||
            messages->list[0] != envelopes[i]) {
          failed = true;
        }
        cursor = pushed.second;
      }
    } catch (const std::exception&) {
      failed = true;
    }
    // Stopping the relay ends a reader still waiting (after a failure).
    relay.reset();
  }
  if (failed) {
    state.SkipWithError("a push or a fetch went wrong");
    return;
  }
  state.counters["push_us"] = percentile(push_us, 0.5);
  state.counters["push_p99_us"] = percentile(push_us, 0.99);
  state.counters["fetch_us"] = percentile(fetch_us, 0.5);
  state.counters["push_vs_fetch"] = percentile(push_us, 0.5) / percentile(fetch_us, 0.5);
}
BENCHMARK(BM_PushLatency)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
