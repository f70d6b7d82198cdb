/*
 * Pins the path from a typed phrase to a signing key: words are parsed to entropy and a canonical
 * phrase, that phrase gives a seed, and the seed gives an Ed25519 identity. The Bip39 tests cover
 * the phrase and seed steps, the Identity tests the key, its signatures and the refusal of bad
 * phrases. Expected values are fixed hex strings that must not be adjusted to suit a code change,
 * because a different result means that existing phrases no longer lead to their identities. The
 * last test closes the loop by recovering freshly generated identities from their phrases.
 */
#include "core/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/mnemonic.h"

namespace qelvo::core {
namespace {

// Turns each pair of digits into one byte, so "7f7f" gives two bytes of 127. An odd last digit
// would be dropped without notice, which is acceptable only because the inputs are the literals
// below.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

// Writes the high half of a byte first, so 0xab becomes "ab". The digits must stay lower case
// because results are compared with the expected literals as text.
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Each word stands for 11 bits and "abandon" is word 0 of the list. Twelve words carry 128 bits of
// entropy and 4 of checksum, so all-zero entropy still ends in another word: its checksum is 3,
// the index of "about".
constexpr std::string_view kAbandon12 =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
// Here 24 words carry 256 bits of entropy and 8 of checksum, and the last word again differs
// because it holds the checksum.
constexpr std::string_view kAbandon24 =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon art";

// Published BIP39 vectors (entropy, phrase, seed under the passphrase "TREZOR"),
// plus the seed under the empty passphrase that identities are derived from.
struct Bip39Vector {
  // Hex text: 32 digits belong to a 12-word phrase, 64 to a 24-word one.
  std::string_view entropy;
  std::string_view phrase;
  std::string_view seed_trezor;
  std::string_view seed_empty;
};
// Adjacent literals join, so the pieces of a seed form one string of 128 digits, the 64 bytes of a
// BIP39 seed.
constexpr Bip39Vector kBip39Vectors[] = {
    {"00000000000000000000000000000000", kAbandon12,
     "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2cf"
     "1"
     "41630c7a3c4ab7c81b2f001698e7463b04",
     "5eb00bbddcf069084889a8ab9155568165f5c453ccb85e70811aaed6f6da5fc19a5ac40b389cd370d086206dec8aa"
     "6"
     "c43daea6690f20ad3d8d48b2d2ce9e38e4"},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
     "legal winner thank year wave sausage worth useful legal winner thank yellow",
     "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6fa457fe1296106559a3c80937a1c10"
     "6"
     "9be3a3a5bd381ee6260e8d9739fce1f607",
     "878386efb78845b3355bd15ea4d39ef97d179cb712b77d5c12b6be415fffeffe5f377ba02bf3f8544ab800b955e51"
     "f"
     "bff09828f682052a20faa6addbbddfb096"},
    {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
     "ac27495480225222079d7be181583751e86f571027b0497b5b5d11218e0a8a13332572917f0f8e5a589620c6f15b1"
     "1"
     "c61dee327651a14c34e18231052e48c069",
     "b6a6d8921942dd9806607ebc2750416b289adea669198769f2e15ed926c3aa92bf88ece232317b4ea463e84b0fcd3"
     "b"
     "53577812ee449ccc448eb45e6f544e25b6"},
    {"9e885d952ad362caeb4efe34a8e91bd2",
     "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic",
     "274ddc525802f7c828d8ef7ddbcdc5304e87ac3535913611fbbfa986d0c9e5476c91689f9c8a54fd55bd38606aa6a"
     "8"
     "595ad213d4c9c9f9aca3fb217069a41028",
     "e2f88a043776c828063d4c3c97173944d32cf847a925b6e40b0b8bd0b4bead3ba734bdda5250d4698b310a71c9934"
     "e"
     "1a48e562315ce22bf85f89459df0e73a6c"},
    {"0000000000000000000000000000000000000000000000000000000000000000", kAbandon24,
     "bda85446c68413707090a52022edd26a1c9462295029f2e60cd7c4f2bbd3097170af7a4d73245cafa9c3cca8d561a"
     "7"
     "c3de6f5d4a10be8ed2a5e608d68f92fcc8",
     "408b285c123836004f4b8842c89324c1f01382450c0d439af345ba7fc49acf705489c6fc77dbd4e3dc1dd8cc6bc9f"
     "0"
     "43db8ada1e243c4a0eafb290d399480840"},
};

TEST(Bip39, PublishedVectors) {
  for (const auto& v : kBip39Vectors) {
    SCOPED_TRACE(v.phrase);
    // Both directions are checked separately: entropy to phrase here, phrase to entropy below. A
    // matching mistake in the two would survive a plain round trip but not the published values.
    auto from_entropy = Mnemonic::from_entropy(from_hex(v.entropy));
    ASSERT_TRUE(from_entropy);
    EXPECT_EQ(from_entropy->phrase().view(), v.phrase);

    auto parsed = Mnemonic::parse(v.phrase);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(to_hex(parsed->entropy().bytes()), v.entropy);
    // The passphrase enters the seed but not the entropy, so one parsed phrase yields two
    // unrelated seeds. Leaving the argument out means the empty passphrase.
    EXPECT_EQ(to_hex(bip39_seed(*parsed, "TREZOR").bytes()), v.seed_trezor);
    EXPECT_EQ(to_hex(bip39_seed(*parsed).bytes()), v.seed_empty);
  }
}

// Phrases typed with an input method or pasted from formatted text arrive
// with other white space between the words; the canonical phrase, and so the
// seed, must be the published one.
TEST(Bip39, AnyUnicodeWhiteSpaceSeparatesWords) {
  // A phrase of mostly different words, so words that were lost or put in the wrong order would
  // show.
  const Bip39Vector& v = kBip39Vectors[1];
  const std::string separators[] = {
      "\xE3\x80\x80",                             // U+3000 ideographic space
      "\xC2\xA0",                                 // U+00A0 no-break space
      "\xE2\x80\xAF\xC2\x85",                     // U+202F then U+0085
      " \xE2\x80\x80\xE2\x80\x8A\xE2\x81\x9F\t",  // U+2000, U+200A, U+205F among ASCII
      "\xE1\x9A\x80\xE2\x80\xA8\xE2\x80\xA9",     // U+1680, U+2028, U+2029
  };
  for (const auto& sep : separators) {
    // The separator also goes in front of the first word and after the last, so leading and
    // trailing white space is covered too.
    std::string phrase = sep;
    std::size_t start = 0;
    // Copies word by word, replacing each space with the separator. For "legal winner ..." the
    // first space is at 5, so "legal" is copied and the search resumes at 6. The last word has no
    // space after it and is appended once the loop ends.
    for (std::size_t space = v.phrase.find(' '); space != std::string_view::npos;
         start = space + 1, space = v.phrase.find(' ', start)) {
      phrase += std::string(v.phrase.substr(start, space - start)) + sep;
    }
    phrase += std::string(v.phrase.substr(start)) + sep;
    SCOPED_TRACE(phrase);
    auto parsed = Mnemonic::parse(phrase);
    ASSERT_TRUE(parsed);
    // The seed is computed over the bytes of the phrase, so one leftover separator would change it
    // completely. The canonical form must have single ASCII spaces.
    EXPECT_EQ(parsed->phrase().view(), v.phrase);
    EXPECT_EQ(to_hex(bip39_seed(*parsed, "TREZOR").bytes()), v.seed_trezor);
  }
}

// A person retyping their phrase learns what to mend: the first word not in
// the list (by position, as typed), a wrong number of words, or a checksum
// that does not match (a wrong or swapped word from the list).
TEST(Bip39, DiagnoseSaysWhatToMend) {
  using Kind = MnemonicProblem::Kind;
  const std::string valid(kAbandon12);
  std::string typo = valid;
  // The first space is at 7, so the seven letters from index 8 on are replaced, which is exactly
  // the second word.
  typo.replace(typo.find(' ') + 1, 7, "abandn");  // the second word
  // Positions count from 1, and 0 means that no word is to blame. The number of words is filled in
  // for the count and checksum problems.
  struct Row {
    std::string phrase;
    std::optional<Kind> kind;
    std::size_t position;
    std::string word;
    std::size_t words;
  };
  // Matching is case sensitive, so "Abandon" is unknown and reported as typed. The 15-word row has
  // a permitted length, which leaves the checksum as the only fault, and its 40 trailing spaces
  // must not add to the count.
  const Row rows[] = {
      {valid, std::nullopt, 0, "", 0},
      {typo, Kind::UnknownWord, 2, "abandn", 0},
      {"Abandon " + valid.substr(valid.find(' ') + 1), Kind::UnknownWord, 1, "Abandon", 0},
      {valid.substr(0, valid.rfind(' ')), Kind::WordCount, 0, "", 11},
      {valid + " abandon abandon abandon" + std::string(40, ' '), Kind::Checksum, 0, "", 15},
      {"", Kind::WordCount, 0, "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.phrase);
    const auto problem = Mnemonic::diagnose(row.phrase);
    // Both sides have to agree on whether there is a problem before either optional is read below.
    ASSERT_EQ(problem.has_value(), row.kind.has_value());
    if (!problem) continue;
    EXPECT_EQ(problem->kind, *row.kind);
    EXPECT_EQ(problem->position, row.position);
    EXPECT_EQ(problem->word.view(), row.word);
    // For an unknown word the count is left unchecked; the 0 in those rows is only a filler.
    if (row.kind != Kind::UnknownWord) {
      EXPECT_EQ(problem->words, row.words);
    }
  }
}

TEST(Bip39, EntropyOfUnsupportedLengthIsRefused) {
  // BIP39 allows 16, 20, 24, 28 and 32 bytes. The lengths sit just outside both ends, next to a
  // permitted one, or, as with 64, are a multiple of four but too long.
  for (std::size_t n : {0u, 15u, 17u, 33u, 64u}) {
    EXPECT_FALSE(Mnemonic::from_entropy(std::vector<std::uint8_t>(n))) << n;
  }
}

// Golden keys computed outside this code base (Python's hashlib PBKDF2, the
// cryptography package's HKDF and Ed25519) for the phrase's seed with the empty
// passphrase, HKDF-SHA256 without salt and info "qelvo-identity-ed25519-v1".
struct GoldenIdentity {
  std::string_view phrase;
  std::string_view public_key;
  std::string_view signature_of_qelvo;
};
// Any change to the salt, the info string or the passphrase used in the derivation makes these
// rows fail.
constexpr GoldenIdentity kGolden[] = {
    {kAbandon12, "abd8572eb048e6074250e064bd9700fb45ff71f6555aa25d56df3de62648d939",
     "59c352dc1e9f9309bd092150f9903228a9e51baa9478b7247252ab0429ed6a01645c13ed5c5e072d9b2b43436350"
     "6092a7b06c59556b8eb2cd406c4cbf806a0d"},
    {kAbandon24, "d1b7d4022375d91290233544b8eb1e8f76dcbff1d88d5d6bc2c69c1ddb08088e",
     "cee8e7b5a25c86da3c870012d5e477a3acc6b948a3890707d197676f47f76f9c71fe83ada0eb631488b5ef8ec5cd"
     "4825663606ee7c770626deb478928420c70a"},
};

TEST(Identity, DerivesTheGoldenKeyAndSignature) {
  const std::string_view message = "qelvo";
  // Views the five characters as bytes without copying; the terminating zero is not part of the
  // signed message.
  const auto msg = std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  for (const auto& g : kGolden) {
    SCOPED_TRACE(g.phrase);
    auto id = Identity::from_mnemonic(g.phrase);
    ASSERT_TRUE(id);
    EXPECT_EQ(to_hex(id->public_key()), g.public_key);
    // The address is the public key itself, byte for byte, with no hash in between.
    EXPECT_EQ(id->address().bytes, id->public_key());
    const auto sig = id->sign(msg);
    EXPECT_EQ(to_hex(sig), g.signature_of_qelvo);
    // Ed25519 signatures are deterministic, which is what allows a fixed expected signature in the
    // first place.
    EXPECT_EQ(sig, id->sign(msg));
    EXPECT_TRUE(base::ed25519_verify(id->public_key(), msg, sig));
  }
}

TEST(Identity, WhiteSpaceDoesNotChangeTheKey) {
  // Covers leading and trailing white space, runs of spaces, tabs and a CRLF line break between
  // words.
  const std::string spaced[] = {
      "  abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "about\n",
      "abandon\tabandon   abandon abandon\r\nabandon abandon abandon abandon abandon abandon "
      "abandon "
      "about",
      "\n\nabandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon\t"
      "\tabout \t ",
  };
  // The plain phrase supplies the key to compare with, so this test depends on equality alone and
  // not on the golden value.
  auto reference = Identity::from_mnemonic(kAbandon12);
  ASSERT_TRUE(reference);
  for (const auto& phrase : spaced) {
    auto id = Identity::from_mnemonic(phrase);
    ASSERT_TRUE(id) << phrase;
    EXPECT_EQ(id->public_key(), reference->public_key()) << phrase;
  }
}

TEST(Identity, RejectsBadPhrases) {
  const std::string_view bad[] = {
      "",
      "   \n\t",
      // 11 and 13 words
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon about",
      // one capitalised word, then a non-list word
      "Abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "about",
      "abandon abandon abandon abandon abandon abandon abandon abandonx abandon abandon abandon "
      "about",
      // checksum wrong: last word changed
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon",
      "legal winner thank year wave sausage worth useful legal winner thank year",
      // 24 words with a wrong checksum; 25 and 27 words
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon about",
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon art art",
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon abandon abandon abandon art",
      // a zero-width space is not white space, so two words run together
      "abandon\xe2\x80\x8b"
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon about",
  };
  // Whatever the fault, the result is the one kind InvalidMnemonic; only Mnemonic::diagnose tells
  // the causes apart. The message is a fixed text and so does not repeat the words that were
  // typed.
  for (auto phrase : bad) {
    auto id = Identity::from_mnemonic(phrase);
    ASSERT_FALSE(id) << phrase;
    EXPECT_EQ(id.error().kind, IdentityError::Kind::InvalidMnemonic);
    EXPECT_EQ(id.error().message(), "invalid mnemonic phrase");
  }
  // No phrase above leads to this kind, so the error is built by hand to check its text.
  EXPECT_EQ(IdentityError{IdentityError::Kind::Derivation}.message(), "key derivation failed");
}

TEST(Identity, GeneratedPhraseRecoversTheSameIdentity) {
  for (bool long_phrase : {false, true}) {
    auto generated = Identity::generate(long_phrase);
    auto parsed = Mnemonic::parse(generated.mnemonic.view());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->word_count(), long_phrase ? 24u : 12u);
    // The stored phrase is already canonical.
    EXPECT_EQ(parsed->phrase().view(), generated.mnemonic.view());
    // Only the phrase is passed on, so equal keys show that it alone is enough to restore the
    // identity.
    auto recovered = Identity::from_mnemonic(generated.mnemonic.view());
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->public_key(), generated.identity.public_key());
  }
  // Two calls must give different keys. A generator that always returned the same phrase would
  // pass every check in the loop above.
  EXPECT_NE(Identity::generate(false).identity.public_key(),
            Identity::generate(false).identity.public_key());
}

}  // namespace
}  // namespace qelvo::core
