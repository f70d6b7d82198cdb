// The interface's relay work against relays running in this process: the
// lock and the time limit it shares with the conversation engine, the
// republish, and whole conversations over the engine that runs from unlock
// to lock. Every wait is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "app/tui/background.h"
#include "app/tui/chat_view.h"
#include "app/tui/events.h"
#include "client/commands.h"
#include "client/messaging.h"
#include "client/worker.h"
#include "relay/config.h"
#include "relay/server.h"
#include "relay/sqlite_store.h"
#include "tests/app/tui/harness.h"
#include "tests/support/fs.h"
#include "tests/support/inprocess_relay.h"
#include "tests/support/scripted_relay.h"

namespace qelvo::app::tui {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using qelvo::testing::closed_port_url;
using qelvo::testing::ScopedEnv;
using qelvo::testing::ScriptedRelay;
using qelvo::testing::TempDir;

constexpr std::string_view kPass = "a passphrase";

relay::Config relay_config() {
  auto c = qelvo::testing::unlimited_relay_config();
  c.store_threads = 2;
  return c;
}

class Background : public ::testing::Test {
 protected:
  Runtime rt;
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};

  struct User {
    fs::path db;
    proto::Address address;
    std::string text() const { return proto::to_bech32(address); }
  };

  User make_user(const std::string& name) {
    User u{dir / (name + ".db"), {}};
    auto made = client::init(u.db, kPass);
    EXPECT_TRUE(made);
    if (made) u.address = made->address;
    return u;
  }

  // The vault as the interface holds it: unlocked once, shared with its tasks.
  static VaultAccess unlocked(const fs::path& db) {
    auto vault = client::Unlocked::unlock(db, kPass);
    EXPECT_TRUE(vault) << vault.error().message();
    return {vault ? std::make_shared<const client::Unlocked>(std::move(*vault)) : nullptr};
  }

  // The lock can be taken within `limit`: nothing still holds it. A wait
  // that runs out is cancelled, so it cannot take the lock later.
  bool lock_is_free(NetLock& lock, std::chrono::milliseconds limit = 5s) {
    auto strand = asio::make_strand(rt.executor());
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto taken = std::make_shared<std::promise<bool>>();
    auto outcome = taken->get_future();
    asio::co_spawn(strand, lock.lock(),
                   asio::bind_cancellation_slot(cancel->slot(), [taken](std::exception_ptr e) {
                     taken->set_value(e == nullptr);
                   }));
    if (outcome.wait_for(limit) != std::future_status::ready) {
      asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
      if (outcome.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "a cancelled wait for the lock did not end";
        return false;
      }
      // Granted just as it ran out: give it back, and it was not free in time.
      if (outcome.get()) lock.unlock();
      return false;
    }
    const bool held = outcome.get();
    if (held) lock.unlock();
    return held;
  }
};

template <class T>
const T* as(const std::optional<Incoming>& got) {
  return got ? std::get_if<T>(&*got) : nullptr;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ---------------------------------------------------------------- the lock

TEST_F(Background, LockIsExclusiveAndAWaiterGetsItOnceReleasedFromAnotherThread) {
  NetLock lock(rt.executor());
  rt.await(lock.lock());
  auto waiter = asio::co_spawn(rt.executor(), lock.lock(), asio::use_future);
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  lock.unlock();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  waiter.get();
  EXPECT_FALSE(lock_is_free(lock, 100ms));
  lock.unlock();
  EXPECT_TRUE(lock_is_free(lock));
}

TEST_F(Background, ACancelledWaitTakesNothing) {
  NetLock lock(rt.executor());
  rt.await(lock.lock());
  auto strand = asio::make_strand(rt.executor());
  asio::cancellation_signal cancel;
  std::promise<bool> acquired;
  asio::co_spawn(strand, lock.lock(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   acquired.set_value(e == nullptr);
                 }));
  auto outcome = acquired.get_future();
  EXPECT_EQ(outcome.wait_for(100ms), std::future_status::timeout);
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(outcome.get());
  // Had the cancelled wait kept the token, this would never be granted.
  lock.unlock();
  EXPECT_TRUE(lock_is_free(lock));
}

// ---------------------------------------------------------------- time limits

asio::awaitable<int> wait_for(std::chrono::milliseconds d, int value) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return value;
}

TEST_F(Background, AnOperationWithinItsLimitGivesItsValue) {
  EXPECT_EQ(rt.await(within_limit(wait_for(10ms, 7), 5s), 10s), 7);
}

