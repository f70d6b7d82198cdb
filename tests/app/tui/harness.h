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
#include "tests/support/runtime.h"

namespace qelvo::app::tui::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using qelvo::testing::Runtime;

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

// The next report in `inbox`, waiting at most `limit`; polled, so no wait is
// left pending when the test gives up.
inline std::optional<Incoming> next_incoming(Inbox& inbox, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto got = inbox.pop()) return got;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

}  // namespace qelvo::app::tui::testing
