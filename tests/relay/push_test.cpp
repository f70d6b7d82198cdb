// The push extension over real connections to an in-process relay: what a
// subscriber is sent and in what order, what keeps its connection open, and
// how it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "relay/server.h"
#include "relay/sqlite_store.h"
#include "tests/relay/gated_store.h"
#include "tests/relay/memory_store.h"
#include "tests/relay/test_server.h"
#include "tests/support/fs.h"
#include "tests/support/relay_kit.h"
#include "tests/support/relay_wait.h"
#include "tests/support/ws_client.h"

namespace qelvo::relay {
namespace {

namespace cp = proto::client_packet;
namespace rp = proto::relay_packet;
using proto::ClientPacket;
using proto::Envelope;
using proto::ErrorCode;
using proto::RelayPacket;
using qelvo::testing::TestIdentity;
using qelvo::testing::WsClient;
using testing::GatedStore;
using testing::MemoryStore;

constexpr int kCloseGoingAway = 1001;

const TestIdentity& alice() {
  static const TestIdentity a;
  return a;
}

// Envelopes for alice that a Send over the network accepts, solved once for
// the whole program: the proof is the slow part.
const Envelope& solved(std::size_t which) {
  static const std::vector<Envelope> all =
      qelvo::testing::solved_envelopes(alice().address(), 3, "sent ");
  return all.at(which);
}

// An envelope queued through the store, which checks no proof; `olm_bytes`
// sets its size.
Envelope mail(const proto::Address& to, std::size_t n, std::size_t olm_bytes = 16) {
  std::string tag = "mail " + std::to_string(n);
  tag.resize(std::max(olm_bytes, tag.size()), '.');
  return qelvo::testing::unsolved_envelope(to, tag);
}

// The next message, which must be a packet.
RelayPacket next(WsClient& c) {
  auto in = c.read();
  if (!in.is_message()) {
    ADD_FAILURE() << "no message: " << in.error << " close " << in.close_code.value_or(0);
    return rp::Error{ErrorCode::Format, "no message"};
  }
  auto packet = proto::from_cbor<RelayPacket>(in.bytes);
  if (!packet) {
    ADD_FAILURE() << packet.error().message();
    return rp::Error{ErrorCode::Format, "undecodable"};
  }
  return *packet;
}

RelayPacket call(WsClient& c, const ClientPacket& p) {
  auto bytes = proto::to_cbor(p);
  EXPECT_TRUE(c.send_binary(*bytes)) << proto::debug(p);
  return next(c);
}

// The next message, which must be a Pushed.
rp::Pushed pushed(WsClient& c) {
  auto p = next(c);
  if (const auto* page = std::get_if<rp::Pushed>(&p)) return *page;
  ADD_FAILURE() << "expected Pushed, got " << proto::debug(p);
  return {};
}

// Pages until `n` envelopes have arrived.
std::vector<rp::Pushed> pages_of(WsClient& c, std::size_t n) {
  std::vector<rp::Pushed> pages;
  for (std::size_t got = 0; got < n;) {
    pages.push_back(pushed(c));
    if (pages.back().list.empty()) break;  // a failure was recorded; an empty page is one too
    got += pages.back().list.size();
  }
  return pages;
}

class PushTest : public ::testing::Test {
 protected:
  void start(Config c = test_config(), Store* over = nullptr) {
    server_.reset();
    server_.emplace(std::move(c), over ? *over : store_);
    auto started = server_->start();
    ASSERT_TRUE(started) << started.error();
  }

  std::unique_ptr<WsClient> connect() {
    auto c = WsClient::connect(server_->port());
    if (!c) ADD_FAILURE() << c.error();
    return c ? std::move(*c) : nullptr;
  }

  static void login(WsClient& c, const TestIdentity& who) {
    auto challenge = std::get<rp::Challenge>(call(c, cp::AuthBegin{who.address()}));
    ASSERT_EQ(call(c, cp::AuthResponse{who.sign(challenge.nonce)}), RelayPacket{rp::Ok{}});
  }

  // Logged in as `who` and subscribed from `since`: the Ok comes first.
  std::unique_ptr<WsClient> subscriber(const TestIdentity& who, std::uint64_t since = 0) {
    auto c = connect();
    if (!c) return nullptr;
    login(*c, who);
    EXPECT_EQ(call(*c, cp::Subscribe{since}), RelayPacket{rp::Ok{}});
    return c;
  }

