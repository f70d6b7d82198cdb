/*
 * Checks the text, CBOR and hashing behaviour of 32-byte addresses, in both the accepted and the
 * refused forms. Expected strings come from a second bech32 encoder written here, so a mistake
 * shared by the tested encoder and decoder still shows. Bytes pass through groups_of into 5-bit
 * groups, then through encode, which appends a checksum computed by polymod. Because encode takes
 * the prefix, groups and checksum constant as given, a test can spoil one property and keep the
 * checksum valid, so that the intended check is the one that fails.
 */
#include "proto/address.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "tests/proto/cbor_bytes.h"

namespace qelvo::proto {
namespace {

using testing::Bytes;
using testing::cat;
using testing::hex;
using testing::repeat;

// An independent bech32 writer for building test strings the address code
// must refuse: other prefixes, the bech32m constant, odd payload lengths.
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
// The two variants differ just in this constant, so the same prefix and groups encoded with the
// other one fail as the wrong variant, not as a damaged string.
constexpr std::uint32_t kBech32 = 1;
constexpr std::uint32_t kBech32m = 0x2bc830a3;

// Runs the bech32 checksum over 5-bit values. The state starts at 1, not 0, so that leading zero
// values still change the result.
std::uint32_t polymod(const std::vector<std::uint8_t>& v) {
  const std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (auto x : v) {
    // The state holds 30 bits. Its top five are taken out here to choose which generators are
    // mixed in, and the mask below keeps the other 25, so the shift by five cannot outgrow 30
    // bits.
    std::uint32_t b = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ x;
    for (int i = 0; i < 5; ++i) chk ^= ((b >> i) & 1) ? gen[i] : 0;
  }
  return chk;
}

// Each group must be below 32, since it indexes kCharset. Prefix and length are not checked, which
// lets the tests build strings that the decoder must refuse.
std::string encode(std::string_view hrp, const std::vector<std::uint8_t>& groups,
                   std::uint32_t constant) {
  std::vector<std::uint8_t> v;
  // The checksum covers the prefix as the high bits of each character, a zero, then the low five
  // bits: "bc" (0x62, 0x63) becomes 3, 3, 0, 2, 3.
  for (char c : hrp) v.push_back(static_cast<std::uint8_t>(c) >> 5);
  v.push_back(0);
  for (char c : hrp) v.push_back(static_cast<std::uint8_t>(c) & 31);
  v.insert(v.end(), groups.begin(), groups.end());
  // Six zero groups hold the checksum's place while it is computed; without them the decoder's sum
  // over the full string would not come to the constant.
  v.insert(v.end(), 6, 0);
  std::uint32_t pm = polymod(v) ^ constant;
  std::string out(hrp);
  out += '1';
  for (auto g : groups) out += kCharset[g];
  // The highest five bits go first: the shifts run 25, 20, down to 0.
  for (int i = 0; i < 6; ++i) out += kCharset[(pm >> (5 * (5 - i))) & 31];
  return out;
}

// Bytes to 5-bit groups, padding the tail with zero bits.
std::vector<std::uint8_t> groups_of(const Bytes& bytes) {
  // 32 bytes are 256 bits, giving 51 full groups and one left-over bit, so 52 groups; 20 bytes are
  // 160 bits and fill 32 groups with no padding.
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : bytes) {
    // Bits already written stay in acc and are masked off or shifted out later. At most four bits
    // are pending here, so no more than twelve are ever needed.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back((acc >> bits) & 31);
    }
  }
  if (bits) out.push_back((acc << (5 - bits)) & 31);
  return out;
}

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// Values wrap at 256: start 0x80 with step 37 gives 128, 165, 202, 239, then 20.
Address address_of(std::uint8_t start, std::uint8_t step) {
  Address a;
  for (std::size_t i = 0; i < 32; ++i) a.bytes[i] = static_cast<std::uint8_t>(start + i * step);
  return a;
}

