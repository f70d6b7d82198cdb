// The relay's network side: a WebSocket listener (plain, or TLS when given a
// certificate) on one io_context run by a few threads. Each connection reads
// one binary message, has it handled (writes go to the store without
// holding a thread until they commit; reads run on a small pool), writes the
// one reply, and reads the next. A connection that subscribed is also sent,
// between its replies, the envelopes the store announces for its address.
// Runs in-process for tests and benchmarks (port 0 picks a free port) and
// from main.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "relay/config.h"
#include "relay/store.h"

namespace qelvo::relay {

class Server {
 public:
  // The store must outlive the server and deliver the completion of every
  // write submitted to it, including those in flight when `stop` is called:
  // `wait` returns only after all of them have been delivered.
  Server(Config config, Store& store);
  ~Server();  // stops, as `stop` then `wait`
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, loads the TLS certificate if configured, and starts serving.
  std::expected<void, std::string> start();
  // The bound port (useful after listening on port 0).
  std::uint16_t port() const;
  // Stops on SIGINT or SIGTERM, as `stop` does. Call before `start`.
  void stop_on_signals();
  // Graceful stop: accept nothing more, end idle connections, let requests
  // in progress finish and write their replies. Returns at once.
  void stop();
  // Blocks until the server has stopped and no request is in progress.
  void wait();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelvo::relay
