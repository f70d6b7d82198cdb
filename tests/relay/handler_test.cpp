// Request handling without sockets, against an in-memory store.
#include "relay/handler.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "tests/relay/memory_store.h"
#include "tests/support/relay_kit.h"
#include "tests/support/relay_wait.h"

namespace qelvo::relay {
namespace {

namespace cp = proto::client_packet;
namespace rp = proto::relay_packet;
using proto::ClientPacket;
using proto::ErrorCode;
using proto::RelayPacket;
using qelvo::testing::enqueue;
using qelvo::testing::handle;
using qelvo::testing::id_of;
using qelvo::testing::solved_envelope;
using qelvo::testing::take_bundle;
using qelvo::testing::TestIdentity;
using qelvo::testing::unsolved_envelope;
using testing::MemoryStore;

// Envelopes solved once for the whole program: the proof is the slow part.
const proto::Envelope& solved(int which) {
  // Built on the first call and kept until the program ends. All three envelopes go to one
  // recipient, which the full-queue test relies on: they have to compete for the same queue. Their
  // messages differ, and so do their ids.
  static const std::vector<proto::Envelope> all = [] {
    static const TestIdentity recipient;
    std::vector<proto::Envelope> v;
    for (int i = 0; i < 3; ++i)
      v.push_back(solved_envelope(recipient.address(), "m" + std::to_string(i)));
    return v;
  }();
  return all.at(static_cast<std::size_t>(which));
}

// Holds what a handler works with: settings, store and a clock that moves when a test moves it.
// Tests act through call or handle on connections they open themselves. Settings that a connection
// takes when it is made, such as rate limits, have to be set before connection() is called.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    // The clock stands still during most tests, so an emptied bucket would not refill. The
    // rate-limit test sets its own limits in place of these.
    config.per_connection = {};
    config.per_source = {};
  }

  Handler& handler() {
    // Built at first use, so a test can change config beforehand. Some tests also change config
    // later and expect the next call to follow it, which works only if the handler reads this same
    // object. The lambda reads clock at each call, so advancing the member is enough to let time
    // pass.
    if (!handler_) handler_.emplace(config, store, [this] { return clock; });
    return *handler_;
  }
  ConnectionState connection(std::string source = "192.0.2.1") {
    return ConnectionState(std::move(source), config, clock);
  }
  RelayPacket call(ConnectionState& c, ClientPacket p) {
    auto out = handle(handler(), c, p);
    // A missing reply is recorded as a failure here, and the Ok below merely lets the test run on.
    // Tests that expect no reply call handle directly, since this check would fail them.
    EXPECT_TRUE(out.reply.has_value()) << out.store_error;
    return out.reply.value_or(RelayPacket{rp::Ok{}});
  }
  // Runs both halves of the exchange on one connection, because the answer must sign the nonce
  // that this connection was just given. A failed ASSERT returns from this helper and not from the
  // test that called it.
  void login(ConnectionState& c, const TestIdentity& who) {
    auto challenge = std::get<rp::Challenge>(call(c, cp::AuthBegin{who.address()}));
    ASSERT_EQ(call(c, cp::AuthResponse{who.sign(challenge.nonce)}), RelayPacket{rp::Ok{}});
  }
  static void expect_error(const RelayPacket& p, ErrorCode code) {
    const auto* e = std::get_if<rp::Error>(&p);
    ASSERT_NE(e, nullptr) << proto::debug(p);
    EXPECT_EQ(e->code, code) << e->reason;
    // Every refusal must carry a reason as well as a code.
    EXPECT_FALSE(e->reason.empty());
  }

  // Members are destroyed in reverse order, so the handler, declared last, goes before the config,
  // store and clock it uses.
  Config config;
  MemoryStore store;
  Clock::time_point clock{std::chrono::seconds(1000)};
  std::optional<Handler> handler_;
};

