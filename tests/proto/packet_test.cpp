/*
 * Pins the wire form of the packets that clients and relays exchange, together with the records
 * inside them. Small builders make sample values, and matching byte builders spell out the
 * encodings by hand, so both halves of a pair have to change together. Layout tests encode a
 * value, compare it with those bytes and decode them again; the other tables feed in alternative
 * or broken input and check the value or the exact error text. The last tests cover envelope ids,
 * debug output and fields that are written only when set.
 */
#include "proto/packet.h"

#include <gtest/gtest.h>
#include "base/crypto.h"

#include <string>
#include <vector>

#include "proto/envelope.h"
#include "proto/prekey.h"
#include "tests/proto/cbor_bytes.h"

namespace qelvo::proto {
namespace {

using testing::Bytes;
using testing::cat;
using testing::hex;
using testing::repeat;
using testing::text;
using testing::uint_array;

// Fills the whole address with one byte. Addresses are written as byte strings, so the fill value
// does not affect the encoded length, unlike in key below.
Address addr(std::uint8_t b) {
  Address a;
  a.bytes.fill(b);
  return a;
}

// Keys are written as arrays of integers, so the fill value decides the size: below 24 an element
// takes one byte, from 24 on it takes two. The tests use both kinds.
Key32 key(std::uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

// Sample bundle with keys and ids from both sides of the encoding limits: 70000 and 4000000000
// need the four-byte integer form, id 1 fits in its head. The fallback prekey stays unset, which
// is why bundle_bytes is a map of five entries.
PrekeyBundle bundle() {
  PrekeyBundle b;
  b.identity_key = key(1);
  b.signed_prekey = key(200);
  b.signed_prekey_sig.fill(30);
  b.signed_prekey_id = 70000;
  b.one_time_prekeys = {{1, key(2)}, {4000000000u, key(255)}};
  return b;
}

// Sample envelope, whose encoding is spelled out in envelope_bytes. Tests that need a variation
// change a copy.
Envelope envelope() {
  Envelope e;
  e.v = 1;
  e.recipient = addr(7);
  e.msg_kind = WireMsgKind::Normal;
  e.olm_message = {1, 2, 3};
  e.pow = {{0, 1, 2, 3, 4, 5, 6, 7}, 18};
  e.sent_at = 1700000000;
  return e;
}

Bytes envelope_bytes() {
  // The exact encoding of envelope(), with pow as a nested map of two entries. Difficulty 18 is
  // the single byte 12 and sent_at 1700000000 is 65 53 f1 00 in hex. The envelope id test hashes
  // these bytes, so they have to match to the last byte.
  return cat({hex("a6"), text("v"), hex("01"), text("recipient"), hex("58 20"), repeat(7, 32),
              text("msg_kind"), text("Normal"), text("olm_message"), hex("43 01 02 03"),
              text("pow"), hex("a2"), text("nonce"), hex("48 00 01 02 03 04 05 06 07"),
              text("difficulty"), hex("12"), text("sent_at"), hex("1a 65 53 f1 00")});
}

Bytes bundle_bytes(const Bytes& identity_key) {
  // The identity key is passed in already encoded, so a caller can put a key of the wrong length
  // into an otherwise valid bundle. The bytes match bundle() only when it is 32 ones. Of the ids,
  // 70000 is 1a 00 01 11 70 and 4000000000 is 1a ee 6b 28 00.
  return cat({hex("a5"),
              text("identity_key"),
              identity_key,
              text("signed_prekey"),
              uint_array(repeat(200, 32)),
              text("signed_prekey_sig"),
              uint_array(repeat(30, 64)),
              text("signed_prekey_id"),
              hex("1a 00 01 11 70"),
              text("one_time_prekeys"),
              hex("82 a2"),
              text("id"),
              hex("01"),
              text("key"),
              uint_array(repeat(2, 32)),
              hex("a2"),
              text("id"),
              hex("1a ee 6b 28 00"),
              text("key"),
              uint_array(repeat(255, 32))});
}

TEST(Packet, ClientPacketsHaveTheirExactLayout) {
  Key32 id1 = key(5);
  struct Case {
    std::string name;
    ClientPacket packet;
    Bytes bytes;
  };
  // A packet is a map with one entry, from the packet's name to its content. The first two rows
  // spell the names out letter by letter instead of using text, so the layout does not rest on
  // that helper alone: "FetchPrekeys" has 12 letters, hence the head 6c (60 + c). The last cursor,
  // 2^32 + 24, has to keep both its high and its low half in the eight-byte form.
  const Case cases[] = {
      {"FetchPrekeys", client_packet::FetchPrekeys{addr(9), {}},
       cat({hex("a1 6c"), Bytes{'F', 'e', 't', 'c', 'h', 'P', 'r', 'e', 'k', 'e', 'y', 's'},
            hex("a1 67"), Bytes{'a', 'd', 'd', 'r', 'e', 's', 's'}, hex("58 20"), repeat(9, 32)})},
      {"Fetch", client_packet::Fetch{0, 100},
       cat({hex("a1 65"), Bytes{'F', 'e', 't', 'c', 'h'}, hex("a2 65"),
            Bytes{'s', 'i', 'n', 'c', 'e'}, hex("00 63"), Bytes{'m', 'a', 'x'}, hex("18 64")})},
      {"PublishPrekeys", client_packet::PublishPrekeys{bundle()},
       cat({hex("a1"), text("PublishPrekeys"), bundle_bytes(uint_array(repeat(1, 32)))})},
      {"Send", client_packet::Send{envelope()}, cat({hex("a1"), text("Send"), envelope_bytes()})},
      {"AckReceived", client_packet::AckReceived{{id1, key(40)}},
       cat({hex("a1"), text("AckReceived"), hex("a1"), text("envelope_ids"), hex("82"),
            uint_array(repeat(5, 32)), uint_array(repeat(40, 32))})},
      {"AuthBegin", client_packet::AuthBegin{addr(3)},
       cat({hex("a1"), text("AuthBegin"), hex("a1"), text("address"), hex("58 20"),
            repeat(3, 32)})},
      {"AuthResponse", client_packet::AuthResponse{[] {
         // The array is filled inside a lambda so that the packet can be built in place in the
         // table. As 99 is above 23, each of the 64 signature elements takes two bytes.
         Sig64 s;
         s.fill(99);
         return s;
       }()},
       cat({hex("a1"), text("AuthResponse"), hex("a1"), text("signature"),
            uint_array(repeat(99, 64))})},
      {"Subscribe", client_packet::Subscribe{0},
       cat({hex("a1"), text("Subscribe"), hex("a1"), text("since"), hex("00")})},
      {"Subscribe from a cursor past 32 bits", client_packet::Subscribe{(1ull << 32) + 24},
       cat({hex("a1"), text("Subscribe"), hex("a1"), text("since"),
            hex("1b 00 00 00 01 00 00 00 18")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the two directions separately against the same fixed bytes. A plain round trip would
    // miss a mistake made alike in writing and reading.
    EXPECT_EQ(to_cbor(c.packet).value(), c.bytes);
    auto back = from_cbor<ClientPacket>(c.bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.packet);
  }
}

// A relay reads client packets under the same rules the client reads relay
// packets by: content and records as maps or as arrays of their field values,
// fixed keys as integer arrays or byte strings.
TEST(Packet, ClientPacketsDecodeFromArrayContent) {
  // The five bundle fields in order without their names, with some keys as integer arrays and
  // others as byte strings. After the id 70000 come 82, the list of two prekeys, then 82 again for
  // the first prekey as an array of id and key.
  const Bytes bundle_as_array =
      cat({hex("85 58 20"), repeat(1, 32), uint_array(repeat(200, 32)), hex("58 40"),
           repeat(30, 64), hex("1a 00 01 11 70 82 82 01"), uint_array(repeat(2, 32)),
           hex("82 1a ee 6b 28 00 58 20"), repeat(255, 32)});
  // Six field values in order. The 82 that ends the first hex run opens pow as an array, whose
  // nonce and difficulty (12) begin the next run, followed by sent_at.
  const Bytes envelope_as_array =
      cat({hex("86 01 58 20"), repeat(7, 32), text("Normal"), hex("43 01 02 03 82"),
           hex("48 00 01 02 03 04 05 06 07 12 1a 65 53 f1 00")});
  Sig64 sig;
  sig.fill(99);
  struct Case {
    std::string name;
    Bytes bytes;
    ClientPacket want;
  };
  // Content in array form still has its own head, even for one field: 81 80 is an array holding
  // one empty list, so AckReceived gets no ids. In 81 82 the outer array is the content and the
  // inner one the list of two ids. The last row puts max before since with an unknown field
  // between them, so values there have to be matched by name and not by position.
  const Case cases[] = {
      {"PublishPrekeys", cat({hex("a1"), text("PublishPrekeys"), bundle_as_array}),
       client_packet::PublishPrekeys{bundle()}},
      {"FetchPrekeys", cat({hex("a1"), text("FetchPrekeys"), hex("81 58 20"), repeat(9, 32)}),
       client_packet::FetchPrekeys{addr(9), {}}},
      {"Send", cat({hex("a1"), text("Send"), envelope_as_array}), client_packet::Send{envelope()}},
      {"Fetch", cat({hex("a1"), text("Fetch"), hex("82 1b 00 00 00 01 00 00 00 00 19 ff ff")}),
       client_packet::Fetch{1ull << 32, 65535}},
      {"AckReceived with ids as byte strings",
       cat({hex("a1"), text("AckReceived"), hex("81 82 58 20"), repeat(5, 32), hex("58 20"),
            repeat(40, 32)}),
       client_packet::AckReceived{{key(5), key(40)}}},
      {"AckReceived with no ids", cat({hex("a1"), text("AckReceived"), hex("81 80")}),
       client_packet::AckReceived{}},
      {"AuthBegin", cat({hex("a1"), text("AuthBegin"), hex("81 58 20"), repeat(3, 32)}),
       client_packet::AuthBegin{addr(3)}},
      {"AuthResponse with the signature as a byte string",
       cat({hex("a1"), text("AuthResponse"), hex("81 58 40"), repeat(99, 64)}),
       client_packet::AuthResponse{sig}},
      {"map content in another order, unknown field skipped",
       cat({hex("a1"), text("Fetch"), hex("a3"), text("max"), hex("05"), text("later"), hex("f5"),
            text("since"), hex("07")}),
       client_packet::Fetch{7, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only decoding is checked here. Writing these packets again would give the map layout and not
    // the bytes in the table.
    auto r = from_cbor<ClientPacket>(c.bytes);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(Packet, ClientPacketDecodingFailures) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string detail;
  };
  // Valid relay packets are refused here because their names are not among the client variants,
  // whatever their content. "Publish" fails as well, so a leading part of a known name is not
  // enough. "Fetch" as bare text is a known name with its content missing, which gives a different
  // error. The repeated address has the same value both times and is still a duplicate. An address
  // of the wrong length has its own wording, apart from that of the other fixed arrays.
  const Case cases[] = {
      {"unknown packet", cat({hex("a1"), text("Publish"), hex("80")}),
       "unknown variant `Publish`, expected one of `PublishPrekeys`, `FetchPrekeys`, `Send`, "
       "`Fetch`, `AckReceived`, `AuthBegin`, `AuthResponse`, `Subscribe`"},
      {"relay packet sent to the relay", text("Ok"),
       "unknown variant `Ok`, expected one of `PublishPrekeys`, `FetchPrekeys`, `Send`, "
       "`Fetch`, `AckReceived`, `AuthBegin`, `AuthResponse`, `Subscribe`"},
      {"a pushed page sent to the relay",
       cat({hex("a1"), text("Pushed"), hex("a2"), text("list"), hex("80"), text("next_cursor"),
            hex("00")}),
       "unknown variant `Pushed`, expected one of `PublishPrekeys`, `FetchPrekeys`, `Send`, "
       "`Fetch`, `AckReceived`, `AuthBegin`, `AuthResponse`, `Subscribe`"},
      {"Subscribe without since", cat({hex("a1"), text("Subscribe"), hex("a0")}),
       "missing field `since`"},
      {"Subscribe from a negative cursor", cat({hex("a1"), text("Subscribe"), hex("81 20")}),
       "invalid value: integer `-1`, expected u64"},
      {"variant with fields given as text", text("Fetch"),
       "invalid type: unit variant, expected Fetch content"},
      {"max beyond 16 bits", cat({hex("a1"), text("Fetch"), hex("82 00 1a 00 01 00 00")}),
       "invalid value: integer `65536`, expected u16"},
      {"negative since", cat({hex("a1"), text("Fetch"), hex("82 20 01")}),
       "invalid value: integer `-1`, expected u64"},
      {"Fetch without max", cat({hex("a1"), text("Fetch"), hex("a1"), text("since"), hex("00")}),
       "missing field `max`"},
      {"short envelope id",
       cat({hex("a1"), text("AckReceived"), hex("81 81 58 1f"), repeat(5, 31)}),
       "invalid length 31, expected an array of length 32"},
      {"signature of 63 integers",
       cat({hex("a1"), text("AuthResponse"), hex("81"), uint_array(repeat(1, 63))}),
       "invalid length 63, expected an array of length 64"},
      {"address of 31 bytes", cat({hex("a1"), text("AuthBegin"), hex("81 58 1f"), repeat(3, 31)}),
       "invalid length 31, expected 32 raw address bytes"},
      {"duplicate address",
       cat({hex("a1"), text("FetchPrekeys"), hex("a2"), text("address"), hex("58 20"),
            repeat(1, 32), text("address"), hex("58 20"), repeat(1, 32)}),
       "duplicate field `address`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = from_cbor<ClientPacket>(c.bytes);
    // The error may be read only when decoding failed, so an input that is accepted ends the test
    // here.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ProtoError::Kind::Decode);
    EXPECT_EQ(r.error().detail, c.detail);
  }
}

TEST(Packet, RelayPacketsHaveTheirExactLayout) {
  // The debug text is optional: where it is left empty, the loop skips that comparison. The rows
  // with bundles or envelopes use this to avoid very long strings.
  struct Case {
    std::string name;
    RelayPacket packet;
    Bytes bytes;
    std::string debug;
  };
  // Ok has no content and is written as bare text, not as a map. A missing one_time_prekey is
  // written as null and keeps its entry, so that map has two entries either way. Challenge behaves
  // differently: its second member is unset here and leaves no trace, giving a map of one entry.
  // The cursor 1 << 40 sets the third of the eight integer bytes.
  const Case cases[] = {
      {"Ok", relay_packet::Ok{}, hex("62 4f 6b"), "Ok"},
      {"Error", relay_packet::Error{ErrorCode::NoPrekeys, "none"},
       cat({hex("a1"), text("Error"), hex("a2"), text("code"), text("NoPrekeys"), text("reason"),
            text("none")}),
       "Error { code: NoPrekeys, reason: \"none\" }"},
      {"PrekeysResponse without prekey", relay_packet::PrekeysResponse{bundle(), std::nullopt},
       cat({hex("a1"), text("PrekeysResponse"), hex("a2"), text("bundle"),
            bundle_bytes(uint_array(repeat(1, 32))), text("one_time_prekey"), hex("f6")}),
       ""},
      {"PrekeysResponse with prekey",
       relay_packet::PrekeysResponse{bundle(), OneTimePrekey{3, key(4)}},
       cat({hex("a1"), text("PrekeysResponse"), hex("a2"), text("bundle"),
            bundle_bytes(uint_array(repeat(1, 32))), text("one_time_prekey"), hex("a2"), text("id"),
            hex("03"), text("key"), uint_array(repeat(4, 32))}),
       ""},
      {"Ack", relay_packet::Ack{{1, 2}},
       cat({hex("a1"), text("Ack"), hex("a1"), text("envelope_id"), hex("42 01 02")}),
       "Ack { envelope_id: [1, 2] }"},
      {"Messages", relay_packet::Messages{{}, 7},
       cat({hex("a1"), text("Messages"), hex("a2"), text("list"), hex("80"), text("next_cursor"),
            hex("07")}),
       "Messages { list: [], next_cursor: 7 }"},
      {"Messages with envelopes", relay_packet::Messages{{envelope(), envelope()}, 1ull << 40},
       cat({hex("a1"), text("Messages"), hex("a2"), text("list"), hex("82"), envelope_bytes(),
            envelope_bytes(), text("next_cursor"), hex("1b 00 00 01 00 00 00 00 00")}),
       ""},
      {"Challenge", relay_packet::Challenge{{0, 255}, {}},
       cat({hex("a1"), text("Challenge"), hex("a1"), text("nonce"), hex("42 00 ff")}),
       "Challenge { nonce: [0, 255] }"},
      {"Pushed", relay_packet::Pushed{{}, 7},
       cat({hex("a1"), text("Pushed"), hex("a2"), text("list"), hex("80"), text("next_cursor"),
            hex("07")}),
       "Pushed { list: [], next_cursor: 7 }"},
      {"Pushed with envelopes", relay_packet::Pushed{{envelope(), envelope()}, 1ull << 40},
       cat({hex("a1"), text("Pushed"), hex("a2"), text("list"), hex("82"), envelope_bytes(),
            envelope_bytes(), text("next_cursor"), hex("1b 00 00 01 00 00 00 00 00")}),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_cbor(c.packet).value(), c.bytes);
    auto back = from_cbor<RelayPacket>(c.bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.packet);
    if (!c.debug.empty()) {
      EXPECT_EQ(debug(*back), c.debug);
    }
  }
}

TEST(Packet, RelayPacketDecodingRules) {
  // Builds an Error packet around any code name, valid or not, so that the code is the only part
  // that varies between uses.
  auto error_with_code = [](std::string_view code) {
    return cat(
        {hex("a1"), text("Error"), hex("a2"), text("code"), text(code), text("reason"), text("r")});
  };
  // The bundle as a map with its keys and signature as byte strings and its one-time prekeys as
  // two-element arrays. It shows that the choice of map or array is made for each record, not once
  // for the whole packet.
  const Bytes bundle_as_strings =
      cat({hex("a5"), text("identity_key"), hex("58 20"), repeat(1, 32), text("signed_prekey"),
           hex("58 20"), repeat(200, 32), text("signed_prekey_sig"), hex("58 40"), repeat(30, 64),
           text("signed_prekey_id"), hex("1a 00 01 11 70"), text("one_time_prekeys"),
           hex("82 82 01 58 20"), repeat(2, 32), hex("82 1a ee 6b 28 00 58 20"), repeat(255, 32)});
  struct Good {
    std::string name;
    Bytes bytes;
    RelayPacket want;
  };
  // Ok is accepted as bare text, behind tags (c6 and d8 20 are two tag heads) and as a map entry
  // whose value is null. The "every error code" row tries just TooLarge; the loop further down
  // goes through the list of names. In 82 80 05 the content is an array of an empty list and the
  // cursor 5.
  const Good good[] = {
      {"Ok with trailing bytes", hex("62 4f 6b 00 ff"), relay_packet::Ok{}},
      {"tagged Ok", hex("c6 d8 20 62 4f 6b"), relay_packet::Ok{}},
      {"Ok in map form", cat({hex("a1"), text("Ok"), hex("f6")}), relay_packet::Ok{}},
      {"every error code", error_with_code("TooLarge"),
       relay_packet::Error{ErrorCode::TooLarge, "r"}},
      {"PrekeysResponse without one_time_prekey",
       cat({hex("a1"), text("PrekeysResponse"), hex("a1"), text("bundle"),
            bundle_bytes(uint_array(repeat(1, 32)))}),
       relay_packet::PrekeysResponse{bundle(), std::nullopt}},
      {"keys as byte strings, records as arrays",
       cat({hex("a1"), text("PrekeysResponse"), hex("a2"), text("bundle"), bundle_as_strings,
            text("one_time_prekey"), hex("f6")}),
       relay_packet::PrekeysResponse{bundle(), std::nullopt}},
      {"variant content as an array", cat({hex("a1"), text("Messages"), hex("82 80 05")}),
       relay_packet::Messages{{}, 5}},
      {"Pushed content as an array", cat({hex("a1"), text("Pushed"), hex("82 80 05")}),
       relay_packet::Pushed{{}, 5}},
      {"Ack id as array of integers",
       cat({hex("a1"), text("Ack"), hex("a1"), text("envelope_id"), hex("82 01 02")}),
       relay_packet::Ack{{1, 2}}},
      {"unknown fields skipped",
       cat({hex("a1"), text("Challenge"), hex("a2"), text("extra"), hex("82 f6 f5"), text("nonce"),
            hex("40")}),
       relay_packet::Challenge{{}, {}}},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.name);
    auto r = from_cbor<RelayPacket>(g.bytes);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, g.want);
  }
  // Ties the name table to the enum: the name at index i has to decode to the code with value i
  // and print as the same name. Reordering one without the other fails here.
  for (std::size_t i = 0; i < kErrorCodeNames.size(); ++i) {
    auto r = from_cbor<RelayPacket>(error_with_code(kErrorCodeNames[i]));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::get<relay_packet::Error>(*r).code, static_cast<ErrorCode>(i));
    EXPECT_EQ(debug(static_cast<ErrorCode>(i)), kErrorCodeNames[i]);
  }

  struct Bad {
    std::string name;
    Bytes bytes;
    std::string detail;
  };
  // The enum form is stricter than a record: a map with two entries is refused, and so is an
  // indefinite one, although records accept indefinite maps. Ok in map form takes null but not 1.
  // Code names are compared with their case, so "pow" is unknown. The envelopes in the last rows
  // are maps with a single bad entry, which is enough because the bad value is reported before the
  // absent fields.
  const Bad bad[] = {
      {"unknown error code", error_with_code("Unknown"),
       "unknown variant `Unknown`, expected one of `Version`, `Pow`, `Auth`, `Rate`, `Format`, "
       "`NoPrekeys`, `TooLarge`"},
      {"error code in the wrong case", error_with_code("pow"),
       "unknown variant `pow`, expected one of `Version`, `Pow`, `Auth`, `Rate`, `Format`, "
       "`NoPrekeys`, `TooLarge`"},
      {"unknown packet", text("Hello"),
       "unknown variant `Hello`, expected one of `Ok`, `Error`, `PrekeysResponse`, `Ack`, "
       "`Messages`, `Challenge`, `Pushed`"},
      {"Messages without next_cursor",
       cat({hex("a1"), text("Messages"), hex("a1"), text("list"), hex("80")}),
       "missing field `next_cursor`"},
      {"Pushed without next_cursor",
       cat({hex("a1"), text("Pushed"), hex("a1"), text("list"), hex("80")}),
       "missing field `next_cursor`"},
      {"Pushed without list",
       cat({hex("a1"), text("Pushed"), hex("a1"), text("next_cursor"), hex("00")}),
       "missing field `list`"},
      {"duplicate nonce",
       cat({hex("a1"), text("Challenge"), hex("a2"), text("nonce"), hex("40"), text("nonce"),
            hex("40")}),
       "duplicate field `nonce`"},
      {"map with two entries", cat({hex("a2"), text("Ok"), hex("f6"), text("Ack"), hex("f6")}),
       "invalid type: map, expected enum RelayPacket"},
      {"indefinite map", cat({hex("bf"), text("Ok"), hex("f6 ff")}),
       "invalid type: map, expected enum RelayPacket"},
      {"integer", hex("01"), "invalid type: integer `1`, expected enum RelayPacket"},
      {"variant with fields given as text", text("Messages"),
       "invalid type: unit variant, expected Messages content"},
      {"Ok with content", cat({hex("a1"), text("Ok"), hex("01")}),
       "invalid type: integer `1`, expected unit variant"},
      {"short identity key",
       cat({hex("a1"), text("PrekeysResponse"), hex("a1"), text("bundle"),
            bundle_bytes(uint_array(repeat(1, 31)))}),
       "invalid length 31, expected an array of length 32"},
      {"envelope recipient of 33 bytes",
       cat({hex("a1"), text("Messages"), hex("a2"), text("list"), hex("81 a1"), text("recipient"),
            hex("58 21"), repeat(0, 33), text("next_cursor"), hex("00")}),
       "invalid length 33, expected 32 raw address bytes"},
      {"unknown message kind",
       cat({hex("a1"), text("Messages"), hex("a2"), text("list"), hex("81 a1"), text("msg_kind"),
            text("Other"), text("next_cursor"), hex("00")}),
       "unknown variant `Other`, expected `PreKey` or `Normal`"},
      {"difficulty too large",
       cat({hex("a1"), text("Messages"), hex("a2"), text("list"), hex("81 a1"), text("pow"),
            hex("a2"), text("nonce"), hex("40"), text("difficulty"), hex("19 01 00"),
            text("next_cursor"), hex("00")}),
       "invalid value: integer `256`, expected u8"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto r = from_cbor<RelayPacket>(b.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ProtoError::Kind::Decode);
    // Compares the whole detail, including the list of expected names, so adding a packet or an
    // error code means updating these texts.
    EXPECT_EQ(r.error().detail, b.detail);
  }
}

TEST(Packet, EnvelopeAndPayloadRecords) {
  EXPECT_EQ(to_cbor(envelope()).value(), envelope_bytes());
  EXPECT_EQ(from_cbor<Envelope>(envelope_bytes()), envelope());

  // An empty body is still written, as the zero-length byte string 40, and is not dropped like an
  // unset extension field.
  ChatPayload empty{addr(8), {}};
  auto bytes = to_cbor(empty).value();
  EXPECT_EQ(bytes,
            cat({hex("a2"), text("sender"), hex("58 20"), repeat(8, 32), text("body"), hex("40")}));
  EXPECT_EQ(from_cbor<ChatPayload>(bytes), empty);
  // The body alone is not enough: a payload without its sender is refused and does not fall back
  // to a zero address.
  EXPECT_EQ(from_cbor<ChatPayload>(cat({hex("a1"), text("body"), hex("40")})).error().detail,
            "missing field `sender`");

  // Takes both message kinds through a full round trip, as the fixed sample above covers only
  // Normal.
  for (auto kind : {WireMsgKind::PreKey, WireMsgKind::Normal}) {
    Envelope e = envelope();
    e.msg_kind = kind;
    EXPECT_EQ(from_cbor<Envelope>(to_cbor(e).value()), e);
  }
}

TEST(Packet, EnvelopeIdIsTheDigestOfTheEncoding) {
  // The digest is taken over the handwritten bytes and not over encoder output. A change in how
  // envelopes are encoded would change their ids, and this comparison would show it.
  const EnvelopeId want = base::sha256(envelope_bytes());
  EXPECT_EQ(envelope_id(envelope()), want);

  Envelope other_nonce = envelope();
  // Flips the lowest bit of the last nonce byte, 7 to 6, so the id has to cover the nested proof
  // and not just the message.
  other_nonce.pow.nonce.back() ^= 1;
  EXPECT_NE(envelope_id(other_nonce), want);
  Envelope other_version = envelope();
  // The version is part of the encoding too, so the same message under another version gets
  // another id.
  other_version.v = 2;
  EXPECT_NE(envelope_id(other_version), want);
}

TEST(Packet, DebugFormsOfRecordsAndClientPackets) {
  Envelope e = envelope();
  e.recipient = addr(0);
  // Clears the proof and shortens the message to keep the expected text short. The empty nonce
  // then prints as [] and the difficulty as 0.
  e.pow = {};
  e.olm_message = {9};
  // Takes the address text from to_bech32, so this test fixes how an address is wrapped in the
  // debug form but not its spelling.
  const std::string recipient = "Address(" + to_bech32(addr(0)) + ")";
  EXPECT_EQ(debug(e), "Envelope { v: 1, recipient: " + recipient +
                          ", msg_kind: Normal, olm_message: [9], pow: PowProof { nonce: [], "
                          "difficulty: 0 }, sent_at: 1700000000 }");
  EXPECT_EQ(debug(ClientPacket{client_packet::Fetch{3, 100}}), "Fetch { since: 3, max: 100 }");
  // Send wraps a single record, so it prints as the name with the envelope's own debug form in
  // parentheses. Fetch above lists its fields in braces.
  EXPECT_EQ(debug(ClientPacket{client_packet::Send{e}}), "Send(" + debug(e) + ")");
  std::string some =
      debug(RelayPacket{relay_packet::PrekeysResponse{PrekeyBundle{}, OneTimePrekey{1, {}}}});
  EXPECT_NE(some.find("one_time_prekey: Some(OneTimePrekey { id: 1, key: [0, 0,"),
            std::string::npos);
  // The two optional fields print differently when empty: one_time_prekey shows None, while the
  // bundle ends right after one_time_prekeys and does not mention fallback_prekey.
  std::string none = debug(RelayPacket{relay_packet::PrekeysResponse{PrekeyBundle{}, {}}});
  EXPECT_TRUE(none.starts_with("PrekeysResponse { bundle: PrekeyBundle { identity_key: [0, "));
  EXPECT_TRUE(none.ends_with("one_time_prekeys: [] }, one_time_prekey: None }"));
  EXPECT_EQ(debug(WireMsgKind::PreKey), "PreKey");
}

// Extension fields travel only when set: a packet without them keeps its
// first-version bytes (checked by the layout tests above), one with them
// carries exactly one more map entry, and a reader that knows them takes
// them from map or trailing array form.
TEST(Packet, ExtensionFieldsAreWrittenOnlyWhenSet) {
  const client_packet::FetchPrekeys bare{addr(9), {}};
  // Holds zero on purpose: a field counts as set because the optional has a value, not because
  // that value differs from 0.
  const client_packet::FetchPrekeys keep{addr(9), std::uint8_t{0}};
  // The content map has two entries (a2) where the bare packet has one, and the extra field comes
  // last with the value 00.
  const Bytes keep_bytes = cat({hex("a1"), text("FetchPrekeys"), hex("a2"), text("address"),
                                hex("58 20"), repeat(9, 32), text("one_time"), hex("00")});
  EXPECT_EQ(to_cbor(ClientPacket{keep}).value(), keep_bytes);
  EXPECT_EQ(from_cbor<ClientPacket>(keep_bytes).value(), ClientPacket{keep});
  // In array form the extension is simply a second element, 82 in place of 81. That works because
  // it comes after the fields that are always present.
  EXPECT_EQ(from_cbor<ClientPacket>(
                cat({hex("a1"), text("FetchPrekeys"), hex("82 58 20"), repeat(9, 32), hex("00")}))
                .value(),
            ClientPacket{keep});
  // Without the field the packet has to come back unset, and not as a zero, which would compare
  // equal to neither packet's intent.
  EXPECT_EQ(from_cbor<ClientPacket>(to_cbor(ClientPacket{bare}).value()).value(),
            ClientPacket{bare});
  // An array longer than every field the record knows is still refused.
  EXPECT_FALSE(from_cbor<ClientPacket>(cat({hex("a1"), text("FetchPrekeys"), hex("83 58 20"),
                                            repeat(9, 32), hex("00 00")}))
                   .has_value());

  PrekeyBundle with_fallback = bundle();
  // Sets the extension inside a nested record, to show that the rule also holds below the packet's
  // own content.
  with_fallback.fallback_prekey = OneTimePrekey{7, key(8)};
  auto encoded = to_cbor(ClientPacket{client_packet::PublishPrekeys{with_fallback}}).value();
  auto back = from_cbor<ClientPacket>(encoded).value();
  EXPECT_EQ(std::get<client_packet::PublishPrekeys>(back).bundle, with_fallback);
  EXPECT_NE(debug(back).find("fallback_prekey"), std::string::npos);
  // The counterpart of the line above: with the fallback unset, even its name is absent from the
  // debug text.
  EXPECT_EQ(debug(ClientPacket{client_packet::PublishPrekeys{bundle()}}).find("fallback_prekey"),
            std::string::npos);

  // An extension field can hold a list as well. Here it is one text item, so the value starts with
  // 81, and the map grows to two entries from the one in the layout test.
  const relay_packet::Challenge offered{{1, 2}, std::vector<std::string>{"prekeys-1"}};
  const Bytes offered_bytes =
      cat({hex("a1"), text("Challenge"), hex("a2"), text("nonce"), hex("42 01 02"),
           text("extensions"), hex("81"), text("prekeys-1")});
  EXPECT_EQ(to_cbor(RelayPacket{offered}).value(), offered_bytes);
  EXPECT_EQ(from_cbor<RelayPacket>(offered_bytes).value(), RelayPacket{offered});
}

}  // namespace
}  // namespace qelvo::proto
