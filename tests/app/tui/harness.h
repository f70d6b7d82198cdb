// What the interface's event tests share: a multi-threaded runtime like the
// program's, a bounded way to await a coroutine on it, key shorthands, and a
// bounded wait for a report from a background task.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/tui/events.h"
#include "app/tui/keys.h"
#include "client/worker.h"

namespace qelvo::app::tui::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class Runtime {
 public:
  Runtime() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    // Work still out (a send finishing on the worker pool after its
    // conversation was left) is handed back before the runtime goes away; a
    // wait that would never end is cut short.
    guard_.reset();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!io_.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    io_.stop();
    for (auto& t : threads_) t.join();
    // A worker thread may still be inside its hand-back to this runtime.
    client::wait_for_workers();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` on the runtime and waits for it, at most `limit`.
  template <class T>
  T await(asio::awaitable<T> task, std::chrono::milliseconds limit = 60s) {
    auto done = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("the coroutine did not finish in time");
    }
    return done.get();
  }

 private:
  asio::io_context io_{2};
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

inline Key key(KeyCode code) {
  return Key{.code = code};
}
inline Key ch(char32_t c) {
  return Key{.code = KeyCode::Char, .ch = c};
}
inline Key ctrl(char32_t c) {
  return Key{.code = KeyCode::Char, .ch = c, .ctrl = true};
}

// One Char key per character of a UTF-8 text.
inline std::vector<Key> typing(std::string_view text) {
  std::vector<Key> keys;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : (b & (0x7F >> len));
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    keys.push_back(ch(c));
    i += static_cast<std::size_t>(len);
  }
  return keys;
}

// The next report on `channel`, waiting at most `limit`; polled so that no
// receive is left pending when the test gives up.
inline std::optional<Incoming> next_incoming(IncomingChannel& channel,
                                             std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<Incoming> got;
    channel.try_receive([&](boost::system::error_code ec, Incoming value) {
      if (!ec) got = std::move(value);
    });
    if (got) return got;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

}  // namespace qelvo::app::tui::testing