TEST(Address, TextFormRoundTripsInEitherCase) {
  const Address cases[] = {address_of(0, 0), address_of(0xff, 0), address_of(0, 1),
                           address_of(0x80, 37)};
  for (const auto& a : cases) {
    std::string text = to_bech32(a);
    SCOPED_TRACE(text);
    // Five prefix characters, the separator, 52 groups and six checksum characters make 64.
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.substr(0, 6), "qelvo1");
    EXPECT_EQ(text, encode("qelvo", groups_of({a.bytes.begin(), a.bytes.end()}), kBech32));
    EXPECT_EQ(from_bech32(text), a);
    EXPECT_EQ(from_bech32(upper(text)), a);
    // Typed or pasted text keeps its surrounding white space out of the decoder.
    EXPECT_EQ(parse_address(" \t" + text + "\r\n"), a);
    // These three bytes are the UTF-8 ideographic space, so trimming must cover more than ASCII
    // white space.
    EXPECT_EQ(parse_address("\xE3\x80\x80" + text), a);
    EXPECT_EQ(debug(a), "Address(" + text + ")");
  }
}

// Inputs with several faults pin the order: a foreign prefix is reported before the bech32m
// variant, and the variant before a 20-byte length.
TEST(Address, DecodingChecksRunInOrderWithExactTexts) {
  const Bytes key(32, 0x5a);
  const std::string good = to_bech32(Address{[] {
    Key32 k;
    k.fill(0x5a);
    return k;
  }()});
  std::string flipped = good;
  // The replacement is also a valid data character, so the checksum is what fails, not the
  // character check.
  flipped[20] = flipped[20] == 'q' ? 'p' : 'q';
  std::string one_upper = good;
  // The search starts after "qelvo1" and skips digits, which have no case; stopping at the first
  // letter leaves the rest lower-case, so the text is mixed.
  for (std::size_t i = 6; i < one_upper.size(); ++i) {
    if (one_upper[i] >= 'a' && one_upper[i] <= 'z') {
      one_upper[i] = static_cast<char>(one_upper[i] - 32);
      break;
    }
  }

  const Bytes twenty(20, 0x11);
  const Bytes thirty_three(33, 0);
  // Changes the final group before encode computes the checksum. For bytes of 0x5a that group is
  // one data bit, 0, and four padding bits; 0x0b is 01011, which keeps the data bit and sets
  // padding bits.
  auto with_bits = [](std::vector<std::uint8_t> groups, std::uint8_t last) {
    groups.back() = last;
    return groups;
  };

  using K = AddressError::Kind;
  struct Case {
    std::string name;
    std::string text;
    K kind;
    std::string message;
  };
  // In the last case 51 groups carry 255 bits, or 31 bytes and seven spare bits. More than four
  // spare bits is bad padding even when all are zero, and this is reported ahead of the wrong
  // length.
  const Case cases[] = {
      {"empty", "", K::Bech32, "invalid bech32: missing human-readable separator, \"1\""},
      {"no separator", "qelvoqqqqqq", K::Bech32,
       "invalid bech32: missing human-readable separator, \"1\""},
      {"empty prefix", encode("", groups_of(key), kBech32), K::Bech32,
       "invalid bech32: invalid length"},
      {"prefix too long", std::string(84, 'a') + "1qqqqqq", K::Bech32,
       "invalid bech32: invalid length"},
      {"leading space", " " + good, K::Bech32, "invalid bech32: invalid character (code= )"},
      {"trailing newline", good + "\n", K::Bech32, "invalid bech32: invalid character (code=\n)"},
      {"mixed-case prefix", "Qelvo1" + good.substr(6), K::Bech32,
       "invalid bech32: mixed-case strings not allowed"},
      {"one upper-case letter", one_upper, K::Bech32,
       "invalid bech32: mixed-case strings not allowed"},
      {"b in data", good.substr(0, 30) + "b" + good.substr(31), K::Bech32,
       "invalid bech32: invalid character (code=b)"},
      {"i in data", good.substr(0, 30) + "i" + good.substr(31), K::Bech32,
       "invalid bech32: invalid character (code=i)"},
      {"o in data", good.substr(0, 30) + "o" + good.substr(31), K::Bech32,
       "invalid bech32: invalid character (code=o)"},
      {"non-ASCII in data", good.substr(0, 30) + "\xc3\xa9" + good.substr(31), K::Bech32,
       "invalid bech32: invalid character (code=\xc3\xa9)"},
      {"too short", "qelvo1qqqqq", K::Bech32, "invalid bech32: invalid length"},
      {"one changed character", flipped, K::Bech32, "invalid bech32: invalid checksum"},
      {"foreign prefix", encode("bc", groups_of(key), kBech32), K::WrongPrefix,
       "wrong human-readable prefix: expected `qelvo`, got `bc`"},
      {"foreign prefix upper case", upper(encode("bc", groups_of(twenty), kBech32m)),
       K::WrongPrefix, "wrong human-readable prefix: expected `qelvo`, got `bc`"},
      {"bech32m", encode("qelvo", groups_of(key), kBech32m), K::WrongVariant,
       "wrong checksum variant: expected bech32 (BIP173), not bech32m"},
      {"bech32m of 20 bytes", encode("qelvo", groups_of(twenty), kBech32m), K::WrongVariant,
       "wrong checksum variant: expected bech32 (BIP173), not bech32m"},
      {"20 bytes", encode("qelvo", groups_of(twenty), kBech32), K::WrongLength,
       "wrong payload length: expected 32 bytes, got 20"},
      {"33 bytes", encode("qelvo", groups_of(thirty_three), kBech32), K::WrongLength,
       "wrong payload length: expected 32 bytes, got 33"},
      {"no data", encode("qelvo", {}, kBech32), K::WrongLength,
       "wrong payload length: expected 32 bytes, got 0"},
      {"non-zero padding bits", encode("qelvo", with_bits(groups_of(key), 0x0b), kBech32),
       K::Bech32, "invalid bech32: invalid padding"},
      {"seven leftover bits", encode("qelvo", std::vector<std::uint8_t>(51, 0), kBech32), K::Bech32,
       "invalid bech32: invalid padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = from_bech32(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Callers can also read the found prefix and length from the error's own fields, without parsing
  // the message.
  EXPECT_EQ(from_bech32(encode("bc", groups_of(key), kBech32)).error().detail, "bc");
  EXPECT_EQ(from_bech32(encode("qelvo", groups_of(twenty), kBech32)).error().length, 20u);
}

TEST(Address, CborFormIsA32ByteStringAndAcceptsAnArray) {
  Address a = address_of(1, 3);
  Bytes raw(a.bytes.begin(), a.bytes.end());
  // 58 20 is the CBOR head of a byte string of 0x20, or 32, bytes. Writing uses this form; the
  // array form is accepted on reading.
  EXPECT_EQ(to_cbor(a).value(), cat({hex("58 20"), raw}));
  EXPECT_EQ(from_cbor<Address>(cat({hex("58 20"), raw})), a);
  EXPECT_EQ(from_cbor<Address>(testing::uint_array(raw)), a);

  struct Bad {
    std::string name;
    Bytes cbor;
    std::string detail;
  };
  // The array with a large element has the right count of 32, and 19 01 00 encodes 256, so the
  // element's range is what fails, not the length.
  const Bad bad[] = {
      {"31-byte string", cat({hex("58 1f"), repeat(1, 31)}),
       "invalid length 31, expected 32 raw address bytes"},
      {"33-byte string", cat({hex("58 21"), repeat(1, 33)}),
       "invalid length 33, expected 32 raw address bytes"},
      {"array of 31", testing::uint_array(repeat(1, 31)),
       "invalid length 31, expected 32 raw address bytes"},
      {"array with a large element", cat({hex("98 20 19 01 00"), repeat(0, 31)}),
       "invalid value: integer `256`, expected u8"},
      {"text", testing::text("qelvo1"),
       "invalid type: string \"qelvo1\", expected 32 raw address bytes"},
      {"map", hex("a0"), "invalid type: map, expected 32 raw address bytes"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto r = from_cbor<Address>(b.cbor);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ProtoError::Kind::Decode);
    EXPECT_EQ(r.error().detail, b.detail);
  }
}

// Equal addresses must hash alike, or the repeated one would be stored twice and the size would be
// 3.
TEST(Address, UsableAsHashKey) {
  std::unordered_set<Address> set{address_of(0, 1), address_of(0, 1), address_of(1, 1)};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace qelvo::proto
