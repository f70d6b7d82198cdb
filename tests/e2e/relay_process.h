// Runs the built qelvo-relay in the background on a free loopback port,
// reading the port back from its log, and stops it (gracefully or with
// SIGKILL). Its log is collected so a test can look at it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qelvo::e2e {

class RelayProcess {
 public:
  // Starts the relay with `args` (plus --listen 127.0.0.1:0 unless given) and
  // waits, bounded, until it listens. Throws when it does not. It runs in
  // `cwd` when one is given, where relative names in `args` then point.
  RelayProcess(std::vector<std::string> args, const std::filesystem::path& home,
               const std::filesystem::path& cwd = {});
  ~RelayProcess();  // SIGKILL if still running
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  // Sends the signal and waits (bounded) for the exit status; -1 when it had
  // to be killed or died of a signal.
  int stop(int signal);
  void kill9();
  std::string log() const;

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::string log_;
  std::thread drain_;
};

// A store in `dir` and no rate limits, for tests whose clients would
// otherwise run into them.
inline std::vector<std::string> unlimited_relay_args(const std::filesystem::path& dir) {
  return {"--db", (dir / "relay.db").string(), "--rate", "0", "--source-rate", "0"};
}

}  // namespace qelvo::e2e