TEST_F(HandlerTest, AnythingButOneClientPacketIsAFormatError) {
  // A valid packet from which the truncated and trailing cases are made, each one byte off, so the
  // fault lies in the length alone. The relay packet case is well encoded too, but of the wrong
  // type.
  auto fetch = *proto::to_cbor(ClientPacket{cp::Fetch{0, 10}});
  auto trailing = fetch;
  trailing.push_back(0x00);
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"empty", {}},
      {"garbage", {0xff, 0x00, 0x13, 0x37}},
      {"truncated", std::vector<std::uint8_t>(fetch.begin(), fetch.end() - 1)},
      {"trailing bytes", trailing},
      {"a relay packet", *proto::to_cbor(RelayPacket{rp::Ok{}})},
      {"unknown variant", {0x61, 'X'}},
      {"a bare integer", {0x05}},
  };
  for (const auto& [name, bytes] : cases) {
    auto c = connection();
    auto out = handle(handler(), c, bytes);
    ASSERT_TRUE(out.reply) << name;
    expect_error(*out.reply, ErrorCode::Format);
  }
}

TEST_F(HandlerTest, ChallengesAreFreshAndAnsweredOnce) {
  TestIdentity alice, mallory;
  auto c = connection();
  auto first = std::get<rp::Challenge>(call(c, cp::AuthBegin{alice.address()}));
  auto second = std::get<rp::Challenge>(call(c, cp::AuthBegin{alice.address()}));
  EXPECT_EQ(first.nonce.size(), 32u);
  EXPECT_NE(first.nonce, second.nonce);
  // The relay names the extensions it speaks where every logging-in client looks.
  ASSERT_TRUE(first.extensions);
  EXPECT_EQ(*first.extensions, (std::vector<std::string>{"prekeys-1", "push-1"}));

  // Only the latest challenge counts, and a failed answer uses it up.
  expect_error(call(c, cp::AuthResponse{alice.sign(first.nonce)}), ErrorCode::Auth);
  expect_error(call(c, cp::AuthResponse{alice.sign(second.nonce)}), ErrorCode::Auth);
  EXPECT_FALSE(c.authenticated);

  // Each answer is computed from the nonce that its own connection received. The cases cannot
  // share a connection's challenge, as a failed answer spends it.
  struct Case {
    const char* name;
    std::function<proto::Sig64(const std::vector<std::uint8_t>&)> answer;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"signed by another key", [&](const auto& n) { return mallory.sign(n); }, false},
      {"signature of other bytes",
       [&](const auto& n) {
         auto m = n;
         m[0] ^= 1;
         return alice.sign(m);
       },
       false},
      {"zero signature", [](const auto&) { return proto::Sig64{}; }, false},
      {"right signature", [&](const auto& n) { return alice.sign(n); }, true},
  };
  for (const auto& k : cases) {
    auto conn = connection();
    auto ch = std::get<rp::Challenge>(call(conn, cp::AuthBegin{alice.address()}));
    auto reply = call(conn, cp::AuthResponse{k.answer(ch.nonce)});
    if (k.ok) {
      EXPECT_EQ(reply, RelayPacket{rp::Ok{}}) << k.name;
      // Being logged in means holding the proven address, not just a flag; later requests act on
      // that address.
      EXPECT_EQ(conn.authenticated, alice.address());
    } else {
      expect_error(reply, ErrorCode::Auth);
      EXPECT_FALSE(conn.authenticated) << k.name;
    }
  }
}

TEST_F(HandlerTest, RequestsForOnesOwnQueueNeedAuthentication) {
  const std::vector<ClientPacket> needing = {
      cp::Fetch{0, 10},
      cp::AckReceived{{proto::Key32{}}},
      cp::Subscribe{0},
  };
  for (const auto& p : needing) {
    // A new connection for each request, so none of them can profit from state left by another.
    auto c = connection();
    expect_error(call(c, p), ErrorCode::Auth);
  }
  // A client tells a refused Subscribe from a refused Fetch by nothing.
  auto c = connection();
  // The packets are compared whole, so the reason text has to match as well as the code.
  EXPECT_EQ(call(c, cp::Subscribe{5}), call(c, cp::Fetch{0, 10}));
}