// A wait the operation starts only after the limit ran out (here after some
// vault work) is cut short too; a minute-long wait would otherwise hold it.
TEST_F(Background, AWaitStartedAfterTheLimitIsCutShort) {
  auto op = []() -> asio::awaitable<int> {
    co_await client::on_worker([] {
      std::this_thread::sleep_for(200ms);
      return 0;
    });
    co_return co_await wait_for(std::chrono::minutes(1), 1);
  };
  EXPECT_EQ(rt.await(within_limit(op(), 50ms), 20s), std::nullopt);
}

// Once the relay's answer is in, the vault work that records it completes
// even though the limit ran out meanwhile.
TEST_F(Background, VaultWorkAfterTheLimitStillCompletes) {
  std::atomic<bool> recorded = false;
  auto op = [&]() -> asio::awaitable<int> {
    co_await client::on_worker([] {
      std::this_thread::sleep_for(200ms);
      return 0;
    });
    co_await client::on_worker([&] {
      recorded = true;
      return 0;
    });
    co_return 1;
  };
  EXPECT_EQ(rt.await(within_limit(op(), 50ms), 20s), std::nullopt);
  EXPECT_TRUE(recorded);
}

// ---------------------------------------------------------------- republish

TEST_F(Background, RepublishReportsEachOutcome) {
  qelvo::testing::InProcessRelay relay(dir.path(), relay_config());
  const User me = make_user("me");
  ScriptedRelay silent({});
  App app;
  app.net_lock = std::make_shared<NetLock>(rt.executor());
  const VaultAccess vault = unlocked(me.db);

  EXPECT_EQ(rt.await(republish_status(app, vault)), "（尚未設定 relay，略過發布。）");

  app.relays = {relay.url(), "ws://127.0.0.1:1/"};
  EXPECT_EQ(rt.await(republish_status(app, vault)),
            "已重新發布 20 個一次性金鑰到 " + relay.url() + "。");

  // The same identity, imported on another device, published there since:
  // publishing here takes receiving back, and the page says so on a line of
  // its own.
  {
    const fs::path elsewhere = dir / "elsewhere.db";
    auto words = client::init(elsewhere, kPass);
    ASSERT_TRUE(words);
    const fs::path here = dir / "here.db";
    ASSERT_TRUE(client::import(here, kPass, words->mnemonic.view()));
    ASSERT_TRUE(rt.await(client::publish(here, kPass, relay.url(), 20)));
    ASSERT_TRUE(rt.await(client::publish(elsewhere, kPass, relay.url(), 20)));
    const std::string status = rt.await(republish_status(app, unlocked(here)));
    EXPECT_TRUE(status.starts_with("已重新發布 ")) << status;
    EXPECT_TRUE(status.ends_with("。\n另一台裝置先前已為此身分發布；現在改由本機接收訊息。"))
        << status;
  }

  app.relays = {closed_port_url()};
  const auto down = rt.await(republish_status(app, vault));
  EXPECT_TRUE(down.starts_with("重新發布失敗：無法與中繼站通訊：relay connection error: ")) << down;

  app.relays = {silent.url()};
  EXPECT_EQ(
      rt.await(republish_status(app, vault, 300ms), 20s),
      "重新發布失敗：無法與中繼站通訊：relay connection error: publishing timed out after 300 ms");
  EXPECT_TRUE(lock_is_free(*app.net_lock));
}

TEST_F(Background, AddressPageShowsTheRepublishOutcome) {
  const User me = make_user("me");
  App app;
  app.net_lock = std::make_shared<NetLock>(rt.executor());
  app.relays = {closed_port_url()};
  Screen screen = screen::Menu{};
  const VaultAccess vault = unlocked(me.db);
  auto done = rt.await(handle_event(Event{ch('m')}, app, screen, vault));
  ASSERT_TRUE(done);
  ASSERT_TRUE(std::holds_alternative<screen::MyAddress>(screen));
  EXPECT_TRUE(std::get<screen::MyAddress>(screen).status.starts_with("重新發布失敗："));
}

// ---------------------------------------------------------------- a conversation

class Conversation : public Background {
 protected:
  App app;
  Screen screen = screen::Menu{};

  void TearDown() override { rt.await(stop_conversation(app)); }

  void press(const VaultAccess& vault, const std::vector<Key>& keys) {
    for (const auto& k : keys) {
      auto done = rt.await(handle_event(Event{k}, app, screen, vault));
      ASSERT_TRUE(done) << done.error().message();
    }
  }

