// Proof-of-work speed for a realistic envelope (a 200-byte Olm message):
// attempts per second of the midstate search against hashing the whole input
// per attempt, and the wall time of a sending-difficulty solve on one thread and
// on every hardware thread.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

#include "proto/pow.h"

namespace {

using qelvo::proto::Envelope;

constexpr std::uint8_t kSendingDifficulty = 18;

Envelope realistic_envelope(std::uint64_t sent_at) {
  Envelope env;
  env.recipient.bytes.fill(0x42);
  env.msg_kind = qelvo::proto::WireMsgKind::Normal;
  env.olm_message.resize(200);
  for (std::size_t i = 0; i < env.olm_message.size(); ++i) {
    env.olm_message[i] = static_cast<std::uint8_t>(i * 31 + 7);
  }
  env.sent_at = sent_at;
  return env;
}

void put_be64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) {
    out[i] = static_cast<std::uint8_t>(v);
  }
}

// One thread's search: a single-thread find_counter makes exactly counter + 1
// attempts, so the attempts counted are the ones really made. Each iteration
// solves a fresh envelope so the figure is an average over many searches.
void BM_SearchOneThread(benchmark::State& state) {
  std::uint64_t attempts = 0;
  std::uint64_t sent_at = 1'700'000'000;
  for (auto _ : state) {
    const auto input = qelvo::proto::pow_input(realistic_envelope(sent_at++));
    const std::uint64_t counter = qelvo::proto::detail::find_counter(input, 16, 1);
    benchmark::DoNotOptimize(counter);
    attempts += counter + 1;
  }
  state.counters["attempts_per_s"] =
      benchmark::Counter(static_cast<double>(attempts), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SearchOneThread)->Unit(benchmark::kMillisecond);

// The plain way: the whole input and nonce through OpenSSL's one-shot SHA-256
// for every attempt.
void BM_NaiveOneShot(benchmark::State& state) {
  auto message = qelvo::proto::pow_input(realistic_envelope(1'700'000'000));
  const std::size_t at = message.size();
  message.resize(at + 8);
  std::array<std::uint8_t, 32> digest{};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    put_be64(message.data() + at, counter++);
    SHA256(message.data(), message.size(), digest.data());
    benchmark::DoNotOptimize(digest);
  }
  state.counters["attempts_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NaiveOneShot);

// The plain way without the one-shot's per-call set-up: one reused EVP context.
void BM_NaiveReusedContext(benchmark::State& state) {
  auto message = qelvo::proto::pow_input(realistic_envelope(1'700'000'000));
  const std::size_t at = message.size();
  message.resize(at + 8);
  std::array<std::uint8_t, 32> digest{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    put_be64(message.data() + at, counter++);
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, message.data(), message.size());
    EVP_DigestFinal_ex(ctx, digest.data(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_free(md);
  EVP_MD_CTX_free(ctx);
  state.counters["attempts_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NaiveReusedContext);

// solve_pow at the sending difficulty with an explicit thread count (0 = one per
// hardware thread); attempts counted are the winning counter + 1, which is the
// work a single thread would have needed.
void BM_SolveSending(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  std::uint64_t attempts = 0;
  std::uint64_t sent_at = 1'700'000'000;
  for (auto _ : state) {
    Envelope env = realistic_envelope(sent_at++);
    qelvo::proto::detail::solve_pow_with_threads(env, kSendingDifficulty, threads);
    benchmark::DoNotOptimize(env.pow.nonce.data());
    std::uint64_t counter = 0;
    for (std::uint8_t b : env.pow.nonce) {
      counter = counter << 8 | b;
    }
    attempts += counter + 1;
  }
  state.counters["attempts_per_s"] =
      benchmark::Counter(static_cast<double>(attempts), benchmark::Counter::kIsRate);
  state.counters["threads"] = threads == 0 ? std::thread::hardware_concurrency() : threads;
}
BENCHMARK(BM_SolveSending)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
