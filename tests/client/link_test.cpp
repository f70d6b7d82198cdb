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
#include "client/worker.h"
#include "tests/client/temp_dir.h"
#include "tests/support/inprocess_relay.h"
#include "tests/support/named_rows.h"
#include "tests/support/run_async.h"
#include "tests/support/user.h"

namespace qelvo::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qelvo::testing::closed_port_url;
using qelvo::testing::InProcessRelay;
using qelvo::testing::PrintTo;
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

// Alice and Bob, each with a device published on `url`.
struct Pair {
  qelvo::testing::User alice;
  qelvo::testing::User bob;
};

Pair published_pair(const TempDir& dir, const std::string& url) {
  Pair p{qelvo::testing::make_user(dir / "alice.db", kPass),
         qelvo::testing::make_user(dir / "bob.db", kPass)};
  EXPECT_TRUE(run_bounded(publish(p.bob.db, kPass, url, 5)));
  EXPECT_TRUE(run_bounded(publish(p.alice.db, kPass, url, 5)));
  return p;
}

// Receives on `link`, waiting for news between receives, until at least one
// message came; its bodies are added to `bodies` and marked shown.
asio::awaitable<void> receive_next(const Unlocked& u, Link& link,
                                   std::vector<std::string>& bodies) {
  const std::size_t before = bodies.size();
  for (;;) {
    auto got = co_await receive(u, link);
    EXPECT_TRUE(got) << got.error().message();
    if (!got) co_return;
    for (const auto& m : got->messages) {
      bodies.emplace_back(m.body.begin(), m.body.end());
      EXPECT_TRUE(mark_shown(u, std::vector<std::int64_t>{m.message_id}));
    }
    if (bodies.size() != before) co_return;
    co_await link.wait_for_news(200ms);
  }
}

TEST(Link, ACoversationUsesOneLoggedInConnection) {
  TempDir dir;
  InProcessRelay relay(dir.path());
  const auto [alice, bob] = published_pair(dir, relay.url());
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
      // Bob's link is subscribed: a message may still be on its way.
      co_await receive_next(b, bob_link, seen.bodies);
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
    // Stopped off this thread: a subscribed client answers the relay's
    // closing handshake, which it could not while this thread waits.
    co_await on_worker([&] {
      relay.reset();
      return 0;
    });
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

// Bob's link is subscribed after its first receive; each of Alice's messages
// then wakes his wait for news, and his receive takes it from what was
// pushed. The waits' only way out besides a push is the ping interval, set
// beyond the test's bound, so a push that does not come fails the test.
// Through a relay without push the same link polls.
struct PushCase {
  std::string name;
  bool relay_pushes = true;
  bool expect_pushed = true;
};

class LinkPush : public ::testing::TestWithParam<PushCase> {};

TEST_P(LinkPush, MessagesReachAnOpenConversation) {
  const PushCase& c = GetParam();
  TempDir dir;
  auto config = qelvo::testing::unlimited_relay_config();
  config.push = c.relay_pushes;
  InProcessRelay relay(dir.path(), config);
  const auto [alice, bob] = published_pair(dir, relay.url());
  const Unlocked a = unlocked(alice.db);
  const Unlocked b = unlocked(bob.db);

  struct Seen {
    std::vector<std::string> bodies;
    bool pushed = false;
    std::uint64_t connections = 0;
  };
  const auto talk = [&]() -> asio::awaitable<Seen> {
    const auto ex = co_await asio::this_coro::executor;
    Link alice_link(ex, relay.url());
    LinkOptions options;
    options.ping_every = std::chrono::hours(1);
    Link bob_link(ex, relay.url(), TrustStore::builtin(), options);
    Seen seen;
    EXPECT_TRUE(co_await receive(b, bob_link));
    seen.pushed = bob_link.state().pushed;
    for (const char* text : {"one", "two", "three"}) {
      auto sent = co_await send(a, alice_link, bob.text, text);
      EXPECT_TRUE(sent && sent->delivery == Delivery::Sent);
      co_await receive_next(b, bob_link, seen.bodies);
    }
    seen.connections = bob_link.connections();
    co_return seen;
  };
  const Seen seen = run_bounded(talk());
  EXPECT_EQ(seen.bodies, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(seen.pushed, c.expect_pushed);
  EXPECT_EQ(seen.connections, 1u);
}

INSTANTIATE_TEST_SUITE_P(Relays, LinkPush,
                         ::testing::Values(PushCase{"Pushing", true, true},
                                           PushCase{"WithoutPush", false, false}),
                         qelvo::testing::RowName());

// A subscribed connection that the relay drops (here: the relay stops) is
// noticed by the wait itself, which then returns; the link reconnects and
// subscribes again on the next use, and what was queued meanwhile is pushed.
TEST(Link, ASubscriptionSurvivesARelayRestart) {
  TempDir dir;
  auto relay = std::make_unique<InProcessRelay>(dir.path());
  const std::uint16_t port = relay->port();
  const std::string url = relay->url();
  const auto [alice, bob] = published_pair(dir, url);
  const Unlocked b = unlocked(bob.db);

  struct Seen {
    std::vector<std::string> bodies;
    LinkState after_stop;
    std::uint64_t connections = 0;
  };
  const auto talk = [&]() -> asio::awaitable<Seen> {
    LinkOptions options;
    options.ping_every = std::chrono::hours(1);
    Link link(co_await asio::this_coro::executor, url, TrustStore::builtin(), options);
    Seen seen;
    EXPECT_TRUE(co_await receive(b, link));
    // Stopped off this thread: a subscribed client answers the relay's
    // closing handshake, which it could not while this thread waits.
    co_await on_worker([&] {
      relay.reset();
      return 0;
    });
    co_await link.wait_for_news(std::chrono::hours(1));  // the close ends it
    seen.after_stop = link.state();
    auto config = qelvo::testing::unlimited_relay_config();
    config.listen_port = port;
    relay = std::make_unique<InProcessRelay>(dir.path(), config);
    EXPECT_TRUE(co_await send(alice.db, kPass, bob.text, "while away", url));
    while (seen.bodies.empty()) {
      auto got = co_await receive(b, link);
      EXPECT_TRUE(got) << got.error().message();
      if (!got) break;
      for (const auto& m : got->messages) seen.bodies.emplace_back(m.body.begin(), m.body.end());
      if (seen.bodies.empty()) co_await link.wait_for_news(std::chrono::hours(1));
    }
    seen.connections = link.connections();
    co_return seen;
  };
  const Seen seen = run_bounded(talk());
  EXPECT_EQ(seen.bodies, (std::vector<std::string>{"while away"}));
  EXPECT_EQ(seen.after_stop.kind, LinkState::Kind::Idle);
  EXPECT_EQ(seen.connections, 2u);
}

}  // namespace
}  // namespace qelvo::client
