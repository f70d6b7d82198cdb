/*
 * Runs pairs of devices through whole conversations and checks what each end accepts, refuses and
 * remembers. A bundle published by one device goes into establish_outbound on the other, which
 * yields a session and a first pre-key message. That message goes into establish_inbound, and from
 * then on both ends use seal and open. The refusal tests look at the error kind and also at what
 * is left behind: the one-time key must still work and the pickled session must be equal, unless
 * the message really decrypted. Most tests therefore end by using the genuine message after the
 * bad ones.
 */
#include "core/session.h"

#include <gtest/gtest.h>

#include <olm/olm.h>

#include <optional>

#include "base/crypto.h"
#include "core/device.h"
#include "core/olm_message.h"
#include "tests/core/peers.h"

namespace qelvo::core {
namespace {

using proto::WireMsgKind;
using testing::bytes_of;
using testing::Peer;
using testing::pickle_of;
using testing::random_bytes;
using testing::reload;
using Kind = SessionError::Kind;

// Encrypts arbitrary plaintext (not a ChatPayload) as the next message of a
// copy of `session`, going around Session::seal through libolm itself.
OutgoingMessage raw_seal(const Session& session, std::string_view plaintext) {
  // Going through the pickle gives libolm its own copy, so `session` does not advance. The sealed
  // message takes the place of the one the session would send next.
  auto pickle = olm::decode_pickle(pickle_of(session));
  EXPECT_TRUE(pickle);
  olm::SessionHandle raw;
  EXPECT_FALSE(olm::failed(olm_unpickle_session(raw.get(), olm::kPickleKey, olm::kPickleKeyLength,
                                                pickle->data(), pickle->size())));
  OutgoingMessage out;
  // A session that has not yet received anything produces pre-key messages, and the receiver needs
  // to know which layout to parse, so the kind is taken from libolm instead of being assumed.
  out.kind = olm_encrypt_message_type(raw.get()) == OLM_MESSAGE_TYPE_PRE_KEY ? WireMsgKind::PreKey
                                                                             : WireMsgKind::Normal;
  // Both lengths have to be asked for before encrypting, since they depend on the ratchet's
  // present state. Random bytes are needed when a new ratchet key must be made, and none when a
  // sending chain already exists.
  auto random = base::random_secret(olm_encrypt_random_length(raw.get()));
  std::string text(olm_encrypt_message_length(raw.get(), plaintext.size()), '\0');
  const auto n = olm_encrypt(raw.get(), plaintext.data(), plaintext.size(), random.data(),
                             random.size(), text.data(), text.size());
  EXPECT_FALSE(olm::failed(n));
  // olm_encrypt returns the number of characters written. The text is base64, while an
  // OutgoingMessage carries the raw bytes, hence the decoding that follows.
  text.resize(n);
  auto bytes = base::base64_decode(text);
  EXPECT_TRUE(bytes);
  out.bytes = bytes.value_or(std::vector<std::uint8_t>{});
  return out;
}

// Alice has opened a session from Bob's bundle and Bob has accepted her first message.
struct Conversation {
  Peer alice;
  Peer bob;
  // Optional because a Session comes out of establishing one, which happens in the constructor's
  // body; both are filled once it has run.
  std::optional<Session> a;
  std::optional<Session> b;