// The handler only grants a subscription; the server does the pushing. A
// refused one grants nothing, whatever the cursor.
TEST_F(HandlerTest, SubscribeIsGrantedOnlyToALoggedInConnection) {
  TestIdentity alice;
  struct Case {
    const char* name;
    bool logged_in;
    std::uint64_t since;
  };
  // The last cursor does not fit in 32 bits, so it would come back changed if it were narrowed on
  // the way.
  for (const auto& k : {Case{"not logged in", false, 3}, Case{"from the start", true, 0},
                        Case{"from a cursor", true, 1ull << 40}}) {
    SCOPED_TRACE(k.name);
    auto c = connection();
    if (k.logged_in) login(c, alice);
    auto out = handle(handler(), c, ClientPacket{cp::Subscribe{k.since}});
    ASSERT_TRUE(out.reply);
    EXPECT_EQ(out.request, "Subscribe");
    if (k.logged_in) {
      EXPECT_EQ(*out.reply, RelayPacket{rp::Ok{}});
      // The field is optional, and the case with cursor 0 depends on that: a granted 0 equals
      // k.since, while an absent value does not. Testing the number alone would confuse the start
      // of the queue with no subscription.
      EXPECT_EQ(out.subscribe_since, k.since);
    } else {
      expect_error(*out.reply, ErrorCode::Auth);
      EXPECT_FALSE(out.subscribe_since);
    }
  }
  // Nothing but a Subscribe grants one.
  auto c = connection();
  login(c, alice);
  EXPECT_FALSE(handle(handler(), c, ClientPacket{cp::Fetch{0, 10}}).subscribe_since);
}

TEST_F(HandlerTest, ASignedBundleIsAcceptedWithoutLoggingIn) {
  TestIdentity alice;
  auto c = connection();
  EXPECT_EQ(call(c, cp::PublishPrekeys{alice.bundle(2)}), RelayPacket{rp::Ok{}});
  // The arrow goes through the store's result to the optional inside it, so this asks whether a
  // bundle was there to take.
  EXPECT_TRUE(take_bundle(store, alice.address())->has_value());
}

TEST_F(HandlerTest, PublishNeedsTheOwnersConnectionAndAValidSignature) {
  TestIdentity alice, mallory;
  auto c = connection();
  // A login as someone else is refused even for a first publish. Nothing is stored for Alice yet,
  // and the preceding test shows that such a bundle is accepted from a connection with no login at
  // all.
  login(c, mallory);
  // A copy of Alice's genuine bundle, replayed by someone else.
  expect_error(call(c, cp::PublishPrekeys{alice.bundle(1)}), ErrorCode::Auth);

  auto mine = connection();
  login(mine, alice);
  // The connection belongs to the bundle's owner, so the damage is the one cause left for a
  // refusal. The key and the signature are each altered, since a check has to notice a change on
  // either side.
  const std::vector<std::pair<const char*, std::function<void(proto::PrekeyBundle&)>>> damage = {
      {"signed prekey", [](auto& b) { b.signed_prekey[5] ^= 0x10; }},
      {"signature", [](auto& b) { b.signed_prekey_sig[40] ^= 0x01; }},
      {"signature S made non-canonical", [](auto& b) { b.signed_prekey_sig[63] |= 0xf0; }},
  };
  for (const auto& [name, spoil] : damage) {
    auto b = alice.bundle(1);
    spoil(b);
    expect_error(call(mine, cp::PublishPrekeys{b}), ErrorCode::Auth);
    // A refused bundle must leave no trace in the store.
    EXPECT_FALSE(take_bundle(store, alice.address())->has_value()) << name;
  }

  // The limit counts one-time prekeys and is inclusive: with 3 allowed, 4 are refused and 3
  // accepted. It is set after the handler exists and must still apply.
  config.max_prekeys_per_publish = 3;
  expect_error(call(mine, cp::PublishPrekeys{alice.bundle(4)}), ErrorCode::TooLarge);
  EXPECT_EQ(call(mine, cp::PublishPrekeys{alice.bundle(3)}), RelayPacket{rp::Ok{}});
}

