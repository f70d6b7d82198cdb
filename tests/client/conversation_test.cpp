// The conversation engine against relays running in this process: the real
// relay for whole conversations and a relay that comes and goes, a scripted
// one for silence. Every wait is bounded.
#include "client/conversation.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/commands.h"
#include "client/messaging.h"
#include "client/worker.h"
#include "tests/client/temp_dir.h"
#include "tests/support/inprocess_relay.h"
#include "tests/support/run_async.h"
#include "tests/support/runtime.h"
#include "tests/support/scripted_relay.h"
#include "tests/support/user.h"

namespace qelvo::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qelvo::testing::closed_port_url;
using qelvo::testing::InProcessRelay;
using qelvo::testing::run_bounded;
using qelvo::testing::User;
using testing::TempDir;

constexpr const char* kPass = "engine pass";

using qelvo::testing::Runtime;

// What the engine told its face, in order.
class Face {
 public:
  Conversation::Sink sink() {
    return [this](ConversationEvent e) {
      const std::lock_guard hold(mutex_);
      events_.push_back(std::move(e));
      changed_.notify_all();
    };
  }
  // Waits (bounded) until `done` holds for the events so far.
  bool until(const std::function<bool(const std::vector<ConversationEvent>&)>& done,
             std::chrono::milliseconds limit = 30s) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, limit, [&] { return done(events_); });
  }
  std::vector<ConversationEvent> events() {
    const std::lock_guard hold(mutex_);
    return events_;
  }
  template <class T>
  std::vector<T> all() {
    std::vector<T> out;
    for (const auto& e : events()) {
      if (const auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ConversationEvent> events_;
};

template <class T>
std::size_t count(const std::vector<ConversationEvent>& events) {
  std::size_t n = 0;
  for (const auto& e : events) n += std::holds_alternative<T>(e) ? 1 : 0;
  return n;
}

std::shared_ptr<const Unlocked> unlocked(const std::filesystem::path& db) {
  auto u = Unlocked::unlock(db, kPass);
  if (!u) throw std::runtime_error(u.error().message());
  return std::make_shared<const Unlocked>(std::move(*u));
}

std::string text_of(const std::vector<std::uint8_t>& body) {
  return {body.begin(), body.end()};
}

class Engine : public ::testing::Test {
 protected:
  TempDir dir;
  Runtime rt;
  User me = qelvo::testing::make_user(dir / "me.db", kPass);
  User bob = qelvo::testing::make_user(dir / "bob.db", kPass);

  void publish_all(const std::string& url, std::initializer_list<const User*> users) {
    for (const User* u : users) ASSERT_TRUE(run_bounded(publish(u->db, kPass, url, 20)));
  }
  std::unique_ptr<Conversation> engine(Face& face, const std::string& url,
                                       ConversationOptions options = {},
                                       LinkOptions link_options = {}) {
    auto relay =
        std::make_shared<LinkRelay>(rt.executor(), url, TrustStore::builtin(), link_options);
    return std::make_unique<Conversation>(rt.executor(), unlocked(me.db), relay, face.sink(),
                                          std::move(options));
  }
  void stop(Conversation& c) { rt.await(c.stop()); }
};

// One loop receives from everybody in the relay's order, hands each message
// over once however often it receives, and marks shown only what the face
// said it showed: the rest comes again to the next reader.
TEST_F(Engine, DeliversInOrderOnceAndMarksOnlyWhatTheFaceShowed) {
  InProcessRelay relay(dir.path());
  const User carol = qelvo::testing::make_user(dir / "carol.db", kPass);
  publish_all(relay.url(), {&me, &bob, &carol});
  const std::vector<std::pair<const User*, std::string>> sent = {
      {&bob, "one"}, {&bob, "two"}, {&carol, "three"}};
  for (const auto& [from, text] : sent) {
    ASSERT_TRUE(run_bounded(send(from->db, kPass, me.text, text, relay.url())));
  }
  Face face;
  auto c = engine(face, relay.url(), {.poll_every = 50ms});
  c->start();
  ASSERT_TRUE(face.until([](const auto& e) { return count<talk::Message>(e) == 3; }));
  const auto got = face.all<talk::Message>();
  EXPECT_EQ(text_of(got[0].body), "one");
  EXPECT_EQ(text_of(got[1].body), "two");
  EXPECT_EQ(text_of(got[2].body), "three");
  EXPECT_EQ(got[2].from, carol.address);
  c->shown({got[0].message_id, got[1].message_id});
  // Several more receives bring "three" again; the face does not get it twice.
  std::this_thread::sleep_for(400ms);
  stop(*c);
  const auto events = face.events();
  EXPECT_EQ(count<talk::Message>(events), 3u);
  EXPECT_EQ(count<talk::ReceiveFailed>(events), 0u);
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(std::holds_alternative<talk::StateChanged>(events.front()));
  EXPECT_EQ(std::get<talk::StateChanged>(events.front()).state.kind, LinkState::Kind::Connected);

  auto again = run_bounded(receive(me.db, kPass, relay.url()));
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->messages.size(), 1u);
  EXPECT_EQ(text_of(again->messages[0].body), "three");
}

// A relay that goes away is one change of state, however many receives fail
// meanwhile, and its return another; no failure is reported as an error.
// Later attempts while it is away only move the time of the next one.
TEST_F(Engine, ARelayAwayIsOneStateAndItsReturnAnother) {
  std::optional<InProcessRelay> relay;
  relay.emplace(dir.path());
  const std::string url = relay->url();
  const std::uint16_t port = relay->port();
  publish_all(url, {&me});
  Face face;
  auto c = engine(face, url, {.poll_every = 50ms}, {.backoff = {.first = 100ms, .longest = 200ms}});
  c->start();
  // The states told, with each run of the same kind and reason as one.
  const auto changes = [&] {
    std::vector<LinkState> out;
    for (const auto& e : face.all<talk::StateChanged>()) {
      if (!out.empty() && out.back().kind == e.state.kind && out.back().reason == e.state.reason) {
        EXPECT_EQ(e.state.kind, LinkState::Kind::Waiting);
        EXPECT_GT(e.state.retry_at, out.back().retry_at);
        out.back() = e.state;
        continue;
      }
      out.push_back(e.state);
    }
    return out;
  };
  const auto changed = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (changes().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return changes().size() == n;
  };
  ASSERT_TRUE(changed(1));
  relay.reset();
  ASSERT_TRUE(changed(2));
  // Several attempts fail while it is away.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(changes().size(), 2u);
  auto config = qelvo::testing::unlimited_relay_config();
  config.listen_port = port;
  relay.emplace(dir.path(), config);
  ASSERT_TRUE(changed(3));
  stop(*c);
  const auto seen = changes();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, LinkState::Kind::Connected);
  EXPECT_EQ(seen[1].kind, LinkState::Kind::Waiting);
  EXPECT_TRUE(seen[1].reason.starts_with("relay connection error: ")) << seen[1].reason;
  EXPECT_EQ(seen[2].kind, LinkState::Kind::Connected);
  EXPECT_EQ(count<talk::ReceiveFailed>(face.events()), 0u);
}