  // Reports until one satisfies `want`; each is applied to the screen.
  std::vector<Incoming> until(const std::function<bool(const Incoming&)>& want,
                              std::chrono::milliseconds limit = 30s) {
    std::vector<Incoming> seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = next_incoming(*app.incoming, 100ms);
      if (!got) continue;
      take_incoming(app, screen, *got);
      seen.push_back(*got);
      if (want(*got)) return seen;
    }
    ADD_FAILURE() << "no matching report";
    return seen;
  }

  static bool sent_or_not(const Incoming& i) {
    const auto* s = std::get_if<incoming::SendOutcome>(&i);
    return s != nullptr && s->delivery != Delivery::Sending;
  }

  // The conversation's lines as the user sees them (text, kind and state),
  // without the system lines of failed polls.
  using Shown = std::tuple<std::string, LineKind, std::optional<Delivery>>;
  std::vector<Shown> shown() const {
    std::vector<Shown> out;
    for (const auto& l : std::get<screen::Chat>(screen).lines) {
      if (l.kind != LineKind::System) out.emplace_back(l.text, l.kind, l.delivery);
    }
    return out;
  }

  // What `u` receives now, marked shown.
  std::vector<std::string> read(const User& u, const std::string& relay) {
    std::vector<std::string> out;
    auto got = rt.await(client::receive(u.db, kPass, relay));
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return out;
    std::vector<std::int64_t> ids;
    for (const auto& m : got->messages) {
      out.emplace_back(m.body.begin(), m.body.end());
      ids.push_back(m.message_id);
    }
    EXPECT_TRUE(client::mark_shown(u.db, kPass, ids));
    return out;
  }
};

TEST_F(Conversation, LinesTravelBothWaysAndOnlyThePeersAreShown) {
  qelvo::testing::InProcessRelay relay(dir.path(), relay_config());
  const User me = make_user("me");
  const User bob = make_user("bob");
  const User carol = make_user("carol");
  for (const auto* u : {&me, &bob, &carol}) {
    auto published = rt.await(client::publish(u->db, kPass, relay.url(), 20));
    ASSERT_TRUE(published) << published.error().message();
  }
  ASSERT_TRUE(client::contacts_add(me.db, kPass, bob.text(), "Bob"));
  ASSERT_TRUE(client::relay_urls_set(me.db, kPass, std::vector<std::string>{relay.url()}));
  const VaultAccess vault = unlocked(me.db);
  auto loaded = rt.await(load_app(vault));
  ASSERT_TRUE(loaded);
  app = std::move(*loaded);

  press(vault, {key(KeyCode::Enter)});
  ASSERT_TRUE(std::holds_alternative<screen::Chat>(screen));
  EXPECT_EQ(std::get<screen::Chat>(screen).title, "Bob");
  EXPECT_EQ(std::get<screen::Chat>(screen).relay, relay.url());
  EXPECT_TRUE(std::get<screen::Chat>(screen).lines.empty());
  ASSERT_TRUE(app.conversation);

  press(vault, typing("hi 你好"));
  press(vault, {key(KeyCode::Enter)});
  EXPECT_EQ(std::get<screen::Chat>(screen).lines.back().delivery, Delivery::Sending);
  until(sent_or_not);
  EXPECT_EQ(std::get<screen::Chat>(screen).lines.back().delivery, Delivery::Sent);

  EXPECT_EQ(read(bob, relay.url()), std::vector<std::string>{"hi 你好"});

  ASSERT_TRUE(rt.await(client::send(carol.db, kPass, me.text(), "from carol", relay.url())));
  ASSERT_TRUE(rt.await(client::send(bob.db, kPass, me.text(), "yo", relay.url())));
  until([&](const Incoming& i) {
    const auto* m = std::get_if<incoming::Message>(&i);
    return m != nullptr && m->from == bob.address;
  });
  const std::vector<Shown> talk = {{"hi 你好", LineKind::Own, Delivery::Sent},
                                   {"yo", LineKind::Peer, std::nullopt}};
  EXPECT_EQ(shown(), talk);

  // The friend list receives too: the engine runs on after the chat is left.
  press(vault, {key(KeyCode::Esc)});
  EXPECT_TRUE(std::holds_alternative<screen::Menu>(screen));
  ASSERT_TRUE(app.conversation);
  ASSERT_TRUE(rt.await(client::send(carol.db, kPass, me.text(), "to the list", relay.url())));
  until([&](const Incoming& i) {
    const auto* m = std::get_if<incoming::Message>(&i);
    return m != nullptr && m->from == carol.address;
  });

  // Carol's lines were not shown, but they are stored in her history.
  auto carols = client::history(me.db, kPass, carol.address);
  ASSERT_TRUE(carols);
  ASSERT_EQ(carols->size(), 2u);
  EXPECT_EQ(std::string(carols->at(0).body.begin(), carols->at(0).body.end()), "from carol");
  EXPECT_EQ(std::string(carols->at(1).body.begin(), carols->at(1).body.end()), "to the list");

  // Opening the conversation again starts from the stored history; the
  // first poll brings nothing it already shows.
  press(vault, {key(KeyCode::Enter)});
  ASSERT_TRUE(std::holds_alternative<screen::Chat>(screen));
  EXPECT_EQ(shown(), talk);

  // Leaving right after Enter still sends the line.
  press(vault, typing("bye"));
  press(vault, {key(KeyCode::Enter), key(KeyCode::Esc)});
  std::vector<std::string> bobs;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto more = read(bob, relay.url());
        bobs.insert(bobs.end(), more.begin(), more.end());
        return !bobs.empty();
      },
      30s));
  EXPECT_EQ(bobs, std::vector<std::string>{"bye"});

  press(vault, {key(KeyCode::Enter)});
  press(vault, typing("/exit"));
  press(vault, {key(KeyCode::Enter)});
  EXPECT_EQ(app.exit, true);
}