// A copy of a genuine bundle carries a valid signature, so after the first
// publish only the owner's logged-in connection may replace it.
TEST_F(HandlerTest, RepublishingNeedsALoginAsTheOwner) {
  TestIdentity alice, mallory;
  auto anonymous = connection();
  auto as_alice = connection();
  login(as_alice, alice);
  auto as_mallory = connection();
  login(as_mallory, mallory);

  const auto first = alice.bundle(1);
  auto copied = first;  // the published signed prekey and signature, a stranger's keys
  copied.one_time_prekeys = mallory.bundle(3).one_time_prekeys;
  struct Step {
    const char* name;
    // A reference, so that the steps act on the connections logged in above and not on copies of
    // them.
    ConnectionState& conn;
    proto::PrekeyBundle bundle;
    std::optional<std::string_view> refused;  // the reason, or accepted
  };
  // The order matters: the first step stores the bundle that makes the later ones republishing.
  // The same anonymous connection succeeds in step one and fails in steps two and four, the last
  // of these with the owner's genuine bundle.
  const Step steps[] = {
      {"a first publish needs no login", anonymous, first, std::nullopt},
      {"a copy from a stranger", anonymous, copied, reason::kRepublishNeedsLogin},
      {"a copy from someone else's login", as_mallory, copied, reason::kNotBundleOwner},
      {"the owner's own bundle, without logging in", anonymous, alice.bundle(1),
       reason::kRepublishNeedsLogin},
      {"the owner, logged in", as_alice, alice.bundle(1), std::nullopt},
  };
  for (const Step& step : steps) {
    auto r = call(step.conn, cp::PublishPrekeys{step.bundle});
    if (!step.refused) {
      EXPECT_EQ(r, RelayPacket{rp::Ok{}}) << step.name << ": " << proto::debug(r);
      continue;
    }
    expect_error(r, ErrorCode::Auth);
    // Both refusals carry the Auth code, so the reason text is what tells a missing login from a
    // login as the wrong owner.
    EXPECT_EQ(std::get<rp::Error>(r).reason, *step.refused) << step.name;
  }
  // None of the stranger's keys reached the pool: the owner's last bundle
  // (another device) left only its own.
  auto got = std::get<rp::PrekeysResponse>(call(anonymous, cp::FetchPrekeys{alice.address(), {}}));
  // Stops the test before the optional is dereferenced below.
  ASSERT_TRUE(got.one_time_prekey);
  EXPECT_EQ(got.bundle.signed_prekey, steps[4].bundle.signed_prekey);
  // The last accepted bundle brought one key, and that key has to come out. A key left from the
  // first publish, or one of the stranger's three, would show up here as a mismatch.
  EXPECT_EQ(got.one_time_prekey->key, steps[4].bundle.one_time_prekeys[0].key);
}

TEST_F(HandlerTest, FetchPrekeysHandsOutEachOneTimeKeyOnce) {
  TestIdentity alice;
  auto anyone = connection();
  auto none = call(anyone, cp::FetchPrekeys{alice.address(), {}});
  expect_error(none, ErrorCode::NoPrekeys);
  EXPECT_EQ(std::get<rp::Error>(none).reason, "recipient has no published prekeys");

  auto mine = connection();
  login(mine, alice);
  auto published = alice.bundle(2);
  ASSERT_EQ(call(mine, cp::PublishPrekeys{published}), RelayPacket{rp::Ok{}});

  std::vector<proto::Key32> handed;
  // Three requests meet a pool of two keys. The third still gets the bundle, just without a
  // one-time key, so running dry is not an error.
  for (int i = 0; i < 3; ++i) {
    auto r = std::get<rp::PrekeysResponse>(call(anyone, cp::FetchPrekeys{alice.address(), {}}));
    // The stored keys must not travel inside the bundle, or one request would give away the whole
    // pool.
    EXPECT_TRUE(r.bundle.one_time_prekeys.empty());
    EXPECT_EQ(r.bundle.signed_prekey, published.signed_prekey);
    EXPECT_EQ(r.bundle.signed_prekey_sig, published.signed_prekey_sig);
    if (r.one_time_prekey) handed.push_back(r.one_time_prekey->key);
  }
  EXPECT_EQ(handed.size(), 2u);
  EXPECT_NE(handed[0], handed[1]);
}

