// Cost of the Olm operations behind one send and one receive: sealing and
// opening a 200-byte message on an established session (along one sending
// chain, and with a ratchet turn on every message), opening a session from a
// bundle, accepting a pre-key message, and one store/reload of a session.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "core/device.h"
#include "core/identity.h"
#include "core/session.h"

namespace {

using namespace qelvo;

struct Peer {
  core::Identity identity = core::Identity::generate(false).identity;
  core::Device device = core::Device::create();
};

const std::vector<std::uint8_t> kText(200, 'x');

template <class T>
T must(std::expected<T, core::SessionError> value) {
  if (!value) std::abort();
  return std::move(*value);
}

// Both ends of a session in which each side has heard from the other.
struct Established {
  Peer alice, bob;
  std::optional<core::Session> a, b;

  Established() {
    auto out = must(alice.device.establish_outbound(bob.device.publish_bundle(bob.identity, 1),
                                                    alice.identity.address(), kText));
    auto in = must(bob.device.establish_inbound(out.second.kind, out.second.bytes));
    a.emplace(std::move(out.first));
    b.emplace(std::move(in.first));
    auto reply = must(b->seal(bob.identity.address(), kText));
    must(a->open(reply.kind, reply.bytes));
  }
};

void BM_SealOpenSameChain(benchmark::State& state) {
  Established s;
  for (auto _ : state) {
    auto m = must(s.a->seal(s.alice.identity.address(), kText));
    benchmark::DoNotOptimize(must(s.b->open(m.kind, m.bytes)));
  }
}
BENCHMARK(BM_SealOpenSameChain)->Unit(benchmark::kMicrosecond);

// Alternating directions: every message starts a new ratchet step (one
// Curve25519 key generation and agreement on each side).
void BM_SealOpenPingPong(benchmark::State& state) {
  Established s;
  bool alice_turn = true;
  for (auto _ : state) {
    auto& from = alice_turn ? *s.a : *s.b;
    auto& to = alice_turn ? *s.b : *s.a;
    auto m = must(from.seal((alice_turn ? s.alice : s.bob).identity.address(), kText));
    benchmark::DoNotOptimize(must(to.open(m.kind, m.bytes)));
    alice_turn = !alice_turn;
  }
}
BENCHMARK(BM_SealOpenPingPong)->Unit(benchmark::kMicrosecond);

void BM_Seal(benchmark::State& state) {
  Established s;
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(s.a->seal(s.alice.identity.address(), kText)));
  }
}
BENCHMARK(BM_Seal)->Unit(benchmark::kMicrosecond);

void BM_EstablishOutbound(benchmark::State& state) {
  Peer alice, bob;
  const auto bundle = bob.device.publish_bundle(bob.identity, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        must(alice.device.establish_outbound(bundle, alice.identity.address(), kText)));
  }
}
BENCHMARK(BM_EstablishOutbound)->Unit(benchmark::kMicrosecond);

void BM_EstablishInbound(benchmark::State& state) {
  Peer alice, bob;
  for (auto _ : state) {
    state.PauseTiming();
    auto out = must(alice.device.establish_outbound(bob.device.publish_bundle(bob.identity, 1),
                                                    alice.identity.address(), kText));
    state.ResumeTiming();
    benchmark::DoNotOptimize(must(bob.device.establish_inbound(out.second.kind, out.second.bytes)));
  }
}
BENCHMARK(BM_EstablishInbound)->Unit(benchmark::kMicrosecond);

void BM_SessionPickleRoundTrip(benchmark::State& state) {
  Established s;
  for (auto _ : state) {
    auto bytes = must(s.a->to_pickle_bytes());
    benchmark::DoNotOptimize(must(core::Session::from_pickle_bytes(bytes.bytes())));
  }
}
BENCHMARK(BM_SessionPickleRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_DevicePickleRoundTrip(benchmark::State& state) {
  Peer bob;
  bob.device.publish_bundle(bob.identity, core::Device::max_one_time_keys());
  for (auto _ : state) {
    auto bytes = must(bob.device.to_pickle_bytes());
    benchmark::DoNotOptimize(must(core::Device::from_pickle_bytes(bytes.bytes())));
  }
}
BENCHMARK(BM_DevicePickleRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
