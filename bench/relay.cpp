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
//
// PostgreSQL, the store that several relay nodes share: the same store-level
// and network-level loads on one node and on two (two relay servers, each
// over a store of its own on one database), with SQLite measured in the
// same run for the ratio; and the push from a Send accepted on one node to a
// subscriber on the other, next to the push within one node. The cluster is
// the benchmark's own (PgCluster: a Unix socket in a temporary directory,
// durable commits), started once for the process and removed at exit; each
// run of a relay gets a fresh database. The store's options can be varied
// without rebuilding: QELVO_BENCH_PG_WRITERS, QELVO_BENCH_PG_READERS and
// QELVO_BENCH_PG_BATCH set write_connections, read_connections and
// max_batch, and the benchmarks on PostgreSQL then say so in their label.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "proto/packet.h"
#include "proto/pow.h"
#include "relay/config.h"
#include "relay/pg_store.h"
#include "relay/server.h"
#include "relay/sqlite_store.h"
#include "tests/relay/memory_store.h"
#include "tests/support/fs.h"
#include "tests/support/inprocess_relay.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/relay_wait.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using qelvo::proto::Envelope;
using qelvo::relay::EnqueueStatus;
using qelvo::relay::PgStore;
using qelvo::relay::SqliteStore;
using qelvo::testing::enqueue;
using qelvo::testing::InProcessRelay;
using qelvo::testing::PgCluster;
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

// ------------------------------------------------------------ PostgreSQL

// The benchmarks' cluster, started by the first benchmark that needs it.
// Where PostgreSQL is missing, those benchmarks are skipped with the reason
// and the others run.
PgCluster* pg_cluster(benchmark::State& state) {
  struct Host {
    std::unique_ptr<PgCluster> cluster;
    std::string error;
  };
  static const Host host = [] {
    Host h;
    try {
      h.cluster = PgCluster::start();
    } catch (const std::exception& e) {
      h.error = e.what();
      std::fprintf(stderr, "no PostgreSQL cluster for the benchmarks: %s\n", e.what());
    }
    return h;
  }();
  if (!host.cluster) {
    // On one line, and short: the whole text went to the standard error.
    std::string why = host.error.substr(0, 240);
    std::ranges::replace(why, '\n', ' ');
    state.SkipWithError(("no PostgreSQL cluster: " + why).c_str());
  }
  return host.cluster.get();
}

// A fresh database, dropped again once the stores on it have closed, so
// that a long run does not pile databases up in the cluster.
class PgDatabase {
 public:
  explicit PgDatabase(PgCluster& cluster) : cluster_(cluster), uri_(cluster.create_database()) {}
  ~PgDatabase() {
    // The name is the cluster's own making (letters, digits, underscores).
    const auto begin = uri_.find(":///") + 4;
    const std::string name = uri_.substr(begin, uri_.find('?') - begin);
    try {
      cluster_.exec(cluster_.uri("postgres"), "DROP DATABASE IF EXISTS \"" + name + "\"");
    } catch (const std::exception&) {
      // left for the cluster's removal at exit
    }
  }
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;

  const std::string& uri() const { return uri_; }

 private:
  PgCluster& cluster_;
  std::string uri_;
};

// A positive number from the environment, or `fallback`.
unsigned env_count(const char* name, unsigned fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const unsigned long n = std::strtoul(text, nullptr, 10);
  return n > 0 && n < 1'000'000 ? static_cast<unsigned>(n) : fallback;
}

PgStore::Options pg_options(std::chrono::seconds queue_max_age = std::chrono::days(30)) {
  PgStore::Options o;
  o.write_connections = env_count("QELVO_BENCH_PG_WRITERS", o.write_connections);
  o.read_connections = env_count("QELVO_BENCH_PG_READERS", o.read_connections);
  o.max_batch = env_count("QELVO_BENCH_PG_BATCH", static_cast<unsigned>(o.max_batch));
  o.queue_max_age = queue_max_age;
  return o;
}