// The prekeys extension's fields: `one_time: 0` takes nothing, and the
// fallback prekey stands in for an empty pool without being used up.
TEST_F(HandlerTest, FetchPrekeysWithoutAOneTimeKeyAndTheFallback) {
  TestIdentity alice;
  auto c = connection();
  auto published = alice.bundle(2);
  // The key comes from a separate bundle, so it can be told from the two in the pool.
  published.fallback_prekey = proto::OneTimePrekey{5, alice.bundle(1).one_time_prekeys[0].key};
  ASSERT_EQ(call(c, cp::PublishPrekeys{published}), RelayPacket{rp::Ok{}});

  struct Step {
    const char* name;
    proto::Extension<std::uint8_t> one_time;
    std::optional<proto::OneTimePrekey> expected;
  };
  const auto& keys = published.one_time_prekeys;
  // The steps share one pool and must run in this order. The second and fourth take keys[0] and
  // keys[1], which leaves the pool empty; the fifth and sixth then both get the fallback. The
  // three steps with one_time 0 take nothing, whether the pool is full, half used or empty.
  const Step steps[] = {
      {"one_time 0 takes nothing", 0, std::nullopt},
      {"absent takes the oldest key", {}, keys[0]},
      {"one_time 0 again", 0, std::nullopt},
      {"any other value is as absent", 1, keys[1]},
      {"an empty pool hands out the fallback", {}, published.fallback_prekey.value},
      {"and again: it is not used up", 7, published.fallback_prekey.value},
      {"one_time 0 does not hand out the fallback either", 0, std::nullopt},
  };
  for (const Step& step : steps) {
    const ClientPacket ask = cp::FetchPrekeys{alice.address(), step.one_time};
    // Handing out a key changes the store, so just the request that takes none may be served as a
    // plain read. An absent value does not equal 0 and counts as taking.
    EXPECT_EQ(Handler::blocks(ask), step.one_time == proto::Extension<std::uint8_t>(0))
        << step.name << ": only a read of the store blocks";
    auto r = std::get<rp::PrekeysResponse>(call(c, ask));
    EXPECT_EQ(r.one_time_prekey, step.expected) << step.name;
    EXPECT_EQ(r.bundle.signed_prekey, published.signed_prekey) << step.name;
    EXPECT_TRUE(r.bundle.one_time_prekeys.empty()) << step.name;
    EXPECT_FALSE(r.bundle.fallback_prekey) << step.name << ": the bundle never carries it";
  }
  TestIdentity nobody;
  // Asking for no key does not excuse a missing bundle.
  expect_error(call(c, cp::FetchPrekeys{nobody.address(), 0}), ErrorCode::NoPrekeys);
}

TEST_F(HandlerTest, SendRefusesBadEnvelopes) {
  const auto good = solved(0);
  config.max_olm_message = 4;
  struct Case {
    const char* name;
    std::function<void(proto::Envelope&)> change;
    ErrorCode code;
  };
  // The oversized message also differs from the one its proof was made for, yet TooLarge is
  // expected, so the size has to be judged before the proof. The version is outside the proof, so
  // those two cases keep a valid one and must fail on the version itself.
  const std::vector<Case> cases = {
      {"version 2", [](auto& e) { e.v = 2; }, ErrorCode::Version},
      {"version 0", [](auto& e) { e.v = 0; }, ErrorCode::Version},
      {"olm message over the limit", [](auto& e) { e.olm_message.resize(5); }, ErrorCode::TooLarge},
      {"stated difficulty below the minimum", [](auto& e) { e.pow.difficulty = 17; },
       ErrorCode::Pow},
      {"no proof", [](auto& e) { e.pow = {}; }, ErrorCode::Pow},
      {"nonce of 7 bytes", [](auto& e) { e.pow.nonce.pop_back(); }, ErrorCode::Pow},
      {"covered field changed", [](auto& e) { e.sent_at += 1; }, ErrorCode::Pow},
      {"recipient changed", [](auto& e) { e.recipient.bytes[0] ^= 1; }, ErrorCode::Pow},
      {"difficulty overstated", [](auto& e) { e.pow.difficulty = 60; }, ErrorCode::Pow},
  };
  // Not logged in, and the refusals are still about the envelope: sending does not ask for a
  // login.
  auto c = connection();
  for (const auto& k : cases) {
    auto e = good;
    k.change(e);
    expect_error(call(c, cp::Send{e}), k.code);
    // Looks in the queue of the changed recipient, where the envelope would have landed if it had
    // been accepted.
    EXPECT_EQ(store.queued(e.recipient), 0u) << k.name;
  }
}

TEST_F(HandlerTest, SendAcksTheCanonicalIdOnceAndRefusesAFullQueue) {
  config.queue_cap = 2;
  auto c = connection();
  const auto& e = solved(0);
  auto bytes = *proto::to_cbor(e);
  // The id is the SHA-256 of the envelope's CBOR encoding, worked out here independently of the
  // handler.
  std::array<std::uint8_t, 32> expected{};
  SHA256(bytes.data(), bytes.size(), expected.data());

  // Sending the same envelope twice gives the same id both times and one queue entry, so a client
  // that lost the first reply can repeat the request.
  for (int i = 0; i < 2; ++i) {
    auto ack = std::get<rp::Ack>(call(c, cp::Send{e}));
    EXPECT_EQ(ack.envelope_id, std::vector<std::uint8_t>(expected.begin(), expected.end()));
  }
  EXPECT_EQ(store.queued(e.recipient), 1u);

  // This second envelope fills the queue of two, so the third is refused with Rate.
  ASSERT_TRUE(std::holds_alternative<rp::Ack>(call(c, cp::Send{solved(1)})));
  expect_error(call(c, cp::Send{solved(2)}), ErrorCode::Rate);
  // Already queued: still acknowledged, even with the queue full.
  EXPECT_TRUE(std::holds_alternative<rp::Ack>(call(c, cp::Send{solved(1)})));
}