// A silent relay holds a send past its limit, counted from taking the lock;
// the message was kept by then, so it is reported queued, and it goes out
// with the first receive once a relay answers on that address.
TEST_F(Engine, ASendOutOfTimeThatWasKeptIsQueuedAndGoesOutLater) {
  std::optional<qelvo::testing::ScriptedRelay> silent;
  silent.emplace(std::vector<std::vector<qelvo::testing::Act>>{});
  const std::string url = silent->url();
  const std::uint16_t port = silent->port();
  Face face;
  // Not started: no receive competes for the lock here.
  auto c = engine(face, url, {.poll_every = 1h, .send_limit = 300ms});
  // Held by someone else, the send has not started; its limit has not either,
  // or it would have run out by now.
  rt.await(c->lock()->lock());
  const std::uint64_t token = c->send(bob.text, "hello");
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(face.events().empty());
  EXPECT_TRUE(silent->frames().empty());
  c->lock()->unlock();
  ASSERT_TRUE(face.until([&](const auto& e) {
    for (const auto& ev : e) {
      const auto* r = std::get_if<talk::SendReport>(&ev);
      if (r && r->token == token && r->stage != talk::SendReport::Stage::Kept) return true;
    }
    return false;
  }));
  const auto reports = face.all<talk::SendReport>();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].stage, talk::SendReport::Stage::Kept);
  EXPECT_NE(reports[0].message_id, 0);
  EXPECT_EQ(reports[1].stage, talk::SendReport::Stage::Queued);
  EXPECT_EQ(reports[1].message_id, reports[0].message_id);
  EXPECT_FALSE(reports[1].error);
  stop(*c);

  silent.reset();
  auto config = qelvo::testing::unlimited_relay_config();
  config.listen_port = port;
  InProcessRelay relay(dir.path(), config);
  publish_all(url, {&me, &bob});
  Face face3;
  auto c3 = engine(face3, url, {.poll_every = 1h});
  c3->start();
  ASSERT_TRUE(face3.until([](const auto& e) { return count<talk::Outbox>(e) >= 1; }));
  const auto delivered = face3.all<talk::Outbox>();
  EXPECT_EQ(delivered[0].report.delivery, Delivery::Sent);
  EXPECT_EQ(delivered[0].report.message_id, reports[0].message_id);
  stop(*c3);
  auto got = run_bounded(receive(bob.db, kPass, url));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->messages.size(), 1u);
  EXPECT_EQ(text_of(got->messages[0].body), "hello");
}