  // Queues each envelope through `store` (the relay's own by default) and
  // returns what the store then holds for the recipient, cursors included.
  std::vector<Queued> queue(const std::vector<Envelope>& envelopes, Store* store = nullptr) {
    Store& s = store ? *store : store_;
    for (const auto& e : envelopes) {
      auto r = qelvo::testing::enqueue(s, qelvo::testing::id_of(e), e, 100'000);
      EXPECT_EQ(r.value_or(EnqueueStatus::Full), EnqueueStatus::Queued);
    }
    if (envelopes.empty()) return {};
    return s.fetch(envelopes.front().recipient, 0, SIZE_MAX, SIZE_MAX).value();
  }

  // The stores outlive the server, which is declared after them.
  MemoryStore store_;
  qelvo::testing::TempDir dir_;
  std::unique_ptr<SqliteStore> disk_;
  std::optional<Server> server_;
};

TEST_F(PushTest, SubscribeBeforeLoginIsRefusedLikeFetch) {
  start();
  TestIdentity bob;
  auto c = connect();
  ASSERT_TRUE(c);
  const auto refused = call(*c, cp::Subscribe{0});
  const auto* e = std::get_if<rp::Error>(&refused);
  ASSERT_NE(e, nullptr) << proto::debug(refused);
  EXPECT_EQ(e->code, ErrorCode::Auth);
  EXPECT_EQ(refused, call(*c, cp::Fetch{0, 10}));

  // Nothing of the refused request stays: after logging in, an envelope
  // queued for bob is fetched, not pushed, until bob subscribes.
  login(*c, bob);
  const auto held = queue({mail(bob.address(), 0)});
  const auto fetched = call(*c, cp::Fetch{0, 10});
  ASSERT_TRUE(std::holds_alternative<rp::Messages>(fetched)) << proto::debug(fetched);
  EXPECT_EQ(std::get<rp::Messages>(fetched).list.size(), 1u);
  EXPECT_EQ(call(*c, cp::Subscribe{0}), RelayPacket{rp::Ok{}});
  EXPECT_EQ(pushed(*c), (rp::Pushed{{held[0].envelope}, held[0].cursor}));
}

// What is queued already is pushed right after the Ok, from the cursor
// given; what is queued later follows, each envelope once.
TEST_F(PushTest, TheBacklogAboveTheCursorIsPushedAfterTheOk) {
  start();
  struct Case {
    const char* name;
    std::size_t skipped;  // queued envelopes at or below the cursor
  };
  for (const auto& k : {Case{"from the start", 0}, Case{"from the first cursor", 1},
                        Case{"from the last cursor", 3}}) {
    SCOPED_TRACE(k.name);
    TestIdentity bob;
    const auto held =
        queue({mail(bob.address(), 0), mail(bob.address(), 1), mail(bob.address(), 2)});
    ASSERT_EQ(held.size(), 3u);
    const std::uint64_t since = k.skipped == 0 ? 0 : held[k.skipped - 1].cursor;
    auto c = subscriber(bob, since);
    ASSERT_TRUE(c);
    if (k.skipped < held.size()) {
      rp::Pushed want{{}, held.back().cursor};
      for (std::size_t i = k.skipped; i < held.size(); ++i) want.list.push_back(held[i].envelope);
      EXPECT_EQ(pushed(*c), want);
    }
    // Only the new envelope follows: nothing is pushed twice, and nothing
    // at or below the cursor.
    const auto later = queue({mail(bob.address(), 3)});
    EXPECT_EQ(pushed(*c), (rp::Pushed{{later.back().envelope}, later.back().cursor}));
  }
}

// Through the handler, the store and its announcement to every connection
// subscribed for the recipient, and to no other; over the disk-backed store
// too, which announces from its own thread once the commit is flushed.
TEST_F(PushTest, ASendIsPushedToEverySubscriberOfItsRecipient) {
  auto sqlite = SqliteStore::open(dir_ / "relay.db");
  ASSERT_TRUE(sqlite) << sqlite.error().message;
  disk_ = std::move(*sqlite);
  struct Case {
    const char* name;
    Store* store;
    std::size_t envelope;
  };
  for (const auto& k : {Case{"in memory", &store_, 0}, Case{"on disk", disk_.get(), 1}}) {
    SCOPED_TRACE(k.name);
    start(test_config(), k.store);
    TestIdentity bob;
    auto first = subscriber(alice());
    auto second = subscriber(alice());
    auto other = subscriber(bob);
    auto sender = connect();
    ASSERT_TRUE(first && second && other && sender);

    const Envelope& e = solved(k.envelope);
    const auto ack = call(*sender, cp::Send{e});
    ASSERT_TRUE(std::holds_alternative<rp::Ack>(ack)) << proto::debug(ack);
    for (auto* c : {first.get(), second.get()}) {
      const auto page = pushed(*c);
      EXPECT_EQ(page.list, std::vector<Envelope>{e});
    }
    // Bob's first push is his own envelope: alice's never reached him.
    const auto bobs = queue({mail(bob.address(), 0)}, k.store);
    EXPECT_EQ(pushed(*other).list, std::vector<Envelope>{bobs[0].envelope});
  }
}

// A new subscription, on a new connection or the same one, starts from its
// own cursor: what was acknowledged is gone, the rest comes again.
TEST_F(PushTest, AcknowledgedEnvelopesAreNotPushedAgain) {
  start();
  for (const bool same_connection : {false, true}) {
    SCOPED_TRACE(same_connection ? "the same connection" : "a new connection");
    TestIdentity bob;
    const auto held =
        queue({mail(bob.address(), 0), mail(bob.address(), 1), mail(bob.address(), 2)});
    auto c = subscriber(bob);
    ASSERT_TRUE(c);
    EXPECT_EQ(pushed(*c).list.size(), 3u);
    const cp::AckReceived ack{
        {qelvo::testing::id_of(held[0].envelope), qelvo::testing::id_of(held[1].envelope)}};
    EXPECT_EQ(call(*c, ack), RelayPacket{rp::Ok{}});

    auto again = same_connection ? std::move(c) : subscriber(bob);
    ASSERT_TRUE(again);
    if (same_connection) {
      EXPECT_EQ(call(*again, cp::Subscribe{0}), RelayPacket{rp::Ok{}});
    }
    EXPECT_EQ(pushed(*again), (rp::Pushed{{held[2].envelope}, held[2].cursor}));
    const auto later = queue({mail(bob.address(), 3)});
    EXPECT_EQ(pushed(*again).list, std::vector<Envelope>{later.back().envelope});
  }
}

// A backlog goes out in pages bounded like Fetch replies, by length and by
// encoded bytes (but never fewer than one envelope), every envelope once and
// in order, each page naming its last cursor.
TEST_F(PushTest, ALargeBacklogArrivesInBoundedPages) {
  const std::size_t one = proto::to_cbor(mail(alice().address(), 0)).value().size();
  struct Case {
    const char* name;
    std::size_t page_cap, reply_bytes, envelopes, olm_bytes;
    std::vector<std::size_t> pages;
  };
  const std::vector<Case> cases = {
      {"by length", 500, 4 << 20, 1201, 16, {500, 500, 201}},
      {"by bytes", 500, 10 * one, 25, 16, {10, 10, 5}},
      {"an envelope larger than the budget", 500, 64, 3, 1000, {1, 1, 1}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto config = test_config();
    config.fetch_page_cap = k.page_cap;
    config.fetch_reply_bytes = k.reply_bytes;
    start(config);
    TestIdentity bob;
    std::vector<Envelope> backlog;
    for (std::size_t i = 0; i < k.envelopes; ++i) {
      backlog.push_back(mail(bob.address(), i, k.olm_bytes));
    }
    const auto held = queue(backlog);
    ASSERT_EQ(held.size(), k.envelopes);

    auto c = subscriber(bob);
    ASSERT_TRUE(c);
    std::vector<std::size_t> sizes;
    std::size_t at = 0;
    for (const auto& page : pages_of(*c, k.envelopes)) {
      sizes.push_back(page.list.size());
      for (const auto& e : page.list) {
        ASSERT_LT(at, held.size());
        EXPECT_EQ(e, held[at++].envelope);
      }
      EXPECT_EQ(page.next_cursor, held[at - 1].cursor);
    }
    EXPECT_EQ(sizes, k.pages);
  }
}

// The idle timeout ends a connection that sends nothing. A subscriber waits
// for pushes rather than sending requests, so a ping keeps it; a connection
// that has not subscribed keeps the old rule.
TEST_F(PushTest, PingsKeepASubscriberPastTheIdleTimeout) {
  auto config = test_config();
  config.idle_timeout = std::chrono::milliseconds(300);
  config.handshake_timeout = std::chrono::milliseconds(300);
  start(config);
  struct Case {
    const char* name;
    bool subscribed, pings, stays;
  };
  const std::vector<Case> cases = {
      {"subscribed and pinging", true, true, true},
      {"subscribed and silent", true, false, false},
      {"pinging without subscribing", false, true, false},
  };
  std::vector<std::unique_ptr<WsClient>> clients;
  for (const auto& k : cases) {
    TestIdentity who;
    auto c = connect();
    ASSERT_TRUE(c);
    login(*c, who);
    if (k.subscribed) {
      EXPECT_EQ(call(*c, cp::Subscribe{0}), RelayPacket{rp::Ok{}});
    }
    clients.push_back(std::move(c));
  }
  // Four idle timeouts, a ping every third of one.
  for (int round = 0; round < 12; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].pings) (void)clients[i]->ping();  // fails once the relay has gone
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    TestIdentity nobody;
    auto reply = clients[i]->call(cp::FetchPrekeys{nobody.address(), {}});
    EXPECT_EQ(reply.has_value(), cases[i].stays) << (reply ? proto::debug(*reply) : reply.error());
  }
}

// Requests pipelined by a subscriber while its queue fills from another
// thread: every message arrives whole, the replies in request order, the
// pushes between them, every envelope once and in order.
TEST_F(PushTest, RepliesKeepTheirOrderBetweenPushes) {
  start();
  constexpr std::size_t kRequests = 40;
  constexpr std::size_t kEnvelopes = 300;
  std::vector<TestIdentity> publishers(kRequests);
  for (const auto& p : publishers) {
    ASSERT_TRUE(qelvo::testing::publish(store_, p.address(), p.bundle(0), {}));
  }
  TestIdentity bob;
  auto c = subscriber(bob);
  ASSERT_TRUE(c);

  std::vector<Envelope> sent;
  for (std::size_t i = 0; i < kEnvelopes; ++i) sent.push_back(mail(bob.address(), i));
  std::jthread filler([&] {
    for (const auto& e : sent)
      (void)qelvo::testing::enqueue(store_, qelvo::testing::id_of(e), e, 100'000);
  });
  for (const auto& p : publishers) {
    ASSERT_TRUE(c->send_binary(
        proto::to_cbor(ClientPacket{cp::FetchPrekeys{p.address(), std::uint8_t{0}}}).value()));
  }

  std::vector<proto::Key32> answered;
  std::vector<Envelope> got;
  while (answered.size() < kRequests || got.size() < kEnvelopes) {
    const auto p = next(*c);
    if (const auto* page = std::get_if<rp::Pushed>(&p)) {
      ASSERT_FALSE(page->list.empty());
      got.insert(got.end(), page->list.begin(), page->list.end());
    } else if (const auto* r = std::get_if<rp::PrekeysResponse>(&p)) {
      answered.push_back(r->bundle.identity_key);
    } else {
      FAIL() << proto::debug(p);
    }
  }
  for (std::size_t i = 0; i < kRequests; ++i) EXPECT_EQ(answered[i], publishers[i].public_key);
  EXPECT_EQ(got, sent);
}

// A subscriber that stops reading holds the one page being written; once
// that write outlasts the request timeout, the connection is cut like any
// other whose write fails. The backlog is far more than the socket buffers
// hold, so it cannot all have left before.
TEST_F(PushTest, ASubscriberThatDoesNotReadIsCutAfterTheRequestTimeout) {
  auto config = test_config();
  config.request_timeout = std::chrono::milliseconds(300);
  start(config);
  constexpr std::size_t kEnvelopes = 500;
  TestIdentity bob;
  std::vector<Envelope> backlog;
  for (std::size_t i = 0; i < kEnvelopes; ++i) backlog.push_back(mail(bob.address(), i, 60'000));
  queue(backlog);

  auto c = subscriber(bob);
  ASSERT_TRUE(c);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::size_t received = 0;
  WsClient::Incoming in;
  for (;;) {
    in = c->read();
    if (!in.is_message()) break;
    auto p = proto::from_cbor<RelayPacket>(in.bytes);
    ASSERT_TRUE(p && std::holds_alternative<rp::Pushed>(*p));
    received += std::get<rp::Pushed>(*p).list.size();
  }
  EXPECT_LT(received, kEnvelopes);
  EXPECT_FALSE(in.close_code) << "cut, not closed with a handshake";
}

// Stopping ends a subscriber with going-away, also one whose request was in
// flight: that one gets its reply first.
TEST(PushStopTest, StopClosesSubscribersWithGoingAway) {
  GatedStore store;
  Server server(test_config(), store);
  ASSERT_TRUE(server.start());
  TestIdentity bob;
  auto connect_subscribed = [&](const TestIdentity& who) {
    auto c = WsClient::connect(server.port());
    EXPECT_TRUE(c) << c.error();
    auto challenge = std::get<rp::Challenge>(call(**c, cp::AuthBegin{who.address()}));
    EXPECT_EQ(call(**c, cp::AuthResponse{who.sign(challenge.nonce)}), RelayPacket{rp::Ok{}});
    EXPECT_EQ(call(**c, cp::Subscribe{0}), RelayPacket{rp::Ok{}});
    return std::move(*c);
  };
  auto idle = connect_subscribed(bob);
  auto busy = connect_subscribed(bob);
  ASSERT_TRUE(busy->send_binary(proto::to_cbor(ClientPacket{cp::Send{solved(2)}}).value()));
  ASSERT_TRUE(store.wait_held(1));

  server.stop();
  EXPECT_EQ(idle->read().close_code, kCloseGoingAway);
  store.release();
  EXPECT_TRUE(std::holds_alternative<rp::Ack>(next(*busy)));
  EXPECT_EQ(busy->read().close_code, kCloseGoingAway);
  server.wait();
}

}  // namespace
}  // namespace qelvo::relay