// Names the store's options in the benchmark's label when the environment
// changed them, so that a figure is never read as the defaults'.
void label_pg_options(benchmark::State& state) {
  if (std::getenv("QELVO_BENCH_PG_WRITERS") == nullptr &&
      std::getenv("QELVO_BENCH_PG_READERS") == nullptr &&
      std::getenv("QELVO_BENCH_PG_BATCH") == nullptr) {
    return;
  }
  const auto o = pg_options();
  state.SetLabel(("pg write_connections=" + std::to_string(o.write_connections) +
                  " read_connections=" + std::to_string(o.read_connections) +
                  " max_batch=" + std::to_string(o.max_batch))
                     .c_str());
}

// CPU time of the cluster's processes, user and system: the postmaster with
// the backends it has reaped, and those still running. The backends of a
// run's connections live through the run, so the difference across it is
// what PostgreSQL spent on it.
double postgres_cpu_seconds(const PgCluster& cluster) {
  const pid_t postmaster = cluster.postmaster_pid();
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Fields 4 (ppid) and 14 to 17 (utime, stime, cutime, cstime) of
  // /proc/PID/stat, counted after the command's closing parenthesis.
  auto read = [&](const std::filesystem::path& stat, pid_t& ppid, double& own, double& reaped) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::vector<std::string> fields;
    std::string field;
    for (const char c : text.substr(close + 2)) {
      if (c == ' ') {
        fields.push_back(std::move(field));
        field.clear();
      } else {
        field.push_back(c);
      }
    }
    fields.push_back(std::move(field));
    if (fields.size() < 15) return false;  // fields[0] is field 3
    ppid = static_cast<pid_t>(std::stol(fields[1]));
    own = (std::stod(fields[11]) + std::stod(fields[12])) / tick;
    reaped = (std::stod(fields[13]) + std::stod(fields[14])) / tick;
    return true;
  };
  double total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t ppid = 0;
    double own = 0;
    double reaped = 0;
    try {
      if (!read(entry.path() / "stat", ppid, own, reaped)) continue;
    } catch (const std::exception&) {
      continue;  // gone while being read
    }
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (pid == postmaster) total += own + reaped;
    if (ppid == postmaster) total += own;
  }
  return total;
}

// ------------------------------------------------------------ store level

// Each iteration: 512 envelopes enqueued, split over `threads` threads.
// store: 0 is SQLite with one transaction (and one sync) per envelope, 1
// SQLite with group commit, 2 PostgreSQL on one node (writes submitted
// while others are in flight share a transaction). "per_commit" is how many
// envelopes one transaction carried on average.
void BM_StoreEnqueue(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  const auto kind = state.range(1);
  constexpr std::size_t kPerIteration = 512;
  TempDir dir;
  std::optional<PgDatabase> database;
  std::unique_ptr<qelvo::relay::Store> store;
  SqliteStore* sqlite = nullptr;
  PgStore* pg = nullptr;
  if (kind == 2) {
    PgCluster* cluster = pg_cluster(state);
    if (cluster == nullptr) return;
    label_pg_options(state);
    database.emplace(*cluster);
    auto opened = PgStore::open(database->uri(), pg_options());
    if (!opened) {
      state.SkipWithError(opened.error().message.c_str());
      return;
    }
    pg = opened->get();
    store = std::move(*opened);
  } else {
    auto opened = SqliteStore::open(dir / "relay.db", {.max_batch = kind == 1 ? 1024u : 1u});
    if (!opened) {
      state.SkipWithError(opened.error().message.c_str());
      return;
    }
    sqlite = opened->get();
    store = std::move(*opened);
  }
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    run_parallel(threads, [&](std::size_t t) {
      for (std::size_t k = t; k < kPerIteration; k += threads) {
        const Envelope e = unsolved(next++);
        auto r = enqueue(*store, qelvo::proto::envelope_id(e), e, 1'000'000);
        if (!r || *r != EnqueueStatus::Queued) failed = true;
      }
    });
  }
  if (failed) state.SkipWithError("an enqueue failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
  double transactions = 0;
  double writes = 0;
  if (sqlite != nullptr) {
    const auto stats = sqlite->stats();
    transactions = static_cast<double>(stats.batches_committed);
    writes = static_cast<double>(stats.writes_committed);
  }
  if (pg != nullptr) {
    const auto stats = pg->stats();
    transactions = static_cast<double>(stats.transactions_committed);
    writes = static_cast<double>(stats.writes_committed);
  }
  if (transactions > 0) state.counters["per_commit"] = writes / transactions;
}
// SQLite's two ways at each thread count, PostgreSQL beside its group
// commit from 16 threads on.
void store_enqueue_args(benchmark::internal::Benchmark* b) {
  for (const std::int64_t threads : {1, 4, 16, 64, 256}) {
    if (threads <= 64) b->Args({threads, 0});
    b->Args({threads, 1});
    if (threads >= 16) b->Args({threads, 2});
  }
}
BENCHMARK(BM_StoreEnqueue)
    ->ArgNames({"threads", "store"})
    ->Apply(store_enqueue_args)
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

