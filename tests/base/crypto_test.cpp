/*
 * Checks hashes, key derivation, decryption, signatures, key exchange checks, Base64 and random
 * bytes against fixed vectors and against input that must be refused. Test data is written as hex
 * or plain literals, turned into bytes by three small helpers, passed to the function under test
 * and compared with the expected bytes. Functions that can refuse return something testable as a
 * bool, so a success is asserted before its value is read. No state is shared between tests.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace qelvo::base {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads two digits at a time, so "0b72" gives the bytes 0x0b and 0x72. The bound i + 1 < size
// drops an odd last digit, and empty text gives no bytes.
Bytes hex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Copies at most N bytes and leaves the rest zero, so a short literal is filled up at its end. The
// curve tests depend on this: hex_array<32>("01") is 1 followed by 31 zero bytes, which is the
// number 1 in their little-endian encoding.
template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view s) {
  const Bytes b = hex(s);
  std::array<std::uint8_t, N> out{};
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

// The bytes hold no terminating zero. The conversion to unsigned keeps "\xfb" as 0xfb even where
// char is signed.
Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256({}),
            hex_array<32>("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_EQ(sha256(text("abc")),
            hex_array<32>("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Sha256, PiecesGiveTheOneShotDigestAndFinishStartsOver) {
  // Longer than one block so that pieces straddle block boundaries.
  Bytes data(200);
  // The factor 7 is odd, so the 200 bytes are all different modulo 256, and a piece that is lost,
  // repeated or out of order changes the data hashed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const Sha256Digest whole = sha256(data);

  Sha256 h;
  const std::span<const std::uint8_t> all(data);
  // The first two pieces fill one 64-byte block exactly, the empty piece must add nothing, and the
  // last 136 bytes are two blocks and 8 bytes over.
  h.update(all.first(1)).update(all.subspan(1, 63)).update({}).update(all.subspan(64));
  EXPECT_EQ(h.finish(), whole);

  // The same object is used again without a reset, so this matches only if finish() left it in its
  // starting state.
  h.update(text("abc"));
  EXPECT_EQ(h.finish(), sha256(text("abc")));

  // A moved hasher must carry on as the source would have; here that is from the fresh state left
  // by finish().
  Sha256 moved = std::move(h);
  moved.update(data);
  EXPECT_EQ(moved.finish(), whole);
}

// RFC 5869, test cases 1 and 3 (the second has no salt and no info).
// SipHash-2-4 with key 00..0f over 00..(n-1), from the algorithm's paper and
// reference vectors; the other key shows that the key matters.
TEST(ShortHash, ReferenceVectorsAndKeyDependence) {
  std::array<std::uint8_t, kShortHashKeyBytes> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> message;
  EXPECT_EQ(short_hash(key, message), 0x726fdb47dd0e0e31u);
  // Fifteen bytes are one full 8-byte word and seven left over, so both the word loop and the tail
  // are covered.
  for (std::uint8_t i = 0; i < 15; ++i) message.push_back(i);
  EXPECT_EQ(short_hash(key, message), 0xa129ca6149be45e5u);
  // One flipped key bit with the message unchanged must give another hash.
  key[0] ^= 1;
  EXPECT_NE(short_hash(key, message), 0xa129ca6149be45e5u);
}

TEST(Hkdf, Rfc5869Vectors) {
  const Bytes ikm(22, 0x0b);
  Bytes salt;
  for (std::uint8_t i = 0; i <= 0x0c; ++i) salt.push_back(i);
  Bytes info;
  for (std::uint8_t i = 0xf0; i <= 0xf9; ++i) info.push_back(i);

  // 42 bytes need two 32-byte output blocks, the second cut to 10 bytes.
  auto okm = hkdf_sha256(ikm, salt, info, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(Bytes(okm->bytes().begin(), okm->bytes().end()),
            hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b88718"
                "5865"));

  okm = hkdf_sha256(ikm, {}, {}, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(Bytes(okm->bytes().begin(), okm->bytes().end()),
            hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a"
                "96c8"));
}

TEST(Hkdf, LengthLimits) {
  const Bytes ikm(32, 1);
  // HKDF numbers its blocks with one byte, so SHA-256 can give at most 255 * 32 = 8160 bytes. The
  // tests sit on that limit and one past it, and a length of zero is refused too.
  EXPECT_FALSE(hkdf_sha256(ikm, {}, {}, 0));
  EXPECT_FALSE(hkdf_sha256(ikm, {}, {}, 255 * 32 + 1));
  auto longest = hkdf_sha256(ikm, {}, {}, 255 * 32);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 255u * 32u);
}

TEST(Hmac, Rfc4231VectorsAndComparison) {
  // Test cases 1 and 2 of RFC 4231.
  EXPECT_EQ(hmac_sha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), text("Hi There")),
            hex_array<32>("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
  EXPECT_EQ(hmac_sha256(text("Jefe"), text("what do ya want for nothing?")),
            hex_array<32>("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));

  EXPECT_TRUE(equal_in_constant_time(text("same"), text("same")));
  EXPECT_FALSE(equal_in_constant_time(text("same"), text("sane")));
  // "sam" is a prefix of "same", so the length has to count as well as the shared bytes.
  EXPECT_FALSE(equal_in_constant_time(text("same"), text("sam")));
  EXPECT_TRUE(equal_in_constant_time({}, {}));
}

// The ciphertext was made with `openssl enc -aes-256-cbc`, which pads with
// PKCS#7: 34 bytes of text and 14 of padding.
TEST(Aes256Cbc, DecryptsAndRefusesBadPaddingOrLength) {
  const auto key =
      hex_array<32>("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto iv = hex_array<16>("000102030405060708090a0b0c0d0e0f");
  const Bytes cipher =
      hex("64edcb4b9edb91cf92e4be2a0c7aecdcfca837e08db6aa0d96b10dd358a9d9b5"
          "6755fc509395a778281cd299ceda4818");
  auto plain = aes256_cbc_decrypt(key, iv, cipher);
  ASSERT_TRUE(plain);
  // The last byte of the decrypted 48 is 14, the padding length, which leaves 34.
  EXPECT_EQ(plain->view(), "a pickle test text of 34 bytes ...");

  struct Case {
    const char* name;
    Bytes input;
  };
  // Byte 32 of the text is '.', 0x2e or 46, which is more than a 16-byte block can hold as
  // padding. Empty input is refused because PKCS#7 adds at least one byte, so even an empty text
  // encrypts to a whole block.
  const Case refused[] = {
      // Two whole blocks whose last byte is text, not padding.
      {"no padding", Bytes(cipher.begin(), cipher.begin() + 32)},
      {"not whole blocks", Bytes(cipher.begin(), cipher.end() - 1)},
      {"empty", {}},
  };
  for (const Case& c : refused) EXPECT_FALSE(aes256_cbc_decrypt(key, iv, c.input)) << c.name;
}

TEST(Pbkdf2, KnownOutputs) {
  struct Case {
    std::uint32_t iterations;
    std::string_view want;
  };
  const Case cases[] = {
      {1,
       "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bfe94"
       "3c0"
       "8f050235d7d68b1da55e63f73b60a57fce"},
      {2,
       "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53cf76cab2868a39b9f7840edce4fe"
       "f5a"
       "82be67335c77a6068e04112754f27ccf4e"},
  };
  for (const Case& c : cases) {
    // 64 bytes are exactly one SHA-512 output, so the two cases differ only in the iteration
    // count.
    Secret out = pbkdf2_hmac_sha512(text("password"), text("salt"), c.iterations, 64);
    EXPECT_EQ(Bytes(out.bytes().begin(), out.bytes().end()), hex(c.want)) << c.iterations;
  }
}

// RFC 8032, section 7.1, tests 1 and 2.
TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    std::string_view seed, public_key, message, signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9"
       "b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "1"
       "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Case& c : cases) {
    const auto seed = hex_array<32>(c.seed);
    const Bytes message = hex(c.message);
    Ed25519KeyPair pair = ed25519_keypair_from_seed(seed);
    EXPECT_EQ(pair.public_key, hex_array<32>(c.public_key));
    // Ed25519 signing uses no randomness, so the signature can be compared byte for byte.
    const Ed25519Signature sig = ed25519_sign(pair.secret_key, message);
    EXPECT_EQ(sig, hex_array<64>(c.signature));
    EXPECT_TRUE(ed25519_verify(pair.public_key, message, sig));
  }
}

// Signatures that a lax verifier accepts and the strict one must refuse,
// beside plain forgeries.
TEST(Ed25519, VerifyIsStrict) {
  const auto seed =
      hex_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const Ed25519KeyPair pair = ed25519_keypair_from_seed(seed);
  const Bytes message = text("challenge");
  const Ed25519Signature good = ed25519_sign(pair.secret_key, message);

  // S + L, where L is the group order: the same scalar written non-canonically.
  const auto order =
      hex_array<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Ed25519Signature s_plus_l = good;
  unsigned carry = 0;
  // S is the second half of the signature, little-endian, so the addition runs from byte 32
  // upwards: a sum of 0x1ff stores 0xff and carries 1. S is below L and L is below 2^253, so the
  // result fits in 32 bytes and no carry is lost. L times the base point is the identity, so only
  // a range check on S can tell the two forms apart.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = s_plus_l[32 + i] + order[i] + carry;
    s_plus_l[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }

  // The identity point as key, R the identity and S zero: the verification
  // equation holds for every message.
  const auto identity = hex_array<32>("01");
  // R takes bytes 0 to 31 and S the rest, so setting the first byte to 1 encodes the identity as R
  // and leaves S zero.
  Ed25519Signature identity_sig{};
  identity_sig[0] = 1;

  Ed25519Signature flipped = good;
  // Byte 10 lies in R, so S stays valid and the refusal has to come from the verification equation
  // or from decoding R.
  flipped[10] ^= 0x01;
  Bytes other_message = message;
  other_message[0] ^= 0x01;

  struct Case {
    std::string_view name;
    Ed25519PublicKey key;
    Bytes message;
    Ed25519Signature sig;
  };
  const Case cases[] = {
      {"non-canonical S", pair.public_key, message, s_plus_l},
      {"small-order key and R", identity, message, identity_sig},
      {"flipped signature bit", pair.public_key, message, flipped},
      {"other message", pair.public_key, other_message, good},
      {"key not on the curve", hex_array<32>("02"), message, good},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ed25519_verify(c.key, c.message, c.sig)) << c.name;
  }
}

TEST(X25519, SmallOrderKeys) {
  // u = 0 and u = 1 have small order; so does u = p - 1.
  EXPECT_TRUE(x25519_small_order(hex_array<32>("00")));
  EXPECT_TRUE(x25519_small_order(hex_array<32>("01")));
  // The bytes are little-endian and p is 2^255 - 19, whose lowest byte is 0xed, so 0xec at the
  // front makes p - 1.
  EXPECT_TRUE(x25519_small_order(
      hex_array<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
  // The base point u = 9 and the RFC 7748 example public key do not.
  EXPECT_FALSE(x25519_small_order(hex_array<32>("09")));
  EXPECT_FALSE(x25519_small_order(
      hex_array<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")));
}

TEST(Base64, UnpaddedStandardAlphabet) {
  struct Case {
    std::string_view plain, encoded;
  };
  // The lengths 1, 2 and 3 cover each possible ending without '='. The bytes fb ff split into the
  // six-bit values 62, 63 and 60, which reaches both '+' and '/'.
  const Case cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(text(c.plain)), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded), std::optional(text(c.plain))) << c.encoded;
  }
}

TEST(Base64, RefusesOtherForms) {
  // In turn: padding, a foreign character, the URL alphabet, a space, a lone character that holds
  // only six bits, and unused bits that are not zero. "Zg" decodes to "f" with four spare zero
  // bits; "Zh" would give the same byte with the last spare bit set, so accepting it would allow
  // two spellings.
  for (std::string_view bad : {"Zg==", "Zm9v!", "-_8", "Zm9v Zg", "Z", "Zh"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  // The form that writes into a given buffer succeeds only when the decoded length equals the
  // buffer's size.
  std::array<std::uint8_t, 3> three{};
  EXPECT_TRUE(base64_decode("Zm9v", three));
  EXPECT_EQ(three, (std::array<std::uint8_t, 3>{'f', 'o', 'o'}));
  std::array<std::uint8_t, 2> two{};
  EXPECT_FALSE(base64_decode("Zm9v", two));  // does not fit
  std::array<std::uint8_t, 4> four{};
  EXPECT_FALSE(base64_decode("Zm9v", four));  // does not fill
}

TEST(Random, FillsWhatIsAsked) {
  const Bytes a = random_bytes(32);
  const Bytes b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);  // equal only with probability 2^-256
  EXPECT_TRUE(random_bytes(0).empty());
  // An empty span is a valid request and has nothing to fill.
  random_bytes(std::span<std::uint8_t>{});
  EXPECT_EQ(random_secret(16).size(), 16u);
}

}  // namespace
}  // namespace qelvo::base