TEST_F(HandlerTest, ARaisedMinimumRefusesProofsStatedBelowIt) {
  // The preceding test has the same envelope accepted with this setting left alone, so the raised
  // minimum is what refuses it.
  config.min_difficulty = 19;
  auto c = connection();
  auto e = solved(0);
  expect_error(call(c, cp::Send{e}), ErrorCode::Pow);
}

TEST_F(HandlerTest, FetchPagesByCursor) {
  TestIdentity alice, bob;
  for (int i = 0; i < 600; ++i) {
    // Put straight into the store, which spares 1200 proofs. Bob's envelopes are queued between
    // Alice's, so a page that ignored the recipient would mix the two.
    auto e = unsolved_envelope(alice.address(), "a" + std::to_string(i));
    ASSERT_EQ(*enqueue(store, id_of(e), e, 10000), EnqueueStatus::Queued);
    auto f = unsolved_envelope(bob.address(), "b" + std::to_string(i));
    ASSERT_EQ(*enqueue(store, id_of(f), f, 10000), EnqueueStatus::Queued);
  }
  auto c = connection();
  login(c, alice);

  std::vector<std::string> seen;
  std::uint64_t since = 0;
  std::vector<std::size_t> pages;
  for (;;) {
    // Asks for far more than a page holds; the handler cuts the list at 500, so 600 envelopes come
    // as 500, 100 and an empty page.
    auto m = std::get<rp::Messages>(call(c, cp::Fetch{since, 65535}));
    pages.push_back(m.list.size());
    for (const auto& e : m.list) {
      EXPECT_EQ(e.recipient, alice.address());
      seen.emplace_back(e.olm_message.begin(), e.olm_message.end());
    }
    // An empty page hands back the cursor it was given, so a client can keep asking from the same
    // place.
    if (m.list.empty()) {
      EXPECT_EQ(m.next_cursor, since);
      break;
    }
    // The cursor has to grow with each filled page, or this loop would read the same page forever.
    EXPECT_GT(m.next_cursor, since);
    since = m.next_cursor;
  }
  EXPECT_EQ(pages, (std::vector<std::size_t>{500, 100, 0}));
  ASSERT_EQ(seen.size(), 600u);
  for (int i = 0; i < 600; ++i)
    EXPECT_EQ(seen[static_cast<std::size_t>(i)], "a" + std::to_string(i));

  // Starting again from 0 finds the envelopes still there: fetching does not delete them.
  auto small = std::get<rp::Messages>(call(c, cp::Fetch{0, 3}));
  EXPECT_EQ(small.list.size(), 3u);
  auto zero = std::get<rp::Messages>(call(c, cp::Fetch{7, 0}));
  EXPECT_TRUE(zero.list.empty());
  EXPECT_EQ(zero.next_cursor, 7u);
}

// A page is cut at the byte budget too, always after at least one envelope,
// and next_cursor is the last one sent, so paging goes on from there.
TEST_F(HandlerTest, FetchRepliesStayWithinTheirByteBudget) {
  TestIdentity alice;
  std::vector<proto::Envelope> queued;
  for (int i = 0; i < 5; ++i) {
    queued.push_back(unsolved_envelope(alice.address(), std::string(1000, 'a' + i)));
    ASSERT_EQ(*enqueue(store, id_of(queued.back()), queued.back(), 100), EnqueueStatus::Queued);
  }
  // The budgets are multiples of one encoded envelope. At two and a half sizes a third envelope
  // does not fit, so five go out as 2, 2 and 1; at half a size even the first is too big and still
  // goes out alone.
  const std::size_t size = proto::to_cbor(queued[0]).value().size();
  auto c = connection();
  login(c, alice);

  struct Case {
    std::size_t budget;
    std::vector<std::size_t> pages;
  };
  const Case cases[] = {
      {5 * size, {5, 0}},
      {2 * size + size / 2, {2, 2, 1, 0}},
      {size / 2, {1, 1, 1, 1, 1, 0}},  // always one, so a reader moves on
  };
  for (const Case& k : cases) {
    config.fetch_reply_bytes = k.budget;
    std::vector<std::size_t> pages;
    std::vector<proto::Envelope> seen;
    std::uint64_t since = 0;
    // The longest case needs 6 pages, so 10 rounds are enough, and a cursor that stuck would end
    // in a failed comparison and not in an endless loop.
    for (int guard = 0; guard < 10; ++guard) {
      auto m = std::get<rp::Messages>(call(c, cp::Fetch{since, 500}));
      pages.push_back(m.list.size());
      if (m.list.empty()) break;
      seen.insert(seen.end(), m.list.begin(), m.list.end());
      since = m.next_cursor;
    }
    EXPECT_EQ(pages, k.pages) << "budget " << k.budget;
    EXPECT_EQ(seen, queued) << "budget " << k.budget;
  }
}