  // Uses EXPECT because gtest's ASSERT macros return from the function, which a constructor does
  // not allow. Afterwards Bob has received a message and Alice has not, so Bob seals normal
  // messages while Alice would still seal pre-key ones.
  Conversation() {
    auto out = alice.device.establish_outbound(bob.bundle(), alice.address(), bytes_of("first"));
    EXPECT_TRUE(out) << out.error().message();
    auto in = bob.device.establish_inbound(out->second.kind, out->second.bytes);
    EXPECT_TRUE(in) << in.error().message();
    a.emplace(std::move(out->first));
    b.emplace(std::move(in->first));
  }
};

TEST(Session, TwoDevicesTalkBothWaysAcrossReloads) {
  Peer alice;
  Peer bob;
  const auto bundle = bob.bundle(3);
  // The bundle is already out, so the private halves of its keys have to survive storing for
  // Alice's first message to be accepted below.
  bob.reload();

  auto out = alice.device.establish_outbound(bundle, alice.address(), bytes_of("hello bob"));
  ASSERT_TRUE(out) << out.error().message();
  Session a = std::move(out->first);
  EXPECT_EQ(out->second.kind, WireMsgKind::PreKey);
  // A libolm session id is a 32-byte hash in unpadded base64: 256 bits at 6 bits a character take
  // 43 characters.
  EXPECT_EQ(a.session_id().size(), 43u);

  // Before any reply every message still carries the session keys.
  a = reload(a);
  auto second = a.seal(alice.address(), bytes_of("are you there?"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, WireMsgKind::PreKey);

  auto in = bob.device.establish_inbound(out->second.kind, out->second.bytes);
  ASSERT_TRUE(in) << in.error().message();
  Session b = std::move(in->first);
  EXPECT_EQ(in->second.sender, alice.address());
  EXPECT_EQ(in->second.body, bytes_of("hello bob"));
  // Each side computes the id from the keys that set up the session, so equal ids show that both
  // ended up in the same one.
  EXPECT_EQ(b.session_id(), a.session_id());
  bob.reload();

  b = reload(b);
  // Although this is a pre-key message, it belongs to a session Bob already has, so it goes to
  // open. Passing it to establish_inbound would need the one-time key that the first message used
  // up.
  auto opened = b.open(second->kind, second->bytes);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->body, bytes_of("are you there?"));

  // Bob has heard from Alice, so he answers with normal messages.
  auto reply = b.seal(bob.address(), bytes_of("yes"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, WireMsgKind::Normal);
  a = reload(a);
  auto got = a.open(reply->kind, reply->bytes);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->sender, bob.address());
  EXPECT_EQ(got->body, bytes_of("yes"));

  // Several turns, reloading both ends between every step, including an
  // empty message and one of 64 KiB.
  const std::vector<std::uint8_t> texts[] = {
      bytes_of("one"), {}, random_bytes(65536), bytes_of("\xe4\xbd\xa0\xe5\xa5\xbd")};
  // Each text travels in both directions, so the direction changes with every message and the
  // ratchet turns on each one: four texts make eight messages.
  for (const auto& text : texts) {
    a = reload(a);
    auto m = a.seal(alice.address(), text);
    ASSERT_TRUE(m);
    // Alice has opened Bob's reply by now, and that must still be known after the reload for her
    // messages to be normal ones.
    EXPECT_EQ(m->kind, WireMsgKind::Normal);
    b = reload(b);
    auto p = b.open(m->kind, m->bytes);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->body, text);

    auto r = b.seal(bob.address(), text);
    ASSERT_TRUE(r);
    a = reload(a);
    auto q = a.open(r->kind, r->bytes);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(q->body, text);
  }
  EXPECT_EQ(reload(a).session_id(), b.session_id());
}

TEST(Session, OutOfOrderMessagesStillOpen) {
  Conversation c;
  std::vector<OutgoingMessage> sent;
  for (int i = 0; i < 4; ++i) {
    auto m = c.b->seal(c.bob.address(), bytes_of(std::to_string(i)));
    ASSERT_TRUE(m);
    sent.push_back(std::move(*m));
  }
  // Opening 3 first makes the receiver step over 0, 1 and 2 and keep their message keys. The later
  // opens use those kept keys, and out of order among themselves.
  for (int i : {3, 0, 2, 1}) {
    auto p = c.a->open(sent[i].kind, sent[i].bytes);
    ASSERT_TRUE(p) << i << ": " << p.error().message();
    EXPECT_EQ(p->body, bytes_of(std::to_string(i)));
  }
  // A message already opened does not open twice.
  auto again = c.a->open(sent[1].kind, sent[1].bytes);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Kind::Decryption);
}

