/*
 * Checks an envelope's proof of work: which bytes it covers, how its nonce is searched for and how
 * a finished proof is judged. A slow reference hashes the whole message for each counter from 0
 * upwards, and the search and the verifier are held to its answers. The sample envelopes depend on
 * their arguments alone, so the expected counters are the same in every run.
 */
#include "proto/pow.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"

namespace qelvo::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

// Writes the low byte at index 7 and moves left while v shifts down, so the result is big-endian
// on any host. For 0x0102, index 7 gets 0x02, index 6 gets 0x01 and the rest stay zero.
std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, v >>= 8) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  }
  return out;
}

// A hash of the whole concatenation through the high-level interface, and a
// bit-by-bit count: shares nothing with the midstate search it checks.
Digest reference_digest(const Bytes& input, std::uint64_t counter) {
  Bytes message = input;
  const auto nonce = be64(counter);
  message.insert(message.end(), nonce.begin(), nonce.end());
  return base::sha256(message);
}

// Bit n is counted from the high end of byte n / 8: n = 10 reads d[1] shifted right by 5. The
// bound is tested first, which keeps an all-zero digest from reading d[32].
unsigned reference_zeros(const Digest& d) {
  unsigned n = 0;
  while (n < 256 && ((d[n / 8] >> (7 - n % 8)) & 1) == 0) {
    ++n;
  }
  return n;
}

// Stepping up from 0 makes the result the smallest counter that qualifies, which the parallel
// search must also return. The mean cost is about 2^difficulty hashes, so callers need to keep the
// difficulty low.
std::uint64_t reference_counter(const Bytes& input, unsigned difficulty) {
  std::uint64_t counter = 0;
  while (reference_zeros(reference_digest(input, counter)) < difficulty) {
    ++counter;
  }
  return counter;
}

