// The generic record layer, on small records of its own so each rule shows
// apart from the protocol's types.
#include "proto/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "proto/address.h"
#include "tests/proto/cbor_bytes.h"

namespace qelvo::proto {
namespace {

using testing::Bytes;
using testing::cat;
using testing::hex;
using testing::repeat;
using testing::text;

// A small nested record that Rec holds both as an optional and as a list element. Its key is
// zeroed in the struct, yet leaving it out of the input is still an error ("missing field `key`"),
// because a member initializer does not make a field optional.
struct Item {
  std::uint32_t id = 0;
  Key32 key{};
  static constexpr std::string_view debug_name = "Item";
  static constexpr auto cbor_fields() {
    return std::make_tuple(field("id", &Item::id), field("key", &Item::key));
  }
  friend bool operator==(const Item&, const Item&) = default;
};

// One record with a field of each shape under test: two integer widths, text, bytes, an optional
// and a list of records. The order in cbor_fields is part of the expectations: it is the order in
// which map entries are written and the position of each value in array form. Adding or moving a
// field changes canonical_rec and the "6 elements" texts.
struct Rec {
  std::uint8_t a = 0;
  std::uint16_t b = 0;
  std::string name;
  std::vector<std::uint8_t> data;
  std::optional<Item> extra;
  std::vector<Item> items;
  static constexpr std::string_view debug_name = "Rec";
  static constexpr auto cbor_fields() {
    return std::make_tuple(field("a", &Rec::a), field("b", &Rec::b), field("name", &Rec::name),
                           field("data", &Rec::data), field("extra", &Rec::extra),
                           field("items", &Rec::items));
  }
  friend bool operator==(const Rec&, const Rec&) = default;
};

// Has no debug_name, so its debug form starts straight at the brace. It also has no operator==, so
// the secret is compared through equals.
struct Sealed {
  std::uint16_t v = 0;
  base::Secret olm;
  static constexpr auto cbor_fields() {
    return std::make_tuple(field("v", &Sealed::v), field("olm", &Sealed::olm));
  }
};

// Puts a single value under the key "x", so that an integer width is tested as a record field and
// its error can be read without other fields getting in the way.
template <class T>
struct Wrap {
  T value{};
  static constexpr auto cbor_fields() { return std::make_tuple(field("x", &Wrap::value)); }
};

// {"a": 1, "b": 2, "name": "n", "data": h'0102', "extra": null, "items": []}
Bytes canonical_rec() {
  // The head a6 is a map of six entries, 42 a byte string of two, f6 null and 80 an empty array.
  // The map head has to stay the first byte, since the duplicate field case overwrites it to raise
  // the count.
  return cat({hex("a6"), text("a"), hex("01"), text("b"), hex("02"), text("name"), text("n"),
              text("data"), hex("42 01 02"), text("extra"), hex("f6"), text("items"), hex("80")});
}

// The value that canonical_rec encodes. Extra and items keep their defaults, which match the null
// and the empty array there, so the two functions have to be changed together.
Rec expected_rec() {
  Rec r;
  r.a = 1;
  r.b = 2;
  r.name = "n";
  r.data = {1, 2};
  return r;
}

// Decodes as Rec and hands back only the error detail. An unexpected success becomes "(decoded)",
// which then shows up as a plain text mismatch in the calling table instead of reading an error
// that does not exist.
std::string decode_error(const Bytes& bytes) {
  auto r = from_cbor<Rec>(bytes);
  if (r) return "(decoded)";
  EXPECT_EQ(r.error().kind, ProtoError::Kind::Decode);
  return r.error().detail;
}

TEST(Codec, UnsignedIntegersUseTheShortestHead) {
  struct Case {
    std::uint64_t value;
    const char* bytes;
  };
  // The values sit on both sides of each change in head size: 23 is the last to fit in the head
  // byte itself, 24 needs one more byte (18 18), 256 needs two, 65536 four and 2^32 eight.
  const Case cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "18 18"},
      {100, "18 64"},
      {255, "18 ff"},
      {256, "19 01 00"},
      {65535, "19 ff ff"},
      {65536, "1a 00 01 00 00"},
      {0xffffffff, "1a ff ff ff ff"},
      {0x100000000, "1b 00 00 00 01 00 00 00 00"},
      {std::numeric_limits<std::uint64_t>::max(), "1b ff ff ff ff ff ff ff ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(to_cbor(c.value).value(), hex(c.bytes));
    EXPECT_EQ(from_cbor<std::uint64_t>(hex(c.bytes)), c.value);
  }
}

TEST(Codec, FixedKeysAreArraysOfIntegers) {
  Key32 small;
  small.fill(23);
  Key32 large;
  large.fill(24);
  // Each 23 fits in one byte, so the whole is the two-byte array head 98 20 (32 elements) followed
  // by 32 bytes.
  EXPECT_EQ(to_cbor(small).value(), cat({hex("98 20"), repeat(23, 32)}));
  // From 24 on an element takes two bytes, 18 and the value, so the size is 2 + 32 * 2 = 66. The
  // encoded size of a key therefore depends on its contents.
  EXPECT_EQ(to_cbor(large).value().size(), 66u);
  EXPECT_EQ(from_cbor<Key32>(to_cbor(large).value()), large);
  // A byte string of the right length is accepted as well.
  EXPECT_EQ(from_cbor<Key32>(cat({hex("58 20"), repeat(24, 32)})), large);
}

TEST(Codec, RecordsWriteMapsInFieldOrder) {
  EXPECT_EQ(to_cbor(expected_rec()).value(), canonical_rec());
  // Picks lengths and ids that need longer heads: 300 data bytes take a two-byte length, 200
  // characters a one-byte length, and id 300 two bytes after its head.
  Rec full = expected_rec();
  full.extra = Item{7, {}};
  full.items = {Item{1, {}}, Item{300, {}}};
  full.data.assign(300, 9);
  full.name = std::string(200, 'x');
  auto bytes = to_cbor(full).value();
  // The encoder has to return a buffer with no spare capacity, so output that grew by repeated
  // appending could fail here even with the right bytes.
  EXPECT_EQ(bytes.capacity(), bytes.size());
  EXPECT_EQ(from_cbor<Rec>(bytes), full);
}

TEST(Codec, SecretFieldsRoundTrip) {
  Sealed s;
  s.v = 3;
  s.olm = base::Secret(Bytes{9, 8, 7});
  auto bytes = to_cbor(s).value();
  // A secret is written as an ordinary byte string, 43 being the head for three bytes. Only the
  // debug form below hides the contents.
  EXPECT_EQ(bytes, cat({hex("a2"), text("v"), hex("03"), text("olm"), hex("43 09 08 07")}));
  auto back = from_cbor<Sealed>(bytes).value();
  EXPECT_TRUE(back.olm.equals(Bytes{9, 8, 7}));
  EXPECT_EQ(debug(s), "{ v: 3, olm: [redacted] }");
  // The array form of a byte field is accepted for secrets too.
  auto from_array =
      from_cbor<Sealed>(cat({hex("a2"), text("v"), hex("03"), text("olm"), hex("83 09 08 07")}));
  ASSERT_TRUE(from_array.has_value());
  EXPECT_TRUE(from_array->olm.equals(Bytes{9, 8, 7}));
}

TEST(Codec, RecordsAcceptEveryAllowedShape) {
  const Item item{5, {}};
  Rec with_extra = expected_rec();
  with_extra.extra = item;
  // Encodes the item above as a map. The key is 32 zero elements, each a single 00 byte, after the
  // array head 98 20.
  const Bytes item_map =
      cat({hex("a2"), text("id"), hex("05"), text("key"), hex("98 20"), repeat(0, 32)});
  struct Case {
    std::string name;
    Bytes cbor;
    Rec want;
  };
  // Map heads follow the number of entries present: a5 when extra is left out, a8 with two unknown
  // entries. Those two are "zz", holding the map {"x": [1, {}]}, and the integer key 1 with value
  // 2, so skipping has to cope with nesting and with keys that are not text. The tag case uses
  // heads of one, two and three bytes. In the indefinite case the first of the last two ff bytes
  // closes items and the second closes the map.
  const Case cases[] = {
      {"canonical", canonical_rec(), expected_rec()},
      {"fields in another order",
       cat({hex("a6"), text("items"), hex("80"), text("data"), hex("42 01 02"), text("name"),
            text("n"), text("extra"), hex("f6"), text("b"), hex("02"), text("a"), hex("01")}),
       expected_rec()},
      {"array form", cat({hex("86 01 02"), text("n"), hex("42 01 02 f6 80")}), expected_rec()},
      {"optional missing",
       cat({hex("a5"), text("a"), hex("01"), text("b"), hex("02"), text("name"), text("n"),
            text("data"), hex("42 01 02"), text("items"), hex("80")}),
       expected_rec()},
      {"optional present",
       cat({hex("a6"), text("a"), hex("01"), text("b"), hex("02"), text("name"), text("n"),
            text("data"), hex("42 01 02"), text("extra"), item_map, text("items"), hex("80")}),
       with_extra},
      {"unknown keys skipped with nested values",
       cat({hex("a8"), text("zz"), hex("a1 61 78 82 01 a0"), text("a"), hex("01"), text("b"),
            hex("02"), text("name"), text("n"), hex("01 02"), text("data"), hex("42 01 02"),
            text("extra"), hex("f6"), text("items"), hex("80")}),
       expected_rec()},
      {"byte field as array of integers",
       cat({hex("a6"), text("a"), hex("01"), text("b"), hex("02"), text("name"), text("n"),
            text("data"), hex("82 01 02"), text("extra"), hex("f6"), text("items"), hex("80")}),
       expected_rec()},
      {"tags before items and fields",
       cat({hex("d9 d9 f7 a6"), text("a"), hex("c1 01"), text("b"), hex("02"), text("name"),
            hex("c0"), text("n"), text("data"), hex("d8 18 42 01 02"), text("extra"), hex("f6"),
            text("items"), hex("80")}),
       expected_rec()},
      {"indefinite-length map and arrays",
       cat({hex("bf"), text("a"), hex("01"), text("b"), hex("02"), text("name"), text("n"),
            text("data"), hex("9f 01 02 ff"), text("extra"), hex("f6"), text("items"),
            hex("9f ff ff")}),
       expected_rec()},
      {"trailing bytes ignored", cat({canonical_rec(), hex("ff ff 00 61")}), expected_rec()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = from_cbor<Rec>(c.cbor);
    // Stops before the result is dereferenced below, and prints the decoder's message for the
    // shape that was refused.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(Codec, RecordDiagnostics) {
  struct Case {
    std::string name;
    Bytes cbor;
    std::string detail;
  };
  // Many inputs are maps with one bad entry and nothing else. They expect the error of that entry
  // and not a missing field, so a value is checked as it is read and absent fields are reported
  // only once the map has ended. The most negative integer is -1 - (2^64 - 1), which no 64-bit
  // signed type holds, yet its text has to be exact. The UTF-8 offset is that of the string's
  // head: one byte of map head and five of "name" come first, giving 6.
  const Case cases[] = {
      {"duplicate field",
       [] {
         // Raises the entry count from six to seven before appending a second "b". With the old
         // count the extra entry would be trailing data, which is ignored, and the record would
         // decode.
         Bytes b = canonical_rec();
         b[0] = 0xa7;
         return cat({b, text("b"), hex("03")});
       }(),
       "duplicate field `b`"},
      {"missing field",
       cat({hex("a5"), text("a"), hex("01"), text("b"), hex("02"), text("name"), text("n"),
            text("data"), hex("42 01 02"), text("extra"), hex("f6")}),
       "missing field `items`"},
      {"missing field in nested record",
       cat({hex("a6"), text("a"), hex("01"), text("b"), hex("02"), text("name"), text("n"),
            text("data"), hex("40"), text("extra"), hex("a1"), text("id"), hex("01"), text("items"),
            hex("80")}),
       "missing field `key`"},
      {"array form too short", cat({hex("85 01 02"), text("n"), hex("42 01 02 f6")}),
       "invalid length 5, expected struct Rec with 6 elements"},
      {"array form too long", cat({hex("87 01 02"), text("n"), hex("42 01 02 f6 80 00")}),
       "invalid length 7, expected struct Rec with 6 elements"},
      {"u8 too large", cat({hex("a1"), text("a"), hex("19 01 2c")}),
       "invalid value: integer `300`, expected u8"},
      {"u16 too large", cat({hex("a1"), text("b"), hex("1a 00 01 00 00")}),
       "invalid value: integer `65536`, expected u16"},
      {"negative", cat({hex("a1"), text("a"), hex("20")}),
       "invalid value: integer `-1`, expected u8"},
      {"most negative", cat({hex("a1"), text("a"), hex("3b ff ff ff ff ff ff ff ff")}),
       "invalid value: integer `-18446744073709551616`, expected u8"},
      {"text for integer", cat({hex("a1"), text("a"), text("x")}),
       "invalid type: string \"x\", expected u8"},
      {"float for integer", cat({hex("a1"), text("a"), hex("f9 3e 00")}),
       "invalid type: floating point `1.5`, expected u8"},
      {"bool for integer", cat({hex("a1"), text("a"), hex("f5")}),
       "invalid type: boolean `true`, expected u8"},
      {"null for integer", cat({hex("a1"), text("a"), hex("f6")}),
       "invalid type: null, expected u8"},
      {"bytes for text", cat({hex("a1"), text("name"), hex("41 00")}),
       "invalid type: byte array, expected a string"},
      {"integer for bytes", cat({hex("a1"), text("data"), hex("05")}),
       "invalid type: integer `5`, expected a byte string"},
      {"byte array element too large", cat({hex("a1"), text("data"), hex("82 01 19 01 00")}),
       "invalid value: integer `256`, expected u8"},
      {"wrong key length",
       cat({hex("a1"), text("items"), hex("81 a2"), text("id"), hex("00"), text("key"),
            hex("58 1f"), repeat(0, 31)}),
       "invalid length 31, expected an array of length 32"},
      {"map for list", cat({hex("a1"), text("items"), hex("a0")}),
       "invalid type: map, expected a sequence"},
      {"top level integer", hex("07"), "invalid type: integer `7`, expected struct Rec"},
      {"invalid UTF-8 text", cat({hex("a1"), text("name"), hex("62 c3 28")}),
       "invalid UTF-8 in text string at offset 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(c.cbor), c.detail);
  }
}

TEST(Codec, StructuralErrorsNameTheirOffset) {
  // Builds depth arrays of one element, each inside the last, around a single integer 0. The
  // result is depth + 1 bytes long, and the head at offset n opens level n + 1.
  auto nested = [](std::size_t depth) {
    Bytes b(depth, 0x81);
    b.push_back(0x00);
    return b;
  };
  struct Case {
    std::string name;
    Bytes cbor;
    std::string detail;
  };
  // Several inputs, such as the truncated integer, could never be a Rec, but the structural error
  // is expected and not a type error, so structure is judged first. A head cut short or refused is
  // reported at its own offset, and a missing item at the place where it would start: c1 alone
  // fails at 1, da 00 01 at 0. The 2^60 counts must be refused from the declared number, as an
  // attempt to reserve that much would fail. With 257 arrays the last head, at offset 256, is one
  // level too deep.
  const Case cases[] = {
      {"empty input", {}, "unexpected end of input at offset 0"},
      {"truncated integer", hex("19 01"), "unexpected end of input at offset 0"},
      {"byte string longer than input",
       cat({hex("a1"), text("data"), hex("5b 00 00 00 01 00 00 00 00 01")}),
       "unexpected end of input at offset 6"},
      {"array claiming 2^60 elements", hex("9b 10 00 00 00 00 00 00 00 00 00"),
       "unexpected end of input: 1152921504606846976 elements declared at offset 0"},
      {"map claiming 2^60 entries", hex("bb 10 00 00 00 00 00 00 00 00 00"),
       "unexpected end of input: 1152921504606846976 entries declared at offset 0"},
      {"reserved additional information", hex("1c"), "malformed or unsupported item at offset 0"},
      {"lone break", hex("ff"), "unexpected break at offset 0"},
      {"break in a definite array", hex("82 01 ff"), "unexpected break at offset 2"},
      {"break after a key", hex("bf 61 61 ff"), "unexpected break at offset 3"},
      {"break after a tag", hex("9f c1 ff"), "unexpected break at offset 2"},
      {"unterminated indefinite array", hex("9f 01 02"), "unexpected end of input at offset 3"},
      {"indefinite byte string", hex("5f 41 00 ff"),
       "indefinite-length strings are not supported at offset 0"},
      {"too deep", nested(257), "recursion limit exceeded at offset 256"},
      {"tag without item", hex("c1"), "unexpected end of input at offset 1"},
      {"tag with truncated number", hex("da 00 01"), "unexpected end of input at offset 0"},
      {"tag with reserved number size", hex("dc 00"), "malformed or unsupported item at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(c.cbor), c.detail);
  }
  // The deepest nesting allowed: 256 array heads and the integer give 257, the length of the item
  // in bytes.
  EXPECT_EQ(validate(nested(256)), 257u);
}

TEST(Codec, EveryTruncationOfAValidItemFailsCleanly) {
  Rec full = expected_rec();
  full.extra = Item{77, {}};
  full.items = {Item{1, {}}};
  auto bytes = to_cbor(full).value();
  // Goes through each proper prefix, from the empty one to the one that lacks just the last byte.
  // The full length is left out because it decodes.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    Bytes prefix(bytes.begin(), bytes.begin() + static_cast<long>(n));
    auto r = from_cbor<Rec>(prefix);
    ASSERT_FALSE(r.has_value()) << n;
    // Compares only the start of the text, because a cut can be reported either with an offset or
    // with the number of elements or entries declared.
    EXPECT_TRUE(r.error().detail.starts_with("unexpected end of input")) << r.error().detail;
  }
}

TEST(Codec, IntegerWidthLimitsAreExact) {
  // The largest value of each width has to be accepted, here 255 for u8, followed by 65535 for u16
  // and 2^32 - 1 for u32.
  EXPECT_EQ(from_cbor<Wrap<std::uint8_t>>(cat({hex("a1"), text("x"), hex("18 ff")}))->value, 255);
  EXPECT_EQ(from_cbor<Wrap<std::uint16_t>>(cat({hex("a1"), text("x"), hex("19 ff ff")}))->value,
            65535);
  EXPECT_EQ(
      from_cbor<Wrap<std::uint32_t>>(cat({hex("a1"), text("x"), hex("1a ff ff ff ff")}))->value,
      0xffffffffu);
  // One past the u32 limit: 2^32 is 4294967296 and needs the eight-byte form. It has to be
  // refused, not cut down to 0.
  EXPECT_EQ(
      from_cbor<Wrap<std::uint32_t>>(cat({hex("a1"), text("x"), hex("1b 00 00 00 01 00 00 00 00")}))
          .error()
          .detail,
      "invalid value: integer `4294967296`, expected u32");
}

TEST(Codec, DebugFormShowsFieldsBytesTextAndOptionals) {
  Rec r = expected_rec();
  r.name = "say \"hi\"";
  // Text is quoted with inner quotes escaped, while bytes appear as a list of decimal numbers. An
  // empty optional prints as None and keeps its place in the output.
  EXPECT_EQ(debug(r),
            "Rec { a: 1, b: 2, name: \"say \\\"hi\\\"\", data: [1, 2], extra: None, items: [] }");
  r.extra = Item{3, {}};
  // Looks only for the start of the nested record, which is enough to show the Some wrapper
  // without spelling out 32 key bytes.
  EXPECT_NE(debug(r).find("extra: Some(Item { id: 3, key: [0, 0,"), std::string::npos);
}

TEST(Codec, ErrorTexts) {
  // The kind selects the prefix and the detail follows unchanged. The other tests compare detail
  // alone, so this is where the prefixes are fixed.
  EXPECT_EQ((ProtoError{ProtoError::Kind::Encode, "x"}).message(), "CBOR serialization failed: x");
  EXPECT_EQ((ProtoError{ProtoError::Kind::Decode, "y"}).message(),
            "CBOR deserialization failed: y");
}

}  // namespace
}  // namespace qelvo::proto