TEST(Session, OutboundRefusesBadBundlesInOrder) {
  Peer alice;
  Peer bob;
  const auto good = bob.bundle(2);

  auto no_keys = good;
  no_keys.one_time_prekeys.clear();
  // Has both defects at once. Expecting SignatureInvalid for it pins the order: the signature is
  // checked before the lack of one-time keys is reported.
  auto forged_no_keys = no_keys;
  forged_no_keys.signed_prekey_sig[5] ^= 1;
  auto other_identity = good;  // signed by Bob, labelled as Mallory's
  other_identity.identity_key = Peer{}.identity.public_key();
  auto small_order_prekey = good;  // correctly signed, but a point of order 1
  small_order_prekey.signed_prekey = proto::Key32{1};
  // Signed again with Bob's real key so that the signature check passes and the refusal has to
  // come from the key agreement itself.
  small_order_prekey.signed_prekey_sig = bob.identity.sign(small_order_prekey.signed_prekey);
  auto small_order_one_time = good;
  // The signature covers the signed prekey alone, so replacing a one-time key leaves it valid, and
  // this case too is refused at session creation.
  small_order_one_time.one_time_prekeys.front().key = proto::Key32{};

  struct Case {
    const char* name;
    const proto::PrekeyBundle* bundle;
    Kind expected;
  };
  const Case cases[] = {
      {"no one-time keys", &no_keys, Kind::NoOneTimePrekey},
      {"forged signature, no one-time keys", &forged_no_keys, Kind::SignatureInvalid},
      {"identity_key of someone else", &other_identity, Kind::SignatureInvalid},
      {"small-order signed prekey", &small_order_prekey, Kind::SessionCreation},
      {"small-order one-time key", &small_order_one_time, Kind::SessionCreation},
  };
  for (const auto& c : cases) {
    auto out = alice.device.establish_outbound(*c.bundle, alice.address(), bytes_of("x"));
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().kind, c.expected) << c.name << ": " << out.error().message();
  }
  // The refusals above must leave Alice's device able to open a session from the untouched bundle.
  EXPECT_TRUE(alice.device.establish_outbound(good, alice.address(), bytes_of("x")));
}

TEST(Session, InboundRefusals) {
  Peer alice;
  Peer bob;
  Peer carol;
  auto out = alice.device.establish_outbound(bob.bundle(2), alice.address(), bytes_of("hi"));
  ASSERT_TRUE(out);
  const auto& prekey = out->second.bytes;

  // A well-formed normal message, from a conversation of Alice's with Carol.
  auto to_carol = alice.device.establish_outbound(carol.bundle(1), alice.address(), bytes_of("c"));
  ASSERT_TRUE(to_carol);
  auto at_carol = carol.device.establish_inbound(to_carol->second.kind, to_carol->second.bytes);
  ASSERT_TRUE(at_carol);
  auto normal = at_carol->first.seal(carol.address(), bytes_of("n"));
  ASSERT_TRUE(normal);
  ASSERT_EQ(normal->kind, WireMsgKind::Normal);

  struct Case {
    const char* name;
    WireMsgKind kind;
    std::vector<std::uint8_t> bytes;
    Kind expected;
  };
  // The first two cases fix the order of the checks: bytes are parsed under the kind they claim
  // before that kind is refused. Pre-key bytes labelled normal are therefore malformed, while a
  // proper normal message gets as far as UnexpectedMessageType. Carol's message parses as well,
  // but it names a one-time key that Bob does not hold.
  const Case cases[] = {
      {"normal message", WireMsgKind::Normal, normal->bytes, Kind::UnexpectedMessageType},
      {"pre-key bytes sent as normal", WireMsgKind::Normal, prekey, Kind::MalformedMessage},
      {"empty", WireMsgKind::PreKey, {}, Kind::MalformedMessage},
      {"random", WireMsgKind::PreKey, random_bytes(120), Kind::MalformedMessage},
      {"truncated",
       WireMsgKind::PreKey,
       {prekey.begin(), prekey.end() - 1},
       Kind::MalformedMessage},
      {"a pre-key message for Carol", WireMsgKind::PreKey, to_carol->second.bytes,
       Kind::SessionCreation},
  };
  for (const auto& c : cases) {
    auto in = bob.device.establish_inbound(c.kind, c.bytes);
    ASSERT_FALSE(in) << c.name;
    EXPECT_EQ(in.error().kind, c.expected) << c.name << ": " << in.error().message();
  }

  // None of that used up the key: the genuine message opens once, and only once.
  auto in = bob.device.establish_inbound(out->second.kind, prekey);
  ASSERT_TRUE(in) << in.error().message();
  // Accepting the message removed its one-time key from Bob's device, so the same bytes can't
  // create a second session.
  auto replay = bob.device.establish_inbound(out->second.kind, prekey);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().kind, Kind::SessionCreation);
}