// What a relay under test keeps its envelopes in.
enum StoreKind : std::int64_t {
  kMemory = 0,      // answers at once: what the network path alone allows
  kSqlite = 1,      // the default store, in a fresh file
  kPg = 2,          // PostgreSQL, one node
  kPgTwoNodes = 3,  // PostgreSQL, two nodes on one database
};

bool on_pg(StoreKind kind) {
  return kind == kPg || kind == kPgTwoNodes;
}

// One relay node over a fresh store, or two that share a fresh PostgreSQL
// database: two servers in this process, each over a PgStore of its own,
// which is all that two relay nodes are.
class Nodes {
 public:
  Nodes(PgCluster* cluster, StoreKind kind, const qelvo::relay::Config& config) {
    if (on_pg(kind)) {
      database_.emplace(*cluster);
      for (int n = 0; n < (kind == kPgTwoNodes ? 2 : 1); ++n) {
        auto store = PgStore::open(database_->uri(), pg_options(config.queue_max_age));
        if (!store) throw std::runtime_error(store.error().message);
        pg_.push_back(store->get());
        relays_.push_back(std::make_unique<InProcessRelay>(dir_.path(), config, std::move(*store)));
      }
    } else {
      relays_.push_back(std::make_unique<InProcessRelay>(
          dir_.path(), config,
          kind == kMemory ? std::make_unique<qelvo::relay::testing::MemoryStore>() : nullptr));
    }
  }

  InProcessRelay& node(std::size_t i) { return *relays_.at(i); }

  // Connection c goes to node c modulo the number of nodes: an even split.
  std::vector<std::unique_ptr<Client>> connect(std::size_t conns) const {
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t c = 0; c < conns; ++c) {
      clients.push_back(std::make_unique<Client>(relays_[c % relays_.size()]->port()));
    }
    return clients;
  }

  // Transactions committed so far and the writes they carried, over every
  // node; none for the store in memory.
  std::pair<std::uint64_t, std::uint64_t> commits() const {
    std::pair<std::uint64_t, std::uint64_t> out{0, 0};
    if (relays_.front()->sqlite() != nullptr) {
      const auto stats = relays_.front()->sqlite()->stats();
      out = {stats.batches_committed, stats.writes_committed};
    }
    for (const PgStore* store : pg_) {
      const auto stats = store->stats();
      out.first += stats.transactions_committed;
      out.second += stats.writes_committed;
    }
    return out;
  }

 private:
  TempDir dir_;
  std::optional<PgDatabase> database_;  // dropped once the nodes are gone
  std::vector<PgStore*> pg_;
  std::vector<std::unique_ptr<InProcessRelay>> relays_;
};

