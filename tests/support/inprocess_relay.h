// The real relay in this process on a free loopback port, for tests and
// benchmarks that need one to talk to without starting the program.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "relay/config.h"
#include "relay/server.h"
#include "relay/sqlite_store.h"

namespace qelvo::testing {

// Rate limits off: they would trip on (or measure) the limiter, not what the
// caller is after.
inline relay::Config unlimited_relay_config() {
  relay::Config config;
  config.listen_port = 0;
  config.per_connection = {};
  config.per_source = {};
  return config;
}

// A relay URL on a loopback port that was free a moment ago and that nothing
// listens on now: connecting to it is refused.
inline std::string closed_port_url() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return "ws://127.0.0.1:" + std::to_string(port) + "/";
}

class InProcessRelay {
 public:
  // Over a fresh SQLite store in `dir`, or over `store` when one is given.
  explicit InProcessRelay(const std::filesystem::path& dir,
                          relay::Config config = unlimited_relay_config(),
                          std::unique_ptr<relay::Store> store = nullptr) {
    config.db_path = dir / "relay.db";
    if (store) {
      store_ = std::move(store);
    } else {
      relay::SqliteStore::Options options;
      options.queue_max_age = config.queue_max_age;
      auto opened = relay::SqliteStore::open(config.db_path, std::move(options));
      if (!opened) throw std::runtime_error(opened.error().message);
      sqlite_ = opened->get();
      store_ = std::move(*opened);
    }
    server_ = std::make_unique<relay::Server>(config, *store_);
    if (auto r = server_->start(); !r) throw std::runtime_error(r.error());
  }
  ~InProcessRelay() {
    server_.reset();  // stops and waits before its store goes
    store_.reset();
  }
  InProcessRelay(const InProcessRelay&) = delete;
  InProcessRelay& operator=(const InProcessRelay&) = delete;

  std::uint16_t port() const { return server_->port(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/"; }
  // The SQLite store, or null when the relay runs over another.
  relay::SqliteStore* sqlite() const { return sqlite_; }

 private:
  std::unique_ptr<relay::Store> store_;
  relay::SqliteStore* sqlite_ = nullptr;
  std::unique_ptr<relay::Server> server_;
};

}  // namespace qelvo::testing
