/*
 * Tests what a device account publishes and how peers check and use it. A test usually has one
 * Peer make a bundle, lets another open an outbound session from it, and feeds the resulting
 * message to the first one's establish_inbound. That round trip is the proof that a listed key is
 * still held, since only the owner of its secret half can complete it. It also uses up the
 * one-time key, so key counts depend on the order of calls. Failures are compared by Kind, and the
 * last test pins the message texts.
 */
#include "core/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "proto/codec.h"
#include "tests/core/peers.h"

namespace qelvo::core {
namespace {

using testing::bytes_of;
using testing::Peer;
using testing::random_bytes;
using Kind = SessionError::Kind;

// Drops the ids and keeps the key values. Duplicates collapse in the set, so a set as large as the
// batch proves that all its keys differ.
std::set<proto::Key32> keys_of(const proto::PrekeyBundle& bundle) {
  std::set<proto::Key32> keys;
  for (const auto& k : bundle.one_time_prekeys) keys.insert(k.key);
  return keys;
}

TEST(Device, BundlesCarryOnlyFreshKeysNumberedFromZero) {
  Peer bob;
  const auto first = bob.bundle(20);
  EXPECT_EQ(first.identity_key, bob.identity.public_key());
  EXPECT_EQ(first.signed_prekey, bob.device.curve25519_key());
  EXPECT_EQ(first.signed_prekey_id, 1u);
  ASSERT_EQ(first.one_time_prekeys.size(), 20u);
  for (std::uint32_t i = 0; i < 20; ++i) EXPECT_EQ(first.one_time_prekeys[i].id, i);
  EXPECT_EQ(keys_of(first).size(), 20u);

  // Ids number the entries of one bundle and do not name a key for good: this batch starts at 0
  // again although its five keys are new. Bundles must therefore be compared by key value, as the
  // loop below does.
  const auto second = bob.bundle(5);
  ASSERT_EQ(second.one_time_prekeys.size(), 5u);
  EXPECT_EQ(second.one_time_prekeys.front().id, 0u);
  for (const auto& key : keys_of(second)) EXPECT_FALSE(keys_of(first).contains(key));
  EXPECT_EQ(second.signed_prekey, first.signed_prekey);

  // Asking for zero keys lists none, so keys handed out in earlier bundles are not offered a
  // second time.
  EXPECT_TRUE(bob.bundle(0).one_time_prekeys.empty());
}

TEST(Device, OversizedBatchIsClampedToWhatTheAccountHolds) {
  Peer bob;
  const std::size_t max = Device::max_one_time_keys();
  ASSERT_GT(max, 0u);
  // Ten times the limit is neither an error nor honoured in full: the batch holds exactly max
  // distinct keys, with ids 0 to max - 1.
  const auto bundle = bob.bundle(max * 10);
  EXPECT_EQ(bundle.one_time_prekeys.size(), max);
  EXPECT_EQ(keys_of(bundle).size(), max);
  EXPECT_EQ(bundle.one_time_prekeys.back().id, max - 1);

  // Every key of the clamped batch is still held: the last one listed opens a session.
  Peer alice;
  // With a single entry left, the outbound side has no other one-time key to choose. The entry
  // keeps its id of max - 1 and is not renumbered.
  auto last_only = bundle;
  last_only.one_time_prekeys = {bundle.one_time_prekeys.back()};
  auto out = alice.device.establish_outbound(last_only, alice.address(), bytes_of("hi"));
  ASSERT_TRUE(out);
  // The sizes above only describe the list. This call fails unless bob still has the secret half
  // of the listed key.
  EXPECT_TRUE(bob.device.establish_inbound(out->second.kind, out->second.bytes));
}

// The count is what a publish must leave room by: keys a relay may have
// handed out are never pushed out by new ones.
TEST(Device, CountsTheOneTimeKeysItHolds) {
  Peer alice;
  Peer bob;
  EXPECT_EQ(bob.device.one_time_key_count(), 0u);
  const auto bundle = bob.bundle(7);
  EXPECT_EQ(bob.device.one_time_key_count(), 7u);
  // A bundle of zero must neither add keys nor drop the seven already held.
  bob.bundle(0);
  EXPECT_EQ(bob.device.one_time_key_count(), 7u);

  auto one = bundle;
  one.one_time_prekeys = {bundle.one_time_prekeys.front()};
  auto out = alice.device.establish_outbound(one, alice.address(), bytes_of("hi"));
  ASSERT_TRUE(out);
  ASSERT_TRUE(bob.device.establish_inbound(out->second.kind, out->second.bytes));
  // Opening the inbound session consumed the key it was addressed to, so 7 becomes 6. The reload
  // then has to preserve that, or a used key would come back.
  EXPECT_EQ(bob.device.one_time_key_count(), 6u);
  bob.reload();
  EXPECT_EQ(bob.device.one_time_key_count(), 6u);
  // Six keys are held at this point, so the request for twice the limit may only fill the account
  // up to the limit, not to six more than it.
  bob.bundle(Device::max_one_time_keys() * 2);
  EXPECT_EQ(bob.device.one_time_key_count(), Device::max_one_time_keys());
}

// The fallback key opens any number of sessions and is never used up, also
// across a reload; one-time keys keep their count meanwhile.
TEST(Device, FallbackKeyIsMadeOnceAndNeverUsedUp) {
  Peer bob;
  const auto fallback = bob.device.fallback_prekey();
  // A second call returns the existing key and does not replace it. A new key here would break
  // peers that still hold the old one.
  EXPECT_EQ(bob.device.fallback_prekey(), fallback);
  bob.reload();
  EXPECT_EQ(bob.device.fallback_prekey(), fallback);

  // The two one-time keys stay in the account but leave the bundle, so the fallback is the only
  // key a sender can use. The final count of 2 shows that no session took a one-time key instead.
  auto bundle = bob.bundle(2);
  bundle.one_time_prekeys = {fallback};
  for (int i = 0; i < 3; ++i) {
    // A fresh sender each round makes three unrelated sessions on the same key, not three messages
    // within one session.
    Peer alice;
    auto out = alice.device.establish_outbound(bundle, alice.address(), bytes_of("on fallback"));
    ASSERT_TRUE(out);
    auto in = bob.device.establish_inbound(out->second.kind, out->second.bytes);
    ASSERT_TRUE(in) << in.error().message();
    EXPECT_EQ(in->second.body, bytes_of("on fallback"));
  }
  EXPECT_EQ(bob.device.one_time_key_count(), 2u);
  EXPECT_EQ(bob.device.fallback_prekey(), fallback);
}

TEST(Device, SignedPrekeyVerifiesOnlyUnchanged) {
  Peer bob;
  const auto bundle = bob.bundle(1);
  const proto::Key32 key = bob.identity.public_key();
  ASSERT_TRUE(verify_signed_prekey(key, bundle));

  // Every single flipped bit of the signed key, the signature or the verifying key.
  for (std::size_t bit = 0; bit < 8 * 32; ++bit) {
    // Starting from the intact bundle each time keeps exactly one bit wrong per round; flips would
    // otherwise pile up.
    auto changed = bundle;
    // The quotient picks the byte and the remainder the bit in it: bit 13 flips mask 0x20 of byte
    // 1.
    changed.signed_prekey[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto result = verify_signed_prekey(key, changed);
    ASSERT_FALSE(result) << "signed_prekey bit " << bit;
    EXPECT_EQ(result.error().kind, Kind::SignatureInvalid);

    // A flipped key may or may not still decode as a curve point. Both outcomes must be reported
    // as the same kind.
    proto::Key32 other_key = key;
    other_key[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    result = verify_signed_prekey(other_key, bundle);
    ASSERT_FALSE(result) << "key bit " << bit;
    EXPECT_EQ(result.error().kind, Kind::SignatureInvalid);
  }
  for (std::size_t bit = 0; bit < 8 * 64; ++bit) {
    auto changed = bundle;
    changed.signed_prekey_sig[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto result = verify_signed_prekey(key, changed);
    ASSERT_FALSE(result) << "signature bit " << bit;
    EXPECT_EQ(result.error().kind, Kind::SignatureInvalid);
  }
  // The bundle's own identity_key field plays no part.
  auto relabelled = bundle;
  // The caller passes in the key to verify against, so a bundle cannot vouch for itself through
  // the identity it claims.
  relabelled.identity_key = Peer{}.identity.public_key();
  EXPECT_TRUE(verify_signed_prekey(key, relabelled));
}

TEST(Device, KeysThatAreNotUsablePointsAreSignatureInvalid) {
  Peer bob;
  const auto bundle = bob.bundle(1);
  proto::Key32 not_on_curve{};  // y = 2 has no x on the curve
  not_on_curve[0] = 2;
  proto::Key32 identity_point{};  // small order
  identity_point[0] = 1;
  proto::Key32 non_canonical{};  // y = p + 1, the identity point written out of range
  // Keys are little-endian with p = 2^255 - 19, written ed ff .. ff 7f. One more in the lowest
  // byte gives p + 1, which reduces to y = 1.
  non_canonical.fill(0xff);
  non_canonical[0] = 0xee;
  non_canonical[31] = 0x7f;
  const proto::Key32 zero{};
  for (const auto& key : {not_on_curve, identity_point, non_canonical, zero}) {
    auto result = verify_signed_prekey(key, bundle);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::SignatureInvalid);
  }

  // A signature with S pushed up by the group order is refused as non-canonical.
  static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                              0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // The second 32 bytes are S, little-endian. Adding the group order leaves S times the base point
  // unchanged, so the equation still holds and only a range check on S can refuse this signature.
  auto malleable = bundle;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // Byte-wise addition with carry: 0xff + 0xed is 0x1ec, which stores 0xec and carries 1. S is
    // below the order, so the total stays under 2^254 and nothing is lost after the last byte.
    const unsigned sum = malleable.signed_prekey_sig[32 + i] + kOrder[i] + carry;
    malleable.signed_prekey_sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  auto result = verify_signed_prekey(bob.identity.public_key(), malleable);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::SignatureInvalid);
}

TEST(Device, BindingNeedsTheSignatureAndTheSameCurveKey) {
  Peer bob;
  Peer mallory;
  const auto bundle = bob.bundle(1);
  const auto curve = bob.device.curve25519_key();
  const auto other_curve = mallory.device.curve25519_key();
  // An empty expected means the binding must verify.
  struct Case {
    const char* name;
    proto::Key32 ed25519;
    proto::Key32 curve;
    std::optional<Kind> expected;
  };
  const Case cases[] = {
      {"genuine", bob.identity.public_key(), curve, std::nullopt},
      {"other curve key", bob.identity.public_key(), other_curve, Kind::BindingMismatch},
      {"other user", mallory.identity.public_key(), curve, Kind::SignatureInvalid},
      {"both wrong: signature first", mallory.identity.public_key(), other_curve,
       Kind::SignatureInvalid},
  };
  // The row with both faults fixes the order of the checks: BindingMismatch is reported only once
  // the signature has passed, so it implies a genuinely signed prekey.
  for (const auto& c : cases) {
    auto result = verify_binding(c.ed25519, bundle, c.curve);
    if (!c.expected) {
      EXPECT_TRUE(result) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind, *c.expected) << c.name;
    }
  }
}

TEST(Device, PickleKeepsTheAccountAndItsUnusedKeys) {
  Peer alice;
  Peer bob;
  const auto bundle = bob.bundle(3);
  bob.reload();
  // The signed prekey is the account's own curve key, so equality shows that the reload restored
  // this account and did not create another.
  EXPECT_EQ(bob.device.curve25519_key(), bundle.signed_prekey);
  // Published keys survive the round trip: the last one still opens a session.
  auto last = bundle;
  last.one_time_prekeys = {bundle.one_time_prekeys.back()};
  auto out = alice.device.establish_outbound(last, alice.address(), bytes_of("after reload"));
  ASSERT_TRUE(out);
  auto in = bob.device.establish_inbound(out->second.kind, out->second.bytes);
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->second.body, bytes_of("after reload"));
  // Nothing unpublished remains to hand out.
  EXPECT_TRUE(bob.bundle(0).one_time_prekeys.empty());
}

TEST(Device, CorruptStoredFormIsPickleCodec) {
  Peer bob;
  auto good = bob.device.to_pickle_bytes();
  ASSERT_TRUE(good);
  const std::vector<std::uint8_t> stored(good->bytes().begin(), good->bytes().end());

  // Wraps the given bytes in a well-formed record, so the outer decoding succeeds and a refusal
  // has to come from the version or from the olm text.
  auto with_olm = [](std::uint64_t version, std::vector<std::uint8_t> olm) {
    olm::StoredPickle record;
    record.v = static_cast<std::uint16_t>(version);
    record.olm = base::Secret::adopt(std::move(olm));
    return *proto::to_cbor(record);
  };
  auto truncated_olm = [&] {
    auto decoded = olm::decode_pickle(stored);
    std::vector<std::uint8_t> text(decoded->bytes().begin(), decoded->bytes().end());
    text.resize(text.size() / 2);
    return with_olm(1, text);
  };
  auto flipped_olm = [&] {
    auto decoded = olm::decode_pickle(stored);
    std::vector<std::uint8_t> text(decoded->bytes().begin(), decoded->bytes().end());
    // Picks a letter that differs from the present one, so the text really changes. Its length
    // stays the same and the new character is valid base64, which takes the damage past a plain
    // base64 check.
    text[text.size() / 2] = text[text.size() / 2] == 'A' ? 'B' : 'A';
    return with_olm(1, text);
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // The rows go from outside inwards: bytes that are no record, CBOR of the wrong shape or with a
  // field left out, then whole records whose version or content is bad.
  const Case cases[] = {
      {"empty", {}},
      {"random", random_bytes(200)},
      {"truncated record", {stored.begin(), stored.begin() + stored.size() / 2}},
      {"text instead of a map", {0x63, 'a', 'b', 'c'}},
      {"missing olm", {0xa1, 0x61, 'v', 0x01}},
      {"unknown version", with_olm(2, {'A', 'A'})},
      {"olm not base64", with_olm(1, bytes_of("!!!!"))},
      {"olm truncated", truncated_olm()},
      {"olm damaged", flipped_olm()},
  };
  for (const auto& c : cases) {
    auto device = Device::from_pickle_bytes(c.bytes);
    ASSERT_FALSE(device) << c.name;
    EXPECT_EQ(device.error().kind, Kind::PickleCodec) << c.name;
    EXPECT_TRUE(device.error().message().starts_with("device pickle codec error: ")) << c.name;
    // The same bytes go through the session loader, which must report the same kind as the device
    // loader.
    auto session = Session::from_pickle_bytes(c.bytes);
    ASSERT_FALSE(session) << c.name;
    EXPECT_EQ(session.error().kind, Kind::PickleCodec) << c.name;
  }
  // A stored device is not a stored session.
  auto as_session = Session::from_pickle_bytes(stored);
  // These bytes are intact and load as a device, so the refusal comes from what the record holds,
  // not from damage.
  ASSERT_FALSE(as_session);
  EXPECT_EQ(as_session.error().kind, Kind::PickleCodec);
}

TEST(Device, InspectPrekeyNamesTheSessionAndTheSender) {
  Peer alice;
  Peer bob;
  auto out = alice.device.establish_outbound(bob.bundle(1), alice.address(), bytes_of("hello"));
  ASSERT_TRUE(out);
  // Takes nothing but the message bytes, so a receiver can learn the sender and session before it
  // commits a one-time key to establish_inbound.
  auto info = inspect_prekey(out->second.bytes);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->sender_curve, alice.device.curve25519_key());
  EXPECT_EQ(info->session_id, out->first.session_id());
  // 32 bytes in base64 without padding: 256 bits at 6 per character, rounded up, make 43.
  EXPECT_EQ(info->session_id.size(), 43u);

  auto in = bob.device.establish_inbound(out->second.kind, out->second.bytes);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->first.session_id(), info->session_id);