// A line typed while the relay is down waits in the outbox, and reopening
// the conversation shows it waiting; once the relay is back on its address,
// a poll sends it, the line turns sent, and the peer gets it once.
TEST_F(Conversation, ALineQueuedWhileTheRelayIsDownIsSentByAPollOnceItIsBack) {
  std::optional<qelvo::testing::InProcessRelay> relay;
  relay.emplace(dir.path(), relay_config());
  const std::string url = relay->url();
  const std::uint16_t port = relay->port();
  const User me = make_user("me");
  const User bob = make_user("bob");
  for (const auto* u : {&me, &bob}) {
    ASSERT_TRUE(rt.await(client::publish(u->db, kPass, url, 20)));
  }
  ASSERT_TRUE(client::contacts_add(me.db, kPass, bob.text(), "Bob"));
  ASSERT_TRUE(client::relay_urls_set(me.db, kPass, std::vector<std::string>{url}));
  const VaultAccess vault = unlocked(me.db);
  auto loaded = rt.await(load_app(vault));
  ASSERT_TRUE(loaded);
  app = std::move(*loaded);
  press(vault, {key(KeyCode::Enter)});
  ASSERT_TRUE(app.conversation);

  relay.reset();
  press(vault, typing("while down"));
  press(vault, {key(KeyCode::Enter)});
  until(sent_or_not);
  const std::vector<Shown> waiting = {{"while down", LineKind::Own, Delivery::Queued}};
  EXPECT_EQ(shown(), waiting);
  // The relay being away is the connection's state, drawn in one place.
  if (app.link.kind != client::LinkState::Kind::Waiting) {
    until([](const Incoming& i) {
      const auto* c = std::get_if<incoming::LinkChanged>(&i);
      return c != nullptr && c->state.kind == client::LinkState::Kind::Waiting;
    });
  }
  EXPECT_TRUE(connection_text(app.link, std::chrono::steady_clock::now()).starts_with("連線中斷"));
  press(vault, {key(KeyCode::Esc), key(KeyCode::Enter)});
  EXPECT_EQ(shown(), waiting);

  auto config = relay_config();
  config.listen_port = port;
  relay.emplace(dir.path(), config);
  until([](const Incoming& i) {
    const auto* r = std::get_if<incoming::OutboxReport>(&i);
    return r != nullptr && r->delivery == Delivery::Sent;
  });
  const std::vector<Shown> delivered = {{"while down", LineKind::Own, Delivery::Sent}};
  EXPECT_EQ(shown(), delivered);
  EXPECT_EQ(app.link.kind, client::LinkState::Kind::Connected);
  // No failed receive while it was away became a line of the conversation.
  for (const auto& l : std::get<screen::Chat>(screen).lines) {
    EXPECT_NE(l.kind, LineKind::System) << l.text;
  }
  EXPECT_EQ(read(bob, url), std::vector<std::string>{"while down"});
  EXPECT_TRUE(read(bob, url).empty());
  press(vault, {key(KeyCode::Esc), key(KeyCode::Enter)});
  EXPECT_EQ(shown(), delivered);
  press(vault, {key(KeyCode::Esc)});
}

}  // namespace
}  // namespace qelvo::app::tui
