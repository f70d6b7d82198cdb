// The ratchet view read from a stored session, and what a failed open does to
// the stored state: the receiving path relies on both to skip work.
#include <gtest/gtest.h>

#include <olm/olm.h>

#include <optional>

#include "base/crypto.h"
#include "core/device.h"
#include "core/olm_message.h"
#include "core/session.h"
#include "tests/core/peers.h"

namespace qelvo::core {
namespace {

using proto::WireMsgKind;
using testing::bytes_of;
using testing::Peer;
using testing::pickle_of;

RatchetView view_of(const Session& session) {
  auto view = Session::ratchet_view(pickle_of(session));
  EXPECT_TRUE(view);
  return view.value_or(RatchetView{});
}

proto::Key32 ratchet_key_of(const OutgoingMessage& m) {
  auto parsed = wire_to_olm(m.kind, m.bytes);
  EXPECT_TRUE(parsed) << parsed.error().message();
  return parsed ? parsed->ratchet_key : proto::Key32{};
}

// A plaintext that is not a ChatPayload, sealed as the next message of a
// copy of `session` through libolm directly.
OutgoingMessage seal_raw(const Session& session, std::string_view plaintext) {
  auto pickle = olm::decode_pickle(pickle_of(session));
  EXPECT_TRUE(pickle);
  olm::SessionHandle raw;
  EXPECT_FALSE(olm::failed(olm_unpickle_session(raw.get(), olm::kPickleKey, olm::kPickleKeyLength,
                                                pickle->data(), pickle->size())));
  auto random = base::random_secret(olm_encrypt_random_length(raw.get()));
  std::string text(olm_encrypt_message_length(raw.get(), plaintext.size()), '\0');
  const auto n = olm_encrypt(raw.get(), plaintext.data(), plaintext.size(), random.data(),
                             random.size(), text.data(), text.size());
  EXPECT_FALSE(olm::failed(n));
  text.resize(n);
  return {WireMsgKind::Normal, base::base64_decode(text).value_or(std::vector<std::uint8_t>{})};
}

// Alice opened a session to Bob, Bob accepted it and answered, Alice read the answer.
struct Talk {
  Peer alice;
  Peer bob;
  std::optional<Session> a;
  std::optional<Session> b;
  proto::Key32 alice_first_key{};
  proto::Key32 bob_reply_key{};

  Talk() {
    auto out = alice.device.establish_outbound(bob.bundle(), alice.address(), bytes_of("hi"));
    EXPECT_TRUE(out);
    alice_first_key = ratchet_key_of(out->second);
    a.emplace(std::move(out->first));
    auto in = bob.device.establish_inbound(out->second.kind, out->second.bytes);
    EXPECT_TRUE(in);
    b.emplace(std::move(in->first));
  }

