// Start-up cost of the program, as whole processes: `qelvo whoami` against a
// bare process that links libsodium alone and makes the same one Argon2id
// derivation (bench_startup_bare), and `qelvo --help` against a process that
// does nothing. The two sides of each pair run alternately, so load from
// elsewhere on the machine falls on both alike; the medians of wall and CPU
// time (user + system, from the kernel's accounting of the reaped child) and
// their ratios are reported. The goal for whoami is a wall ratio of 1.1.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "client/commands.h"
#include "client/crypto.h"
#include "tests/support/fs.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using qelvo::testing::TempDir;

constexpr const char* kPassphrase = "bench passphrase";

struct Took {
  double wall = 0;
  double cpu = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
}

// Runs one process to its end with its output sent to `out_fd` (or thrown
// away), and says what it cost.
Took run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
         int out_fd = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " failed with status " + std::to_string(status));
  }
  return {wall, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

std::string output_of(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) throw std::runtime_error("tmpfile failed");
  run(argv, env, ::fileno(file));
  std::rewind(file);
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, file) != nullptr) text += buffer;
  std::fclose(file);
  return text;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char pair[3];
  for (const std::uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    out += pair;
  }
  return out;
}

// Another build of the program can be measured in the same way (for example
// one linked differently) by naming it in QELVO_BENCH_PROGRAM.
std::string program_path() {
  const char* other = std::getenv("QELVO_BENCH_PROGRAM");
  return other != nullptr && *other != '\0' ? other : QELVO_PROGRAM;
}

void report(benchmark::State& state, const std::vector<Took>& a, const std::vector<Took>& b) {
  std::vector<double> aw, ac, bw, bc;
  for (const Took& t : a) aw.push_back(t.wall), ac.push_back(t.cpu);
  for (const Took& t : b) bw.push_back(t.wall), bc.push_back(t.cpu);
  state.counters["program_wall_ms"] = median(aw) * 1e3;
  state.counters["baseline_wall_ms"] = median(bw) * 1e3;
  state.counters["program_cpu_ms"] = median(ac) * 1e3;
  state.counters["baseline_cpu_ms"] = median(bc) * 1e3;
  state.counters["wall_ratio"] = median(aw) / median(bw);
  state.counters["cpu_ratio"] = median(ac) / median(bc);
}

// Runs the yardstick and the program alternately, once each per iteration.
void run_pairs(benchmark::State& state, const std::vector<std::string>& program,
               const std::vector<std::string>& yardstick, const std::vector<std::string>& env) {
  std::vector<Took> a, b;
  for (auto _ : state) {
    b.push_back(run(yardstick, env));
    a.push_back(run(program, env));
    state.SetIterationTime(a.back().wall);
  }
  report(state, a, b);
}

void BM_WhoamiVsBareArgon2id(benchmark::State& state) {
  TempDir dir;
  const auto vault = dir / "bench.db";
  if (!qelvo::client::init(vault, kPassphrase)) {
    state.SkipWithError("cannot create the vault");
    return;
  }
  const std::vector<std::string> env = {"HOME=" + dir.path().string(),
                                        std::string("QELVO_PASSPHRASE=") + kPassphrase,
                                        "PATH=/usr/bin:/bin"};
  const std::vector<std::string> program = {program_path(), "--db", vault.string(), "whoami"};

  // The yardstick must do exactly the vault's derivation: its key for a
  // known salt has to match the library's.
  const auto salt = qelvo::base::random_bytes(qelvo::client::kSaltBytes);
  const std::string pass = kPassphrase;
  auto key = qelvo::client::derive_key(
      {reinterpret_cast<const std::uint8_t*>(pass.data()), pass.size()}, salt);
  const std::vector<std::string> bare = {QELVO_STARTUP_BARE, pass, hex(salt)};
  if (!key || output_of(bare, env) != hex(key->bytes()) + "\n") {
    state.SkipWithError("the bare process does not derive the vault's key");
    return;
  }

  run_pairs(state, program, bare, env);
}
BENCHMARK(BM_WhoamiVsBareArgon2id)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_HelpVsEmptyProcess(benchmark::State& state) {
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  const std::vector<std::string> program = {program_path(), "--help"};
  const std::vector<std::string> empty = {"/bin/true"};
  run_pairs(state, program, empty, env);
}
BENCHMARK(BM_HelpVsEmptyProcess)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
