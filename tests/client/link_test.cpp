// A Link against the real relay: one logged-in connection for a whole
// conversation, a backoff while the relay is away, and a new connection at
// once when a kept one turns out to be dead.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/commands.h"
#include "client/link.h"
#include "client/messaging.h"
#include "client/vault.h"
#include "tests/client/temp_dir.h"
#include "tests/support/inprocess_relay.h"
#include "tests/support/run_async.h"
#include "tests/support/user.h"

namespace qelvo::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qelvo::testing::closed_port_url;
using qelvo::testing::InProcessRelay;
using qelvo::testing::run_bounded;
using testing::TempDir;

constexpr const char* kPass = "link pass";

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

Unlocked unlocked(const std::filesystem::path& db) {
  auto u = Unlocked::unlock(db, kPass);
  if (!u) throw std::runtime_error(u.error().message());
  return std::move(*u);
}

TEST(Link, ACoversationUsesOneLoggedInConnection) {
  TempDir dir;
  InProcessRelay relay(dir.path());
  const auto alice = qelvo::testing::make_user(dir / "alice.db", kPass);
  const auto bob = qelvo::testing::make_user(dir / "bob.db", kPass);
  ASSERT_TRUE(run_bounded(publish(bob.db, kPass, relay.url(), 5)));
  ASSERT_TRUE(run_bounded(publish(alice.db, kPass, relay.url(), 5)));
  const Unlocked a = unlocked(alice.db);
  const Unlocked b = unlocked(bob.db);

  struct Seen {
    std::vector<std::string> bodies;
    std::uint64_t alice_connections = 0;
    std::uint64_t bob_connections = 0;
  };
  const auto talk = [&]() -> asio::awaitable<Seen> {
    const auto ex = co_await asio::this_coro::executor;
    Link alice_link(ex, relay.url());
    Link bob_link(ex, relay.url());
    Seen seen;
    for (const char* text : {"one", "two", "three"}) {
      auto sent = co_await send(a, alice_link, bob.text, text);
      EXPECT_TRUE(sent && sent->delivery == Delivery::Sent);
      auto got = co_await receive(b, bob_link);
      EXPECT_TRUE(got) << got.error().message();
      if (!got) continue;
      for (const auto& m : got->messages) {
        seen.bodies.emplace_back(m.body.begin(), m.body.end());
        EXPECT_TRUE(mark_shown(b, std::vector<std::int64_t>{m.message_id}));
      }
    }
    // Alice's receive logs in on the connection her sends opened.
    EXPECT_TRUE(co_await receive(a, alice_link));
    seen.alice_connections = alice_link.connections();
    seen.bob_connections = bob_link.connections();
    co_return seen;
  };
  const Seen seen = run_bounded(talk());
  EXPECT_EQ(seen.bodies, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(seen.alice_connections, 1u);
  EXPECT_EQ(seen.bob_connections, 1u);
}

TEST(Link, WaitsOutItsBackoffWhileTheRelayIsAway) {
  TempDir dir;
  const auto me = qelvo::testing::make_user(dir / "me.db", kPass);
  const Unlocked u = unlocked(me.db);
  const std::string url = closed_port_url();

  struct Tries {
    std::vector<std::uint64_t> connections;  // after each receive
    std::vector<bool> failed;
    LinkState::Kind state{};
  };
  const auto poll = [&]() -> asio::awaitable<Tries> {
    Link link(co_await asio::this_coro::executor, url, TrustStore::builtin(),
              LinkOptions{Backoff{std::chrono::milliseconds(400), std::chrono::milliseconds(400)}});
    Tries t;
    const auto once = [&]() -> asio::awaitable<void> {
      auto got = co_await receive(u, link);
      t.failed.push_back(!got);
      t.connections.push_back(link.connections());
    };
    co_await once();
    t.state = link.state().kind;
    co_await once();  // inside the backoff: no new attempt
    co_await pause(600ms);
    co_await once();  // after it: one more
    co_return t;
  };
  const Tries t = run_bounded(poll());
  EXPECT_EQ(t.failed, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(t.connections, (std::vector<std::uint64_t>{1, 1, 2}));
  EXPECT_EQ(t.state, LinkState::Kind::Waiting);
}

TEST(Link, ALostConnectionIsReplacedWithinTheSameReceive) {
  TempDir dir;
  auto relay = std::make_unique<InProcessRelay>(dir.path());
  const auto me = qelvo::testing::make_user(dir / "me.db", kPass);
  const Unlocked u = unlocked(me.db);
  const std::uint16_t port = relay->port();
  const std::string url = relay->url();

  struct Uses {
    std::vector<bool> ok;
    std::vector<std::uint64_t> connections;
  };
  const auto use = [&]() -> asio::awaitable<Uses> {
    Link link(co_await asio::this_coro::executor, url);
    Uses uses;
    const auto once = [&]() -> asio::awaitable<void> {
      auto got = co_await receive(u, link);
      uses.ok.push_back(got.has_value());
      uses.connections.push_back(link.connections());
    };
    co_await once();
    // The relay restarts on the same port, with the same store.
    relay.reset();
    auto config = qelvo::testing::unlimited_relay_config();
    config.listen_port = port;
    relay = std::make_unique<InProcessRelay>(dir.path(), config);
    co_await once();  // meets the dead connection and replaces it at once
    co_return uses;
  };
  const Uses uses = run_bounded(use());
  EXPECT_EQ(uses.ok, (std::vector<bool>{true, true}));
  EXPECT_EQ(uses.connections, (std::vector<std::uint64_t>{1, 2}));
}

}  // namespace
}  // namespace qelvo::client
