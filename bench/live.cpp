// An open conversation over the kept connection, through a relay in this
// process on a loopback port, each figure beside its yardstick from the same
// run.
//
// Delivery: from the start of a send on one side to the message coming out
// of a receive on the other, whose loop is the chats' own (receive, then wait
// for news from the relay at most the poll interval). Pushed by a relay that
// offers push, against the same loop polling every 2 s through a relay that
// does not. The sends are spread at random over the poll interval, so the
// polling figure is what a user would see, not a lucky phase.
//
// Idle: an open conversation that nobody writes to, over 20 s: the CPU time
// of this whole process (client and relay) in percent of one core, and the
// connections it opened. Subscribed, against the polling loop over the same
// time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/client_support.h"
#include "client/commands.h"
#include "client/link.h"
#include "client/messaging.h"
#include "client/vault.h"
#include "tests/support/fs.h"
#include "tests/support/inprocess_relay.h"

namespace {

namespace asio = boost::asio;
namespace client = qelvo::client;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qelvo::testing::TempDir;

constexpr std::string_view kPassphrase = "bench passphrase";
constexpr auto kPollEvery = 2000ms;

using qelvo::bench::need;
using qelvo::bench::run_task;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

asio::awaitable<void> pause(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Two people with published devices and a session between them, on a relay
// that pushes or one that does not.
struct Scene {
  explicit Scene(bool push) {
    auto config = qelvo::testing::unlimited_relay_config();
    config.push = push;
    relay = std::make_unique<qelvo::testing::InProcessRelay>(relay_dir.path(), config);
    need(client::init(dir / "alice.db", kPassphrase), "init alice");
    auto b = need(client::init(dir / "bob.db", kPassphrase), "init bob");
    bob_text = qelvo::proto::to_bech32(b.address);
    // A receiver checks the sender's device against its published bundle.
    need(run_task(client::publish(dir / "bob.db", kPassphrase, relay->url(), 20)), "publish");
    need(run_task(client::publish(dir / "alice.db", kPassphrase, relay->url(), 20)), "publish");
    alice = std::make_unique<client::Unlocked>(
        need(client::Unlocked::unlock(dir / "alice.db", kPassphrase), "unlock alice"));
    bob = std::make_unique<client::Unlocked>(
        need(client::Unlocked::unlock(dir / "bob.db", kPassphrase), "unlock bob"));
  }
  TempDir relay_dir;
  TempDir dir;
  std::unique_ptr<qelvo::testing::InProcessRelay> relay;
  std::string bob_text;
  std::unique_ptr<client::Unlocked> alice;
  std::unique_ptr<client::Unlocked> bob;
};

// The chats' receive loop, until `until` or `stop`; hands each message body
// to `seen`.
template <class Seen>
asio::awaitable<void> receive_loop(const client::Unlocked& me, client::Link& link,
                                   Clock::time_point until, const bool& stop, Seen seen) {
  while (Clock::now() < until && !stop) {
    auto got = co_await client::receive(me, link);
    if (got) {
      std::vector<std::int64_t> ids;
      for (const auto& m : got->messages) {
        seen(std::string(m.body.begin(), m.body.end()));
        ids.push_back(m.message_id);
      }
      need(client::mark_shown(me, ids), "mark shown");
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    co_await link.wait_for_news(std::clamp(left, 0ms, kPollEvery));
  }
}

// Latencies in milliseconds of `count` messages, one at a time.
std::vector<double> delivery(bool push, int count) {
  Scene scene(push);
  const auto run = [&]() -> asio::awaitable<std::vector<double>> {
    const auto ex = co_await asio::this_coro::executor;
    client::Link alice_link(ex, scene.relay->url());
    // Pinging often only so that the loop sees the end soon.
    client::LinkOptions options;
    options.ping_every = 3s;
    client::Link bob_link(ex, scene.relay->url(), client::TrustStore::builtin(), options);
    // The first message opens the session; the timed ones go on with it.
    need(co_await client::send(*scene.alice, alice_link, scene.bob_text, "hello"), "first send");
    std::map<std::string, Clock::time_point> arrived;
    const auto end = Clock::now() + std::chrono::seconds(3 * count) + 30s;
    bool stop = false;
    bool receiving = true;
    auto loop = [&]() -> asio::awaitable<void> {
      co_await receive_loop(*scene.bob, bob_link, end, stop,
                            [&](std::string body) { arrived[body] = Clock::now(); });
      receiving = false;
    };
    asio::co_spawn(ex, loop(), asio::detached);
    std::minstd_rand random(7);
    std::uniform_int_distribution<int> spread(0, static_cast<int>(kPollEvery.count()));
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
      co_await pause(std::chrono::milliseconds(spread(random)) / (push ? 20 : 1));
      const std::string body = "message " + std::to_string(i);
      const auto start = Clock::now();
      need(co_await client::send(*scene.alice, alice_link, scene.bob_text, body), "send");
      while (!arrived.contains(body) && Clock::now() < end) co_await pause(200us);
      if (!arrived.contains(body)) throw std::runtime_error("a message never arrived");
      ms.push_back(std::chrono::duration<double, std::milli>(arrived[body] - start).count());
    }
    stop = true;
    while (receiving) co_await pause(50ms);
    co_return ms;
  };
  return run_task(run());
}

void BM_DeliveryPushedVsPolled(benchmark::State& state) {
  for (auto _ : state) {
    const auto pushed = delivery(true, 40);
    const auto polled = delivery(false, 10);
    state.SetIterationTime(1);
    state.counters["pushed_median_ms"] = percentile(pushed, 0.5);
    state.counters["pushed_p99_ms"] = percentile(pushed, 0.99);
    state.counters["polled_median_ms"] = percentile(polled, 0.5);
    state.counters["polled_p99_ms"] = percentile(polled, 0.99);
    state.counters["median_ratio"] = percentile(pushed, 0.5) / percentile(polled, 0.5);
  }
}
BENCHMARK(BM_DeliveryPushedVsPolled)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

struct Idle {
  double core_percent = 0;
  std::uint64_t connections = 0;
};

Idle idle(bool push, Clock::duration span) {
  Scene scene(push);
  const auto run = [&]() -> asio::awaitable<Idle> {
    client::Link link(co_await asio::this_coro::executor, scene.relay->url());
    // Open and settled before the measurement starts.
    need(co_await client::receive(*scene.bob, link), "first receive");
    const double cpu_before = cpu_seconds();
    const auto start = Clock::now();
    const bool stop = false;
    co_await receive_loop(*scene.bob, link, start + span, stop, [](std::string) {});
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    co_return Idle{100 * (cpu_seconds() - cpu_before) / wall, link.connections()};
  };
  return run_task(run());
}

void BM_IdleSubscribedVsPolling(benchmark::State& state) {
  for (auto _ : state) {
    const Idle pushed = idle(true, 20s);
    const Idle polled = idle(false, 20s);
    state.SetIterationTime(1);
    state.counters["subscribed_core_pct"] = pushed.core_percent;
    state.counters["subscribed_connections"] = static_cast<double>(pushed.connections);
    state.counters["polling_core_pct"] = polled.core_percent;
    state.counters["polling_connections"] = static_cast<double>(polled.connections);
    state.counters["ratio"] = pushed.core_percent / polled.core_percent;
  }
}
BENCHMARK(BM_IdleSubscribedVsPolling)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