// Stopping in the middle of a receive that waits on a silent relay ends it
// at once, lets go of the lock and tells the face nothing more.
TEST_F(Engine, StoppingMidReceiveReleasesTheLock) {
  qelvo::testing::ScriptedRelay silent({});
  Face face;
  auto c = engine(face, silent.url());
  c->start();
  const auto wait_until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  ASSERT_TRUE(wait_until([&] { return !silent.frames().empty(); }));
  stop(*c);
  rt.await(c->lock()->lock(), 5s);
  c->lock()->unlock();
  EXPECT_TRUE(face.events().empty());
}

// What a send reports follows the relay: sent, kept for later while the relay
// is down (a state, not an error), or refused for good with its reason.
TEST_F(Engine, SendOutcomesFollowTheRelay) {
  InProcessRelay relay(dir.path());
  const User nobody = qelvo::testing::make_user(dir / "nobody.db", kPass);  // never publishes
  publish_all(relay.url(), {&me, &bob});
  using Stage = talk::SendReport::Stage;
  struct Case {
    const char* name;
    std::string url;
    const User* to;
    Stage stage;
    std::string error_starts;  // empty: no error
  };
  const Case cases[] = {
      {"down", closed_port_url(), &bob, Stage::Queued, ""},
      {"sent", relay.url(), &bob, Stage::Sent, ""},
      {"refused for good", relay.url(), &nobody, Stage::Failed,
       "relay returned an error [NoPrekeys]"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Face face;
    auto c = engine(face, k.url);
    c->send(k.to->text, k.name);
    ASSERT_TRUE(face.until([](const auto& e) { return count<talk::SendReport>(e) == 2; }));
    const auto reports = face.all<talk::SendReport>();
    EXPECT_EQ(reports[0].stage, Stage::Kept);
    EXPECT_EQ(reports[1].stage, k.stage);
    EXPECT_EQ(reports[1].message_id, reports[0].message_id);
    EXPECT_EQ(reports[1].error.has_value(), !k.error_starts.empty());
    if (reports[1].error) {
      EXPECT_TRUE(reports[1].error->message().starts_with(k.error_starts))
          << reports[1].error->message();
    }
    stop(*c);
  }
}

}  // namespace
}  // namespace qelvo::client
