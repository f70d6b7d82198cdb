// Messaging speed, each figure beside its yardstick measured in the same run.
//
// Send: one client::send to a relay in this process on a loopback port, over
// an existing session, against the work a send cannot avoid: one passphrase
// derivation of the vault's kind and one proof of work at the sending
// difficulty on all threads. The two are measured alternately, so load from
// elsewhere on the machine falls on both alike; the medians and their ratio
// are reported.
//
// Receive: 500 queued envelopes from 100 stored sessions (half of them going
// on with a chain the receiver's session knows, half after a ratchet turn),
// handed to the part of a receive run that follows the fetch. The relay is
// left out on purpose: fetching and bundle requests cost the same whichever
// way the sessions are tried, and the figure is about that choice. Each run
// starts from a fresh copy of one vault file; opening it (the passphrase
// derivation) is outside the timing, the run itself and its commit inside.
// The plain order (every session, each on a copy through its serialised
// form) and the routed order run alternately on identical copies.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "bench/client_support.h"
#include "client/commands.h"
#include "client/crypto.h"
#include "client/messaging.h"
#include "client/vault.h"
#include "proto/pow.h"
#include "relay/config.h"
#include "relay/server.h"
#include "relay/sqlite_store.h"
#include "tests/client/receive_scene.h"
#include "tests/support/fs.h"
#include "tests/support/inprocess_relay.h"

namespace {

namespace asio = boost::asio;
namespace client = qelvo::client;
using Clock = std::chrono::steady_clock;
using qelvo::testing::TempDir;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using qelvo::bench::need;
using qelvo::bench::run_task;

// ------------------------------------------------------------------ send

constexpr std::string_view kPassphrase = "bench passphrase";

// The irreducible work of one send: the vault's key derivation and a proof
// of work at the sending difficulty over an envelope of a typical size.
void baseline_once() {
  const auto salt = qelvo::base::random_bytes(client::kSaltBytes);
  auto key = client::derive_key(
      {reinterpret_cast<const std::uint8_t*>(kPassphrase.data()), kPassphrase.size()}, salt);
  benchmark::DoNotOptimize(key);
  qelvo::proto::Envelope env;
  env.olm_message = qelvo::base::random_bytes(200);
  env.sent_at = 1'700'000'000;
  qelvo::proto::solve_pow(env, client::kSendPowDifficulty);
  benchmark::DoNotOptimize(env.pow);
}

void BM_SendVsBaseline(benchmark::State& state) {
  TempDir relay_dir;
  auto config = qelvo::testing::unlimited_relay_config();
  config.queue_cap = 1'000'000;
  const qelvo::testing::InProcessRelay relay(relay_dir.path(), config);
  TempDir dir;
  const auto sender = dir / "sender.db";
  const auto receiver = dir / "receiver.db";
  need(client::init(sender, kPassphrase), "init sender");
  auto them = need(client::init(receiver, kPassphrase), "init receiver");
  need(run_task(client::publish(receiver, kPassphrase, relay.url(), 50)), "publish");
  const std::string to = qelvo::proto::to_bech32(them.address);
  // The first message opens the session; the timed ones go on with it.
  need(run_task(client::send(sender, kPassphrase, to, "hello", relay.url())), "first send");

  std::vector<double> sends, baselines;
  for (auto _ : state) {
    auto start = Clock::now();
    baseline_once();
    baselines.push_back(seconds_since(start));

    start = Clock::now();
    need(run_task(
             client::send(sender, kPassphrase, to, "a message of an ordinary length", relay.url())),
         "send");
    const double took = seconds_since(start);
    sends.push_back(took);
    state.SetIterationTime(took);
  }
  const double send_ms = median(sends) * 1e3;
  const double base_ms = median(baselines) * 1e3;
  state.counters["send_median_ms"] = send_ms;
  state.counters["baseline_median_ms"] = base_ms;
  state.counters["ratio"] = send_ms / base_ms;
}
BENCHMARK(BM_SendVsBaseline)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ receive

constexpr std::size_t kPeers = 100;
constexpr std::size_t kPerPeer = 5;

struct ReceiveSetup {
  TempDir dir;
  client::testing::ReceiveScene scene;
  std::vector<qelvo::proto::Envelope> queue;
  std::filesystem::path template_path = dir / "template.db";

  ReceiveSetup() {
    using Stand = client::testing::ReceiveScene::Stand;
    std::vector<std::size_t> peers;
    for (std::size_t i = 0; i < kPeers; ++i) {
      peers.push_back(scene.add_peer(i % 2 ? Stand::Turned : Stand::Continuing));
    }
    scene.write_vault(template_path);
    // The peers wrote in turns, so the queue interleaves them.
    for (std::size_t round = 0; round < kPerPeer; ++round) {
      for (auto p : peers) {
        queue.push_back(
            scene.message(p, "message " + std::to_string(round) + " of peer " + std::to_string(p)));
      }
    }
  }

  // One run on a fresh copy of the vault; returns the seconds it took and
  // the number of messages it accepted.
  std::pair<double, std::size_t> run(client::TrialOrder order, const char* name) {
    const auto path = dir / name;
    std::filesystem::remove(path);
    std::filesystem::copy_file(template_path, path);
    auto vault = need(client::Vault::open(path, client::testing::kScenePassphrase), "open");
    auto lock = need(vault.lock_for_writing(), "lock");
    const auto start = Clock::now();
    auto result =
        need(run_task(client::receive_fetched(vault, scene.own(), queue, scene.bundles(), order)),
             "receive");
    need(lock.commit(), "commit");
    return {seconds_since(start), result.accepted.size()};
  }
};

void BM_ReceivePlainVsRouted(benchmark::State& state) {
  ReceiveSetup setup;
  std::vector<double> plain, routed;
  for (auto _ : state) {
    auto [p, p_count] = setup.run(client::TrialOrder::Plain, "plain.db");
    auto [r, r_count] = setup.run(client::TrialOrder::Routed, "routed.db");
    if (p_count != setup.queue.size() || r_count != setup.queue.size()) {
      state.SkipWithError("a run did not accept every envelope");
      return;
    }
    plain.push_back(p);
    routed.push_back(r);
    state.SetIterationTime(r);
  }
  const double plain_ms = median(plain) * 1e3;
  const double routed_ms = median(routed) * 1e3;
  state.counters["envelopes"] = static_cast<double>(setup.queue.size());
  state.counters["plain_median_ms"] = plain_ms;
  state.counters["routed_median_ms"] = routed_ms;
  state.counters["speedup"] = plain_ms / routed_ms;
}
BENCHMARK(BM_ReceivePlainVsRouted)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