  void bob_answers() {
    auto reply = b->seal(bob.address(), bytes_of("hello"));
    ASSERT_TRUE(reply);
    bob_reply_key = ratchet_key_of(*reply);
    ASSERT_TRUE(a->open(reply->kind, reply->bytes));
  }
};

TEST(RatchetView, FollowsTheChainsThroughATurn) {
  Talk t;
  // Before any answer: Alice only sends, Bob only receives on her first key.
  EXPECT_TRUE(view_of(*t.a).has_sending_chain);
  EXPECT_TRUE(view_of(*t.a).receiving_keys.empty());
  EXPECT_FALSE(view_of(*t.b).has_sending_chain);
  EXPECT_EQ(view_of(*t.b).receiving_keys, std::vector<proto::Key32>{t.alice_first_key});

  // Bob's answer gives him a sending chain; reading it turns Alice's ratchet,
  // which drops her sending chain until she writes again.
  t.bob_answers();
  EXPECT_TRUE(view_of(*t.b).has_sending_chain);
  EXPECT_FALSE(view_of(*t.a).has_sending_chain);
  EXPECT_TRUE(view_of(*t.a).receives_on(t.bob_reply_key));
  EXPECT_FALSE(view_of(*t.a).receives_on(t.alice_first_key));

  // Alice writes on a new key; Bob learns it by opening the message.
  auto next = t.a->seal(t.alice.address(), bytes_of("again"));
  ASSERT_TRUE(next);
  const auto turned = ratchet_key_of(*next);
  EXPECT_NE(turned, t.alice_first_key);
  EXPECT_FALSE(view_of(*t.b).receives_on(turned));
  ASSERT_TRUE(t.b->open(next->kind, next->bytes));
  EXPECT_TRUE(view_of(*t.b).receives_on(turned));
  EXPECT_TRUE(view_of(*t.b).receives_on(t.alice_first_key));
}

// libolm keeps a handful of receiving chains and opens nothing on a chain it
// has let go, so neither may the view list it.
TEST(RatchetView, DropsAChainThatLaterTurnsPushedOut) {
  Talk t;
  t.bob_answers();
  auto early = t.a->seal(t.alice.address(), bytes_of("early"));
  auto seen = t.a->seal(t.alice.address(), bytes_of("seen"));
  ASSERT_TRUE(early && seen);
  ASSERT_TRUE(t.b->open(seen->kind, seen->bytes));
  EXPECT_TRUE(view_of(*t.b).receives_on(ratchet_key_of(*early)));

  proto::Key32 latest{};
  for (int turn = 0; turn < 8; ++turn) {
    auto back = t.b->seal(t.bob.address(), bytes_of("b"));
    ASSERT_TRUE(back && t.a->open(back->kind, back->bytes));
    auto forth = t.a->seal(t.alice.address(), bytes_of("a"));
    ASSERT_TRUE(forth && t.b->open(forth->kind, forth->bytes));
    latest = ratchet_key_of(*forth);
  }
  const RatchetView view = view_of(*t.b);
  EXPECT_TRUE(view.receives_on(latest));
  EXPECT_FALSE(view.receives_on(ratchet_key_of(*early)));
  EXPECT_FALSE(t.b->open(early->kind, early->bytes));
}

TEST(RatchetView, RefusesWhatIsNotASessionState) {
  Peer p;
  auto device = p.device.to_pickle_bytes();
  ASSERT_TRUE(device);
  const std::vector<std::uint8_t> cases[] = {
      {},
      bytes_of("not a pickle"),
      {device->bytes().begin(), device->bytes().end()},
  };
  for (const auto& bytes : cases) EXPECT_FALSE(Session::ratchet_view(bytes));

  // A stored session with one byte of its libolm text changed fails the MAC.
  Talk t;
  auto stored = pickle_of(*t.b);
  auto text = olm::decode_pickle(stored);
  ASSERT_TRUE(text);
  auto& c = text->data()[text->size() / 2];
  c = c == 'A' ? 'B' : 'A';
  auto damaged = olm::encode_pickle(std::move(*text));
  ASSERT_TRUE(damaged);
  EXPECT_FALSE(Session::ratchet_view(damaged->bytes()));
}

// A message that does not decrypt leaves the stored state byte for byte as
// it was; one that decrypts but holds no payload has advanced the ratchet.
TEST(SessionOpen, FailureLeavesTheStateUnlessTheMessageDecrypted) {
  struct Case {
    const char* name;
    bool decrypts;
  };
  for (const Case c : {Case{"flipped byte", false}, Case{"another session's message", false},
                       Case{"truncated", false}, Case{"not a payload", true}}) {
    SCOPED_TRACE(c.name);
    Talk t;
    Talk other;
    t.bob_answers();
    OutgoingMessage m;
    const std::string_view name = c.name;
    if (name == "not a payload") {
      m = seal_raw(*t.a, "\xff\xff");
    } else if (name == "another session's message") {
      other.bob_answers();
      auto s = other.a->seal(other.alice.address(), bytes_of("elsewhere"));
      ASSERT_TRUE(s);
      m = std::move(*s);
    } else {
      auto s = t.a->seal(t.alice.address(), bytes_of("text"));
      ASSERT_TRUE(s);
      m = std::move(*s);
      if (name == "flipped byte") m.bytes[m.bytes.size() - 3] ^= 0x20;
      if (name == "truncated") m.bytes.resize(m.bytes.size() - 1);
    }
    const auto before = pickle_of(*t.b);
    auto opened = t.b->open(m.kind, m.bytes);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind == SessionError::Kind::PayloadCodec, c.decrypts)
        << opened.error().message();
    EXPECT_EQ(pickle_of(*t.b) == before, !c.decrypts);
  }
}

}  // namespace
}  // namespace qelvo::core