TEST(Session, DamagedPrekeyMessageDoesNotBurnTheOneTimeKey) {
  Peer alice;
  Peer bob;
  // The bundle has a single one-time key, so if any damaged copy used it up, the genuine message
  // at the end would fail.
  auto out = alice.device.establish_outbound(bob.bundle(1), alice.address(), bytes_of("hi"));
  ASSERT_TRUE(out);
  const auto& genuine = out->second.bytes;
  // Every byte after the version, flipped in turn: whatever it hits (a key, a
  // length, the ciphertext, the MAC), the message is refused.
  for (std::size_t i = 1; i < genuine.size(); ++i) {
    auto damaged = genuine;
    damaged[i] ^= 0x01;
    auto in = bob.device.establish_inbound(WireMsgKind::PreKey, damaged);
    ASSERT_FALSE(in) << "byte " << i;
    // Which kind comes back depends on where the flip lands: a broken tag or length stops the
    // parser, while a changed key or ciphertext is noticed when the session is created.
    EXPECT_TRUE(in.error().kind == Kind::SessionCreation ||
                in.error().kind == Kind::MalformedMessage)
        << "byte " << i << ": " << in.error().message();
  }
  EXPECT_TRUE(bob.device.establish_inbound(WireMsgKind::PreKey, genuine));
}

TEST(Session, FailedOpenLeavesTheSessionUnchanged) {
  Conversation c;
  auto m = c.b->seal(c.bob.address(), bytes_of("genuine"));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->kind, WireMsgKind::Normal);
  const auto& genuine = m->bytes;

  // A message of another session between the same kind of peers.
  Conversation other;
  auto foreign = other.b->seal(other.bob.address(), bytes_of("foreign"));
  ASSERT_TRUE(foreign);

  struct Case {
    std::string name;
    WireMsgKind kind;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"empty", WireMsgKind::Normal, {}},
      {"random", WireMsgKind::Normal, random_bytes(100)},
      {"oversized random", WireMsgKind::Normal, random_bytes(1 << 20)},
      {"normal bytes as pre-key", WireMsgKind::PreKey, genuine},
      {"foreign session", WireMsgKind::Normal, foreign->bytes},
  };
  auto oversized = genuine;
  oversized.resize(genuine.size() + (1 << 20), 0);
  cases.push_back({"trailing bytes", WireMsgKind::Normal, oversized});
  // Stops one short of the full length, since the complete message would open.
  for (std::size_t n = 0; n < genuine.size(); ++n) {
    cases.push_back({"prefix of " + std::to_string(n),
                     WireMsgKind::Normal,
                     {genuine.begin(), genuine.begin() + static_cast<std::ptrdiff_t>(n)}});
  }
  for (std::size_t i = 0; i < genuine.size(); ++i) {
    auto flipped = genuine;
    // The top bit marks a continued varint, so this flip also disturbs the framing: a length byte
    // 0x20 becomes 0xa0 and takes in the byte after it.
    flipped[i] ^= 0x80;
    cases.push_back({"flipped byte " + std::to_string(i), WireMsgKind::Normal, flipped});
  }

  // Comparing pickles covers the whole stored state, and works because pickling an unchanged
  // session gives the same bytes again. All cases run against this one session, so damage from an
  // early case could not hide behind a fresh one.
  const auto before = pickle_of(*c.a);
  for (const auto& k : cases) {
    auto opened = c.a->open(k.kind, k.bytes);
    ASSERT_FALSE(opened) << k.name;
    EXPECT_TRUE(opened.error().kind == Kind::MalformedMessage ||
                opened.error().kind == Kind::Decryption)
        << k.name << ": " << opened.error().message();
    ASSERT_EQ(pickle_of(*c.a), before) << k.name;
  }
  // The failures did not make the session start sending normal messages either.
  EXPECT_FALSE(c.a->has_received_message());

  // The same message that was cut and flipped above still opens, so no failed attempt consumed its
  // key.
  auto opened = c.a->open(m->kind, genuine);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->body, bytes_of("genuine"));
  EXPECT_TRUE(c.a->has_received_message());
  EXPECT_NE(pickle_of(*c.a), before);  // so the comparisons above could have seen a change
}