  // Once the peer has answered, messages are normal and no longer inspectable.
  auto reply = in->first.seal(bob.address(), bytes_of("hi"));
  ASSERT_TRUE(reply);
  // Needed for the loop below: a reply that was still a prekey message would be inspectable.
  ASSERT_EQ(reply->kind, proto::WireMsgKind::Normal);
  // Empty input, noise and a valid message of the other type all count as malformed; the caller
  // gets no separate kind for the last.
  for (const auto& bad : {std::vector<std::uint8_t>{}, random_bytes(64), reply->bytes}) {
    auto result = inspect_prekey(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::MalformedMessage);
    EXPECT_TRUE(result.error().message().starts_with("malformed olm message: "));
  }
}

TEST(SessionError, Texts) {
  struct Case {
    SessionError error;
    std::string_view text;
  };
  // Rows with "X" show the detail appended after a colon and a space; the others have a fixed
  // text. Tests above match two of these prefixes, so rewording them breaks those as well.
  const Case cases[] = {
      {{Kind::SignatureInvalid, ""}, "signature verification failed"},
      {{Kind::BindingMismatch, ""},
       "binding mismatch: signed prekey does not match the session's curve25519 key"},
      {{Kind::NoOneTimePrekey, ""}, "peer prekey bundle has no one-time prekeys"},
      {{Kind::SessionCreation, "X"}, "olm session creation failed: X"},
      {{Kind::Encryption, "X"}, "olm encryption failed: X"},
      {{Kind::Decryption, "X"}, "olm decryption failed: X"},
      {{Kind::MalformedMessage, "X"}, "malformed olm message: X"},
      {{Kind::PayloadCodec, "X"}, "chat payload codec error: X"},
      {{Kind::UnexpectedMessageType, ""}, "unexpected olm message type"},
      {{Kind::PickleCodec, "X"}, "device pickle codec error: X"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace qelvo::core