// Writes wait for their commit without holding a thread, so one commit
// carries every envelope that arrived while the previous one was being
// flushed; "per_commit" is how many that was on average.
// Each iteration also runs the echo pass just before the relay's, so that
// "vs_echo" compares the two under the same load on a shared machine.
// "echo_cpu_us" and "relay_cpu_us" are the CPU time per message of each
// pass, clients included (they share the machine with the server).
// store: 1 is the real store; 0 one that answers at once from memory, which
// shows what the network path alone allows; 2 PostgreSQL, one node; 3
// PostgreSQL, two nodes on one database with the connections split evenly
// between them. On PostgreSQL, "pg_cpu_us" is the database's own CPU time
// per message (its processes are not the benchmark's, so relay_cpu_us
// leaves it out) and "pg_cores" how many cores it kept busy on average.
void BM_RelayAccept(benchmark::State& state) {
  const auto conns = static_cast<std::size_t>(state.range(0));
  const auto kind = static_cast<StoreKind>(state.range(1));
  PgCluster* cluster = nullptr;
  if (on_pg(kind)) {
    cluster = pg_cluster(state);
    if (cluster == nullptr) return;
    label_pg_options(state);
  }
  const auto& messages = send_messages();
  std::atomic<bool> failed{false};
  EchoServer echo;
  auto echo_clients = connect_all(echo.port(), conns);
  double relay_seconds = 0;
  double echo_seconds = 0;
  double relay_cpu = 0;
  double echo_cpu = 0;
  double pg_cpu = 0;
  std::uint64_t batches = 0;
  std::uint64_t writes = 0;
  for (auto _ : state) {
    double cpu = process_cpu_seconds();
    echo_seconds += pass(echo_clients, messages, failed, echoed);
    echo_cpu += process_cpu_seconds() - cpu;
    // A fresh store each time: every envelope is new.
    std::optional<Nodes> nodes;
    try {
      nodes.emplace(cluster, kind, relay_config());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    auto clients = nodes->connect(conns);
    cpu = process_cpu_seconds();
    const double pg_before = cluster != nullptr ? postgres_cpu_seconds(*cluster) : 0;
    const double t = pass(clients, messages, failed, acknowledged);
    relay_cpu += process_cpu_seconds() - cpu;
    if (cluster != nullptr) pg_cpu += postgres_cpu_seconds(*cluster) - pg_before;
    state.SetIterationTime(t);
    relay_seconds += t;
    const auto [committed, carried] = nodes->commits();
    batches += committed;
    writes += carried;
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
  if (cluster != nullptr) {
    state.counters["pg_cpu_us"] = pg_cpu * 1e6 / static_cast<double>(items);
    state.counters["pg_cores"] = pg_cpu / relay_seconds;
  }
}
BENCHMARK(BM_RelayAccept)
    ->ArgNames({"conns", "store"})
    ->ArgsProduct({{4, 16, 64, 256}, {kSqlite, kMemory, kPg, kPgTwoNodes}})
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

// The goals of the shared store as ratios of one run: at 256 connections,
// each iteration runs the load of BM_RelayAccept over SQLite, over
// PostgreSQL on one node and over PostgreSQL on two nodes (the connections
// split evenly), each on a fresh store, back to back; the order turns from
// one iteration to the next, so that none of them always runs first.
// "pg_vs_sqlite" is the rate of one PostgreSQL node over SQLite's,
// "two_vs_one" that of two nodes over one, both from the whole run's
// totals; "..._worst" is the lowest of the iterations' own ratios. The
// rates ("sqlite_per_s", "pg_per_s", "pg2_per_s"), the envelopes per
// commit, and PostgreSQL's CPU per message and cores kept busy (as in
// BM_RelayAccept) come with them.
void BM_RelayAcceptRatios(benchmark::State& state) {
  constexpr std::size_t kConns = 256;
  constexpr std::array<StoreKind, 3> kKinds = {kSqlite, kPg, kPgTwoNodes};
  PgCluster* cluster = pg_cluster(state);
  if (cluster == nullptr) return;
  label_pg_options(state);
  const auto& messages = send_messages();
  std::atomic<bool> failed{false};
  std::array<double, 3> seconds{};
  std::array<double, 3> pg_cpu{};
  std::array<std::uint64_t, 3> batches{};
  std::array<std::uint64_t, 3> writes{};
  double worst_pg_vs_sqlite = 0;
  double worst_two_vs_one = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    std::array<double, 3> t{};
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
      const std::size_t which = (round + k) % kKinds.size();
      std::optional<Nodes> nodes;
      try {
        nodes.emplace(cluster, kKinds[which], relay_config());
      } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
      }
      auto clients = nodes->connect(kConns);
      const double pg_before = postgres_cpu_seconds(*cluster);
      t[which] = pass(clients, messages, failed, acknowledged);
      pg_cpu[which] += postgres_cpu_seconds(*cluster) - pg_before;
      const auto [committed, carried] = nodes->commits();
      batches[which] += committed;
      writes[which] += carried;
    }
    ++round;
    state.SetIterationTime(t[0] + t[1] + t[2]);
    for (std::size_t k = 0; k < kKinds.size(); ++k) seconds[k] += t[k];
    const double pg_vs_sqlite = t[0] / t[1];
    const double two_vs_one = t[1] / t[2];
    if (round == 1 || pg_vs_sqlite < worst_pg_vs_sqlite) worst_pg_vs_sqlite = pg_vs_sqlite;
    if (round == 1 || two_vs_one < worst_two_vs_one) worst_two_vs_one = two_vs_one;
  }
  if (failed) {
    state.SkipWithError("a Send was not answered with Ack");
    return;
  }
  const auto items = static_cast<double>(state.iterations() * messages.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(items) * 3);
  const char* const names[] = {"sqlite", "pg", "pg2"};
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    const std::string name = names[k];
    state.counters[name + "_per_s"] = items / seconds[k];
    if (batches[k] != 0) {
      state.counters[name + "_per_commit"] =
          static_cast<double>(writes[k]) / static_cast<double>(batches[k]);
    }
    if (k > 0) {
      state.counters[name + "_cpu_us"] = pg_cpu[k] * 1e6 / items;
      state.counters[name + "_cores"] = pg_cpu[k] / seconds[k];
    }
  }
  state.counters["pg_vs_sqlite"] = seconds[0] / seconds[1];
  state.counters["two_vs_one"] = seconds[1] / seconds[2];
  state.counters["pg_vs_sqlite_worst"] = worst_pg_vs_sqlite;
  state.counters["two_vs_one_worst"] = worst_two_vs_one;
}
BENCHMARK(BM_RelayAcceptRatios)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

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