TEST_F(HandlerTest, AcknowledgementDeletesOnlyTheAuthenticatedAddresssEnvelopes) {
  TestIdentity alice, bob;
  auto e = unsolved_envelope(alice.address(), "for alice");
  ASSERT_TRUE(enqueue(store, id_of(e), e, 10));

  auto b = connection();
  login(b, bob);
  // Bob gets Ok although nothing was deleted: an id outside one's own queue is passed over without
  // an error.
  EXPECT_EQ(call(b, cp::AckReceived{{id_of(e)}}), RelayPacket{rp::Ok{}});
  EXPECT_EQ(store.queued(alice.address()), 1u);

  auto a = connection();
  login(a, alice);
  // An id that matches nothing must not stop the other one in the list from being deleted, and an
  // empty list is accepted too.
  EXPECT_EQ(call(a, cp::AckReceived{{proto::Key32{}, id_of(e)}}), RelayPacket{rp::Ok{}});
  EXPECT_EQ(store.queued(alice.address()), 0u);
  EXPECT_EQ(call(a, cp::AckReceived{{}}), RelayPacket{rp::Ok{}});
}

TEST_F(HandlerTest, RateLimitsPerConnectionAndPerSource) {
  // The second number is the burst and the first the refill per second. The first connection gets
  // 3 of its 10 tries and leaves 2 of the source's 5, so the second gets 2 although its own
  // allowance is 3. The refused tries must not drain the source's bucket.
  config.per_connection = {1, 3};
  config.per_source = {1, 5};
  TestIdentity alice;
  const ClientPacket ask = cp::FetchPrekeys{alice.address(), {}};
  auto count_served = [&](ConnectionState& c, int tries) {
    int served = 0;
    for (int i = 0; i < tries; ++i) {
      auto r = call(c, ask);
      const auto* e = std::get_if<rp::Error>(&r);
      // Alice has published nothing, so a request that gets through is answered with NoPrekeys.
      // Any reply other than a Rate error therefore counts as served.
      if (e == nullptr || e->code != ErrorCode::Rate) ++served;
    }
    return served;
  };
  auto one = connection("198.51.100.7");
  EXPECT_EQ(count_served(one, 10), 3);
  // Another connection from the same source shares what is left of its bucket.
  auto two = connection("198.51.100.7");
  EXPECT_EQ(count_served(two, 10), 2);
  auto elsewhere = connection("203.0.113.9");
  EXPECT_EQ(count_served(elsewhere, 10), 3);

  // Two seconds put 2 back into both the connection's and the source's bucket, so 2 more requests
  // are served.
  clock += std::chrono::seconds(2);
  EXPECT_EQ(count_served(one, 10), 2);
}

TEST_F(HandlerTest, AStoreFailureGivesNoReply) {
  TestIdentity alice;
  store.fail = true;
  auto c = connection();
  // Both packets have to get as far as the store: one takes a key, the other carries a valid
  // proof. The failure is then reported in store_error, with no reply that a client could take for
  // an answer.
  const std::vector<ClientPacket> packets = {cp::FetchPrekeys{alice.address(), {}},
                                             cp::Send{solved(0)}};
  for (const auto& p : packets) {
    auto out = handle(handler(), c, p);
    EXPECT_FALSE(out.reply);
    EXPECT_FALSE(out.store_error.empty());
  }
}

}  // namespace
}  // namespace qelvo::relay
