// What unlocking costs: every operation that opens a vault pays one Argon2id
// derivation (19 MiB, two passes) and nothing is cached, so this figure is the
// floor of every command and of each background poll.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// The friend list's last message per peer, over a history of 20 peers with
// `range(0)` messages each: reading every history (what the list did before)
// against one query for each peer's newest row. The ratio of the two is the
// figure; the history grows, the query's cost should not.
class FriendList : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State& state) override {
    dir_ = (std::filesystem::temp_directory_path() / "qelvo-bench-XXXXXX").string();
    if (::mkdtemp(dir_.data()) == nullptr) return;
    auto created = Vault::create(std::filesystem::path(dir_) / "bench.db", "pw");
    if (!created) return;
    vault_.emplace(std::move(*created));
    auto lock = vault_->lock_for_writing();
    const std::vector<std::uint8_t> body(120, 'x');
    for (std::uint8_t p = 0; p < kPeers; ++p) {
      qelvo::proto::Address peer;
      peer.bytes.fill(p);
      peers_.push_back(peer);
      for (std::int64_t i = 0; i < state.range(0); ++i) {
        (void)vault_->record_message(peer, i % 2 ? Direction::Incoming : Direction::Outgoing, body,
                                     1000 + i, std::nullopt, MessageStatus::Sent);
      }
    }
    if (lock) (void)lock->commit();
  }
  void TearDown(const benchmark::State&) override {
    vault_.reset();
    peers_.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 protected:
  static constexpr std::uint8_t kPeers = 20;
  std::string dir_;
  std::optional<Vault> vault_;
  std::vector<qelvo::proto::Address> peers_;
};

BENCHMARK_DEFINE_F(FriendList, WholeHistories)(benchmark::State& state) {
  if (!vault_) return state.SkipWithError("vault setup failed");
  for (auto _ : state) {
    std::int64_t newest = 0;
    for (const auto& peer : peers_) {
      auto messages = vault_->messages_for(peer);
      if (messages && !messages->empty()) newest += messages->back().sent_at;
    }
    benchmark::DoNotOptimize(newest);
  }
}
BENCHMARK_REGISTER_F(FriendList, WholeHistories)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

BENCHMARK_DEFINE_F(FriendList, NewestRows)(benchmark::State& state) {
  if (!vault_) return state.SkipWithError("vault setup failed");
  for (auto _ : state) {
    auto summaries = vault_->peer_summaries();
    if (!summaries) state.SkipWithError(summaries.error().message().c_str());
    benchmark::DoNotOptimize(summaries);
  }
}
BENCHMARK_REGISTER_F(FriendList, NewestRows)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);