// Twice as many, for the push across nodes and its yardstick within one
// node, taken in turns; the first kPushSamples are push_pool()'s, and the
// cache file is the same.
const std::vector<Envelope>& cross_push_pool() {
  static const auto pool = solve_cached(cache_path("relay-bench-push-d18.bin"), 2 * kPushSamples,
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

using Clock = std::chrono::steady_clock;

// A subscriber's connection read on a thread of its own, each envelope of a
// Pushed page stamped with the page's arrival. The relay going away ends
// the reading, so a relay must be stopped before its reader is destroyed.
class PushReader {
 public:
  struct Arrival {
    Clock::time_point at;
    std::uint64_t cursor = 0;  // the page's
    Envelope envelope;
  };

  PushReader(Client& subscriber, std::size_t expected)
      : thread_([this, &subscriber, expected] { read(subscriber, expected); }) {}

  // The i-th envelope pushed (from 0), waiting at most 10 seconds for it;
  // nullopt if it does not come or the reading failed.
  std::optional<Arrival> wait(std::size_t i) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, std::chrono::seconds(10),
                           [&] { return arrivals_.size() > i || failed_; }) ||
        arrivals_.size() <= i) {
      return std::nullopt;
    }
    return arrivals_[i];
  }

 private:
  void read(Client& subscriber, std::size_t expected) {
    using namespace qelvo::proto;
    try {
      for (std::size_t got = 0; got < expected;) {
        const Bytes bytes = subscriber.receive();
        const auto at = Clock::now();
        auto packet = from_cbor<RelayPacket>(bytes);
        const auto* page = packet ? std::get_if<relay_packet::Pushed>(&*packet) : nullptr;
        if (page == nullptr) break;
        got += page->list.size();
        std::lock_guard lock(mutex_);
        for (const Envelope& e : page->list) arrivals_.push_back({at, page->next_cursor, e});
        arrived_.notify_all();
      }
    } catch (const std::exception&) {
      // the relay went away
    }
    std::lock_guard lock(mutex_);
    if (arrivals_.size() < expected) failed_ = true;
    arrived_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Arrival> arrivals_;
  bool failed_ = false;
  std::jthread thread_;  // last: it uses the members above
};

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
  bool failed = false;
  for (auto _ : state) {
    using namespace qelvo::proto;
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
    PushReader reader(subscriber, envelopes.size());
    std::uint64_t cursor = 0;
    try {
      for (std::size_t i = 0; i < sends.size() && !failed; ++i) {
        const Bytes reply = sender.round_trip(sends[i]);
        const auto acked = Clock::now();
        if (!acknowledged(sends[i], reply)) {
          failed = true;
          break;
        }
        const auto pushed = reader.wait(i);
        if (!pushed) {
          failed = true;
          break;
        }
        push_us.push_back(std::chrono::duration<double, std::micro>(pushed->at - acked).count());

        const auto asked = Clock::now();
        auto page = fetcher.call(client_packet::Fetch{cursor, 1});
        fetch_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - asked).count());
        const auto* messages = std::get_if<relay_packet::Messages>(&page);
        if (messages == nullptr || messages->list.size() != 1 ||
            messages->list[0] != envelopes[i]) {
          failed = true;
        }
        cursor = pushed->cursor;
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

// The push between relay nodes: two nodes on one PostgreSQL database, a
// subscriber of the recipient on node 2, and two senders taking turns one
// envelope at a time: one on node 1, whose commit reaches node 2 as the
// database's notification, and one on node 2 itself, whose commit node 2
// announces at once: the same push within one node, measured in the same
// run under the same conditions. From the sender's Ack to the Pushed at the
// subscriber, in milliseconds: "median_ms", "p90_ms" and "p99_ms" across
// nodes, "one_node_median_ms" (and its p90 and p99) within one, and
// "vs_one_node", the ratio of the medians. Each iteration starts on a fresh
// database.
void BM_PushAcrossNodes(benchmark::State& state) {
  PgCluster* cluster = pg_cluster(state);
  if (cluster == nullptr) return;
  label_pg_options(state);
  const auto& envelopes = cross_push_pool();
  std::vector<Bytes> sends;
  for (const Envelope& e : envelopes) sends.push_back(encode(qelvo::proto::client_packet::Send{e}));
  std::vector<double> across_ms;
  std::vector<double> within_ms;
  std::string failure;
  for (auto _ : state) {
    std::optional<Nodes> nodes;
    try {
      nodes.emplace(cluster, kPgTwoNodes, relay_config());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    Client subscriber(nodes->node(1).port());
    Client sender_elsewhere(nodes->node(0).port());
    Client sender_beside(nodes->node(1).port());
    if (!login(subscriber, recipient_keys(0)) || !subscribe(subscriber, 0)) {
      state.SkipWithError("login or subscription refused");
      return;
    }
    PushReader reader(subscriber, envelopes.size());
    try {
      for (std::size_t i = 0; i < sends.size() && failure.empty(); ++i) {
        const bool across = i % 2 == 0;
        Client& sender = across ? sender_elsewhere : sender_beside;
        const Bytes reply = sender.round_trip(sends[i]);
        const auto acked = Clock::now();
        if (!acknowledged(sends[i], reply)) {
          failure = "a Send was not answered with Ack";
          break;
        }
        const auto pushed = reader.wait(i);
        if (!pushed || pushed->envelope != envelopes[i]) {
          failure = across ? "no push across nodes" : "no push within the node";
          break;
        }
        (across ? across_ms : within_ms)
            .push_back(std::chrono::duration<double, std::milli>(pushed->at - acked).count());
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Stopping the relays ends a reader still waiting (after a failure).
    nodes.reset();
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  state.counters["median_ms"] = percentile(across_ms, 0.5);
  state.counters["p90_ms"] = percentile(across_ms, 0.9);
  state.counters["p99_ms"] = percentile(across_ms, 0.99);
  state.counters["one_node_median_ms"] = percentile(within_ms, 0.5);
  state.counters["one_node_p90_ms"] = percentile(within_ms, 0.9);
  state.counters["one_node_p99_ms"] = percentile(within_ms, 0.99);
  state.counters["vs_one_node"] = percentile(across_ms, 0.5) / percentile(within_ms, 0.5);
  state.counters["samples"] = static_cast<double>(across_ms.size());
}
BENCHMARK(BM_PushAcrossNodes)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