Envelope sample_envelope(std::size_t message_len, std::uint64_t sent_at = 1'700'000'000) {
  Envelope env;
  for (std::size_t i = 0; i < env.recipient.bytes.size(); ++i) {
    env.recipient.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  env.msg_kind = WireMsgKind::Normal;
  env.olm_message.resize(message_len);
  // The bytes run 3, 10, 17 and so on modulo 256. They repeat after 256 bytes, so neighbouring
  // 64-byte blocks differ.
  for (std::size_t i = 0; i < message_len; ++i) {
    env.olm_message[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  env.sent_at = sent_at;
  return env;
}

TEST(LeadingZeroBits, CountsFromTheFirstByteMostSignificantBitFirst) {
  struct Case {
    std::vector<std::uint8_t> head;  // the rest of the digest is zero
    unsigned expected;
  };
  // In the 18 case, two zero bytes give 16 and the bits above the one in 0x20 give 2 more; the
  // later 0x01 must not count.
  const Case cases[] = {
      {{0x00, 0x01}, 15},
      {{0x80}, 0},
      {{0x7f, 0xff}, 1},
      {{0x01}, 7},
      {{0x00, 0x00, 0x00, 0x00, 0xff}, 32},
      {{0x00, 0x00, 0x20, 0x00, 0x01}, 18},
      {{}, 256},
      {Bytes(31, 0x00), 256},
  };
  for (const auto& c : cases) {
    Digest d{};
    std::copy(c.head.begin(), c.head.end(), d.begin());
    EXPECT_EQ(leading_zero_bits(d), c.expected) << "head size " << c.head.size();
  }
  Digest last_bit{};
  last_bit[31] = 0x01;
  EXPECT_EQ(leading_zero_bits(last_bit), 255u);
}

TEST(PowInput, LaysOutRecipientKindMessageAndBigEndianTime) {
  Envelope env;
  for (std::size_t i = 0; i < 32; ++i) {
    env.recipient.bytes[i] = static_cast<std::uint8_t>(i);
  }
  env.olm_message = {0xAA, 0xBB, 0xCC};
  env.sent_at = 0x0102030405060708;
  // The nonce bytes occur nowhere in the expected input, so the comparison fails if the proof
  // leaks into what it covers.
  env.pow = {Bytes(8, 0xEE), 9};

  for (const auto& [kind, byte] :
       {std::pair{WireMsgKind::PreKey, 0x00}, std::pair{WireMsgKind::Normal, 0x01}}) {
    env.msg_kind = kind;
    Bytes expected;
    for (std::uint8_t i = 0; i < 32; ++i) {
      expected.push_back(i);
    }
    expected.push_back(static_cast<std::uint8_t>(byte));
    expected.insert(expected.end(), {0xAA, 0xBB, 0xCC, 1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(pow_input(env), expected);
  }
  // The fixed 41 bytes are 32 of recipient, 1 of kind and 8 of time; the message goes in without a
  // length field.
  for (std::size_t len : {0u, 1u, 200u, 5000u}) {
    EXPECT_EQ(pow_input(sample_envelope(len)).size(), len + 41);
  }
}

TEST(PowInput, CoversEveryFieldButVersionAndProof) {
  struct Case {
    const char* name;
    std::function<void(Envelope&)> change;
    bool enters_input;
  };
  const Case cases[] = {
      {"v", [](Envelope& e) { e.v = 2; }, false},
      {"pow",
       [](Envelope& e) {
         e.pow = {Bytes(8, 1), 20};
       },
       false},
      {"recipient", [](Envelope& e) { e.recipient.bytes[31] ^= 1; }, true},
      {"msg_kind", [](Envelope& e) { e.msg_kind = WireMsgKind::PreKey; }, true},
      {"olm_message", [](Envelope& e) { e.olm_message[0] ^= 1; }, true},
      {"olm_message length", [](Envelope& e) { e.olm_message.pop_back(); }, true},
      {"sent_at", [](Envelope& e) { e.sent_at += 1; }, true},
  };
  // The message must not be empty, because two cases touch its first byte or drop its last.
  const Envelope base = sample_envelope(40);
  const Bytes base_input = pow_input(base);
  for (const auto& c : cases) {
    Envelope changed = base;
    c.change(changed);
    EXPECT_EQ(pow_input(changed) != base_input, c.enters_input) << c.name;
  }
}

TEST(PowDigest, IsSha256OfInputThenNonce) {
  const Bytes input = pow_input(sample_envelope(100));
  // The third counter has eight different bytes, so a wrong byte order shows.
  for (std::uint64_t counter : {0ull, 1ull, 0x0102030405060708ull, ~0ull}) {
    const auto nonce = be64(counter);
    EXPECT_EQ(pow_digest(input, nonce), reference_digest(input, counter)) << counter;
  }
}

TEST(SolvePow, DifficultyZeroLeavesAnEmptyNonce) {
  Envelope env = sample_envelope(10);
  // Starts from a stale proof, to show that difficulty 0 clears it and does not merely leave it
  // alone.
  env.pow = {Bytes(8, 0x55), 7};
  solve_pow(env, 0);
  EXPECT_TRUE(env.pow.nonce.empty());
  EXPECT_EQ(env.pow.difficulty, 0);
}

// The search keeps the hash state after every whole block before the counter;
// message lengths are chosen so the counter starts at each interesting offset
// in its block (the input is the message plus 41 bytes): at a block start, just
// after it, where the padding still fits, where it just stops fitting, where the
// counter straddles two blocks, and at the last byte.
TEST(SolvePow, FindsTheSmallestCounterWhereverTheCounterFallsInItsBlock) {
  struct Case {
    std::size_t message_len;
    std::uint8_t difficulty;
    unsigned threads;
    std::uint64_t chunk;
  };
  // SHA-256 blocks are 64 bytes. Length 6 starts the counter at 47, so it ends at 54 and the 9
  // bytes of minimum padding fill 55 to 63; length 7 starts it at 48 and the padding needs another
  // block. Length 15 ends the counter on the block's last byte, 16 splits it 7 and 1, and 23
  // starts it at 64, a new block.
  const Case cases[] = {
      {0, 1, 1, detail::kDefaultChunk},
      {6, 9, 1, detail::kDefaultChunk},
      {7, 9, 2, 1},
      {14, 10, 3, 7},
      {15, 10, 1, detail::kDefaultChunk},
      {16, 10, 4, 3},
      {22, 10, 2, 64},
      {23, 11, 1, detail::kDefaultChunk},
      {24, 11, 8, 1},
      {87, 8, 3, 2},
      {200, 12, 2, 100},
      {200, 12, 1, detail::kDefaultChunk},
      {1000, 11, 5, 13},
      // Chunks about as long as the expected search: several threads hold a hit
      // at once and may report them out of order.
      {200, 10, 4, 512},
      {100, 11, 3, 1024},
      {50, 10, 2, 700},
      {300, 12, 4, 2048},
  };
  for (const auto& c : cases) {
    const Bytes input = pow_input(sample_envelope(c.message_len));
    const std::uint64_t expected = reference_counter(input, c.difficulty);
    // Which thread reports first varies from run to run; repeating gives an
    // ordering fault in the parallel search more chances to show.
    for (int run = 0; run < (c.threads > 1 ? 20 : 1); ++run) {
      ASSERT_EQ(detail::find_counter(input, c.difficulty, c.threads, c.chunk), expected)
          << "message " << c.message_len << " difficulty " << int(c.difficulty) << " threads "
          << c.threads << " chunk " << c.chunk << " run " << run;
    }
  }
}

TEST(SolvePow, ProofVerifiesAndMatchesTheReferenceSearch) {
  struct Case {
    std::size_t message_len;
    std::uint64_t sent_at;
    std::uint8_t difficulty;
  };
  const Case cases[] = {
      // With difficulty 1, counter 0 qualifies for sent_at 1 and not for 4 or 6.
      {30, 1, 1}, {30, 4, 1}, {30, 6, 1}, {200, 5, 6}, {200, 6, 13}, {57, 7, 14},
  };
  for (const auto& c : cases) {
    Envelope env = sample_envelope(c.message_len, c.sent_at);
    env.pow = {Bytes(3, 0xFF), 99};  // an earlier proof is replaced
    solve_pow(env, c.difficulty);
    const Bytes input = pow_input(env);
    // Must hold before the copy below, which writes into an array of 8 bytes.
    ASSERT_EQ(env.pow.nonce.size(), 8u);
    EXPECT_EQ(env.pow.difficulty, c.difficulty);
    std::array<std::uint8_t, 8> nonce{};
    std::copy(env.pow.nonce.begin(), env.pow.nonce.end(), nonce.begin());
    EXPECT_EQ(nonce, be64(reference_counter(input, c.difficulty)))
        << "sent_at " << c.sent_at << " difficulty " << int(c.difficulty);
    EXPECT_GE(leading_zero_bits(pow_digest(input, nonce)), c.difficulty);
  }
}

TEST(SolvePow, SendingDifficultyIsDeterministicAndIgnoresVersion) {
  Envelope env = sample_envelope(200);
  solve_pow(env, 18);
  const Bytes first = env.pow.nonce;
  ASSERT_EQ(first.size(), 8u);
  std::array<std::uint8_t, 8> nonce{};
  std::copy(first.begin(), first.end(), nonce.begin());
  EXPECT_GE(leading_zero_bits(pow_digest(pow_input(env), nonce)), 18u);

  // A one-thread run takes the reference's place here; at 18 bits the reference would hash about
  // 262144 whole messages.
  Envelope alone = env;
  detail::solve_pow_with_threads(alone, 18, 1);
  EXPECT_EQ(alone.pow.nonce, first);

  env.v = 7;
  solve_pow(env, 18);
  EXPECT_EQ(env.pow.nonce, first);
  EXPECT_EQ(env.pow.difficulty, 18);
}

TEST(PowVerify, AcceptsOnlyWhatTheSearchWouldProduce) {
  Envelope solved = sample_envelope(90);
  solve_pow(solved, 9);
  const Bytes input = pow_input(solved);
  const std::uint64_t counter = reference_counter(input, 9);
  // This also keeps counter - 1 from wrapping to 2^64 - 1. Since counter is the smallest that
  // qualifies, the one before it is sure to miss.
  ASSERT_GT(counter, 0u) << "the case below needs a losing counter before the winner";
  // The digest may have more zero bits than the 9 asked for, so the true count marks where a
  // stated difficulty stops being met.
  const unsigned zeros = reference_zeros(reference_digest(input, counter));

  // Works on a copy of the solved envelope, so each case departs from a valid proof by its own
  // change alone.
  auto with = [&](auto change) {
    Envelope e = solved;
    change(e);
    return e;
  };
  auto nonce_of = [](std::uint64_t c) {
    const auto b = be64(c);
    return Bytes(b.begin(), b.end());
  };
  Envelope moved_time = with([](Envelope& e) { ++e.sent_at; });
  ASSERT_LT(reference_zeros(reference_digest(pow_input(moved_time), counter)), 9u)
      << "the case below needs a time at which the old nonce misses";

  struct Case {
    std::string name;
    Envelope envelope;
    std::uint8_t minimum;
    PowVerdict want;
  };
  // Two comparisons are kept apart: the stated difficulty must reach the minimum, and the digest
  // must reach the stated difficulty. The nonce must have 8 bytes, except at difficulty 0, where
  // it must be empty.
  const Case cases[] = {
      {"solved at the minimum", solved, 9, PowVerdict::Ok},
      {"solved above the minimum", solved, 3, PowVerdict::Ok},
      {"stated difficulty equal to the digest's zeros",
       with([&](Envelope& e) { e.pow.difficulty = static_cast<std::uint8_t>(zeros); }), 9,
       PowVerdict::Ok},
      {"version is not covered", with([](Envelope& e) { e.v = 9; }), 9, PowVerdict::Ok},
      {"below the minimum", solved, 10, PowVerdict::BelowMinimum},
      {"stated difficulty beyond the digest",
       with([&](Envelope& e) { e.pow.difficulty = static_cast<std::uint8_t>(zeros + 1); }), 9,
       PowVerdict::MissesDifficulty},
      {"the counter before the winner",
       with([&](Envelope& e) { e.pow.nonce = nonce_of(counter - 1); }), 9,
       PowVerdict::MissesDifficulty},
      {"another send time", moved_time, 9, PowVerdict::MissesDifficulty},
      {"nonce of 7 bytes", with([](Envelope& e) { e.pow.nonce.pop_back(); }), 9,
       PowVerdict::BadNonceLength},
      {"nonce of 9 bytes", with([](Envelope& e) { e.pow.nonce.push_back(0); }), 9,
       PowVerdict::BadNonceLength},
      {"no nonce at a difficulty", with([](Envelope& e) { e.pow.nonce.clear(); }), 9,
       PowVerdict::BadNonceLength},
      {"difficulty 0 with an empty nonce", with([](Envelope& e) { e.pow = {}; }), 0,
       PowVerdict::Ok},
      {"difficulty 0 with a nonce", with([&](Envelope& e) {
         e.pow = {nonce_of(0), 0};
       }),
       0, PowVerdict::BadNonceLength},
      {"difficulty 0 where some is required", with([](Envelope& e) { e.pow = {}; }), 1,
       PowVerdict::BelowMinimum},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pow_verify(c.envelope, c.minimum), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qelvo::proto
