/*
 * Pins key derivation and cell encryption from two sides. Fixed vectors fix the exact keys that
 * derive_key yields and a sealed cell that open must read, while the other tests seal under random
 * keys and check what open accepts and refuses. Failures are compared by error kind, so a bad salt
 * stays distinct from a cell that does not open.
 */
#include "client/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qelvo::client {
namespace {

// Consumes two digits per byte. A trailing odd digit is dropped, since the loop needs i + 1 inside
// the string, and std::stoi throws on a pair with no leading hex digit.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

std::vector<std::uint8_t> salt_0_to_15() {
  std::vector<std::uint8_t> salt(16);
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  return salt;
}

// Vectors computed with an independent Argon2id and ChaCha20-Poly1305
// implementation, so a wrong cost parameter or a different cell layout
// (nonce first, tag last, no associated data) shows up here.
TEST(CryptoTest, MatchesIndependentVectors) {
  struct Case {
    std::string_view passphrase;
    std::string_view key_hex;
  };
  const Case cases[] = {
      {"correct horse", "d00b90c40f918cf889780d7d3a9ec3c2b1719df87dc5e4d4d93ea6163db04e17"},
      {"", "31548c3f7ac123313b17ce8558728d7a646713a864818d8ed9bb99771b7b1a4c"},
  };
  for (const auto& c : cases) {
    auto key = derive_key(bytes(c.passphrase), salt_0_to_15());
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_TRUE(key->equals(from_hex(c.key_hex))) << "passphrase '" << c.passphrase << "'";
  }

  const auto key = from_hex(cases[0].key_hex);
  // 51 bytes: a 12-byte nonce (64 to 6f), 23 bytes of ciphertext and a 16-byte tag.
  const auto sealed = from_hex(
      "6465666768696a6b6c6d6e6f3a689e367fe22228843264ae91e3297213121d5634a7140ecabf55fbbf355882d6c3"
      "a85b4c2d1f");
  auto plain = open(key, sealed);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->view(), "qelvo-vault-verifier-v1");
}

TEST(CryptoTest, SaltOfWrongLengthIsAKdfError) {
  // 15 and 17 sit on either side of the 16 bytes that the vectors above use.
  for (std::size_t n : {0u, 15u, 17u, 32u}) {
    auto key = derive_key(bytes("pw"), std::vector<std::uint8_t>(n, 7));
    ASSERT_FALSE(key) << n;
    EXPECT_EQ(key.error().kind(), CliError::Kind::Kdf);
  }
}

TEST(CryptoTest, SealRoundTripsWithFreshNonces) {
  const auto key = random_bytes(32);
  for (std::string_view text :
       {std::string_view(""), std::string_view("x"),
        std::string_view("a longer message body \xE4\xBD\xA0\xE5\xA5\xBD")}) {
    auto a = seal(key, bytes(text));
    auto b = seal(key, bytes(text));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), text.size() + 28);
    // Key and text are the same, so equal cells would mean a repeated nonce.
    EXPECT_NE(*a, *b);
    auto plain = open(key, *a);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->view(), text);
  }
}

TEST(CryptoTest, OpenRejectsShortAlteredAndForeignCells) {
  const auto key = random_bytes(32);
  const auto sealed = *seal(key, bytes("hello"));
  // Flips the lowest bit of one byte in a copy, leaving the sealed cell intact for the later rows.
  auto flipped = [&](std::size_t at) {
    auto v = sealed;
    v[at] ^= 0x01;
    return v;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> cell;
  };
  // "hello" seals to 33 bytes, so index 12 is the first ciphertext byte and 32 the last tag byte.
  // A cell of 27 bytes is one short of nonce plus tag.
  const std::vector<Case> cases = {
      {"empty", key, {}},
      {"shorter than a nonce", key, std::vector<std::uint8_t>(11, 0)},
      {"nonce only", key, std::vector<std::uint8_t>(12, 0)},
      {"no room for the tag", key, std::vector<std::uint8_t>(27, 0)},
      {"nonce altered", key, flipped(0)},
      {"ciphertext altered", key, flipped(12)},
      {"tag altered", key, flipped(sealed.size() - 1)},
      {"truncated", key, {sealed.begin(), sealed.end() - 1}},
      {"other key", random_bytes(32), sealed},
  };
  for (const auto& c : cases) {
    auto plain = open(c.key, c.cell);
    ASSERT_FALSE(plain) << c.name;
    EXPECT_EQ(plain.error().kind(), CliError::Kind::Decrypt) << c.name;
  }
}

}  // namespace
}  // namespace qelvo::client