TEST(Session, CiphertextFlipIsDecryption) {
  Conversation c;
  auto m = c.b->seal(c.bob.address(), bytes_of("0123456789abcdef0123456789"));
  ASSERT_TRUE(m);
  auto parsed = wire_to_olm(m->kind, m->bytes);
  ASSERT_TRUE(parsed);
  // The ciphertext sits just before the MAC.
  auto damaged = m->bytes;
  // Counting back from the end lands in the middle of the ciphertext. With 100 bytes, an 8-byte
  // MAC and 32 bytes of ciphertext, the ciphertext fills 60 to 91 and the index is 100 - 8 - 16 =
  // 76. The layout stays intact, so the error must be Decryption and not MalformedMessage.
  damaged[damaged.size() - kOlmMacLength - parsed->ciphertext_length / 2] ^= 0x01;
  auto opened = c.a->open(m->kind, damaged);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, Kind::Decryption);
  EXPECT_TRUE(opened.error().message().starts_with("olm decryption failed: "));
  EXPECT_TRUE(c.a->open(m->kind, m->bytes));
}

TEST(Session, WireFormIsReadFieldByField) {
  Conversation c;
  auto m = c.b->seal(c.bob.address(), bytes_of("x"));
  ASSERT_TRUE(m);
  auto parsed = wire_to_olm(WireMsgKind::Normal, m->bytes);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->kind, WireMsgKind::Normal);
  EXPECT_GT(parsed->ciphertext_length, 0u);

  // Hand-built messages around the shape of a normal message.
  const proto::Key32 key{9};
  // Wraps fields in a version byte and a MAC of 0xaa filler. The parser checks structure and
  // leaves the MAC to decryption, which is why the minimal case passes with a MAC that is not
  // genuine.
  auto normal = [&](const std::vector<std::uint8_t>& fields) {
    std::vector<std::uint8_t> out(1 + fields.size() + kOlmMacLength, 0xaa);
    out[0] = kOlmVersion;
    std::copy(fields.begin(), fields.end(), out.begin() + 1);
    return out;
  };
  // The length is written as a single byte, which is a complete varint for values below 128; the
  // 31 and 32 used here fit.
  auto key_field = [&](std::uint8_t tag, std::size_t length) {
    std::vector<std::uint8_t> out(2 + length, key[0]);
    out[0] = tag;
    out[1] = static_cast<std::uint8_t>(length);
    return out;
  };
  auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Tags follow the protobuf scheme, with the field number above the low three bits and the wire
  // type in them: 0x10 is field 2 as a varint, 0x22 is field 4 with a length.
  const std::vector<std::uint8_t> counter{0x10, 0x05};
  const std::vector<std::uint8_t> ciphertext{0x22, 0x02, 0x01, 0x02};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool ok;
  };
  // Each refused case departs from the minimal message in one respect. The counter above 32 bits
  // is the smallest such value: four 0x80 bytes add nothing and the last gives 16 * 2^28 = 2^32.
  // The length past the end promises 127 bytes where one byte and the MAC remain. The endless
  // varint runs past the ten bytes a 64-bit value can take.
  const Case cases[] = {
      {"minimal", normal(join({key_field(0x0a, 32), counter, ciphertext})), true},
      {"unknown fields skipped",
       normal(join({{0x28, 0x01}, key_field(0x0a, 32), {0x3a, 0x01, 0x00}, counter, ciphertext})),
       true},
      {"wrong version",
       [&] {
         auto b = normal(join({key_field(0x0a, 32), counter, ciphertext}));
         b[0] = 2;
         return b;
       }(),
       false},
      {"short key", normal(join({key_field(0x0a, 31), counter, ciphertext})), false},
      {"missing counter", normal(join({key_field(0x0a, 32), ciphertext})), false},
      {"empty ciphertext", normal(join({key_field(0x0a, 32), counter, {0x22, 0x00}})), false},
      {"duplicate key",
       normal(join({key_field(0x0a, 32), key_field(0x0a, 32), counter, ciphertext})), false},
      {"length past the end", normal(join({key_field(0x0a, 32), counter, {0x22, 0x7f, 0x01}})),
       false},
      {"endless varint",
       normal(join({key_field(0x0a, 32),
                    {0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
                    ciphertext})),
       false},
      {"counter above 32 bits",
       normal(join({key_field(0x0a, 32), {0x10, 0x80, 0x80, 0x80, 0x80, 0x10}, ciphertext})),
       false},
      {"fixed-width field type",
       normal(join({key_field(0x0a, 32), counter, ciphertext, {0x0d, 1, 2, 3, 4}})), false},
      {"no room for the MAC", {kOlmVersion, 0x10, 0x01}, false},
  };
  for (const auto& k : cases) {
    auto result = wire_to_olm(WireMsgKind::Normal, k.bytes);
    EXPECT_EQ(result.has_value(), k.ok) << k.name;
    if (!result) {
      EXPECT_EQ(result.error().kind, Kind::MalformedMessage) << k.name;
    }
  }
}

