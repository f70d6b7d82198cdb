// What unlocking costs: every operation that opens a vault pays one Argon2id
// derivation (19 MiB, two passes) and nothing is cached, so this figure is the
// floor of every command and of each background poll.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "client/crypto.h"
#include "client/vault.h"

namespace {

using namespace qelvo::client;

void BM_DeriveKey(benchmark::State& state) {
  const auto salt = random_bytes(kSaltBytes);
  const std::string pass = "correct horse battery staple";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(pass.data()),
                                            pass.size());
  for (auto _ : state) {
    auto key = derive_key(bytes, salt);
    if (!key) state.SkipWithError(key.error().message().c_str());
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_DeriveKey)->Unit(benchmark::kMillisecond);

void BM_VaultOpen(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "qelvo-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const auto path = std::filesystem::path(dir) / "bench.db";
  if (!Vault::create(path, "pw")) state.SkipWithError("create failed");
  for (auto _ : state) {
    auto vault = Vault::open(path, "pw");
    if (!vault) state.SkipWithError(vault.error().message().c_str());
    benchmark::DoNotOptimize(vault);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_VaultOpen)->Unit(benchmark::kMillisecond);

void BM_SealOpenCell(benchmark::State& state) {
  const auto key = random_bytes(kKeyBytes);
  const std::vector<std::uint8_t> body(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto sealed = seal(key, body);
    auto plain = open(key, *sealed);
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealOpenCell)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