TEST(Session, PlaintextThatIsNotAPayloadIsPayloadCodec) {
  Peer alice;
  Peer bob;
  auto out = alice.device.establish_outbound(bob.bundle(1), alice.address(), bytes_of("hi"));
  ASSERT_TRUE(out);
  Session a = std::move(out->first);

  // First message: the session is created and its one-time key consumed even
  // though the payload does not decode.
  const auto odd_first = raw_seal(a, "not cbor");
  ASSERT_EQ(odd_first.kind, WireMsgKind::PreKey);
  auto in = bob.device.establish_inbound(odd_first.kind, odd_first.bytes);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().kind, Kind::PayloadCodec);
  EXPECT_TRUE(in.error().message().starts_with("chat payload codec error: "));
  // The genuine message comes too late: decrypting the odd one had already spent the key, so this
  // fails in session creation and not in the payload.
  auto genuine_in = bob.device.establish_inbound(out->second.kind, out->second.bytes);
  ASSERT_FALSE(genuine_in);
  EXPECT_EQ(genuine_in.error().kind, Kind::SessionCreation);

  // On an open session the message decrypted, so the ratchet moved on.
  Conversation c;
  // Well-formed CBOR this time, a map with one entry, but not a ChatPayload, so the codec must
  // also refuse data that merely has the wrong shape.
  const auto odd = raw_seal(*c.b, "\xa1\x61x\x01");
  auto opened = c.a->open(odd.kind, odd.bytes);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, Kind::PayloadCodec);
  // Set although open returned an error, unlike after the failed opens in
  // FailedOpenLeavesTheSessionUnchanged. A caller that stores sessions has to store this one too,
  // or the stored ratchet falls behind.
  EXPECT_TRUE(c.a->has_received_message());
}

}  // namespace
}  // namespace qelvo::core
