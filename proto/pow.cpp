// The search resumes SHA-256 from a midstate and compresses only the last one or
// two blocks per attempt. EVP cannot resume from a midstate, so this file uses
// OpenSSL's low-level SHA256_* functions; OpenSSL 3 marks them deprecated but
// still ships them (and their SHA-extension code), hence the suppression, which
// is limited to this file.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "proto/pow.h"

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

namespace qelvo::proto {
namespace {

constexpr std::size_t kBlock = SHA256_CBLOCK;
constexpr std::size_t kNonceSize = 8;
constexpr std::size_t kLengthSize = 8;  // the message bit length closing the padding

// Below this the expected search (2^12 digests) is shorter than starting a thread.
constexpr std::uint8_t kInlineDifficulty = 12;

void store_be64(std::uint8_t* out, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  }
}

std::uint8_t kind_byte(WireMsgKind kind) {
  switch (kind) {
    case WireMsgKind::PreKey:
      return 0x00;
    case WireMsgKind::Normal:
      return 0x01;
  }
  return static_cast<std::uint8_t>(kind);
}

// The chaining words hold the digest as big-endian words, so counting on them
// equals counting on the digest bytes.
unsigned leading_zero_bits(const SHA_LONG (&h)[8]) {
  unsigned zeros = 0;
  for (SHA_LONG word : h) {
    const auto w = static_cast<std::uint32_t>(word);
    if (w != 0) {
      return zeros + static_cast<unsigned>(std::countl_zero(w));
    }
    zeros += 32;
  }
  return zeros;
}

// What stays fixed across attempts for one input: the state after every whole
// block before the counter, and the padded final block(s) with the counter's
// place left open.
class Midstate {
 public:
  explicit Midstate(std::span<const std::uint8_t> input) {
    SHA256_Init(&ctx_);
    const std::size_t whole = input.size() / kBlock * kBlock;
    // Whole blocks only: nothing is left buffered, so ctx_.h is the midstate.
    SHA256_Update(&ctx_, input.data(), whole);
    const std::size_t rest = input.size() - whole;
    std::copy(input.begin() + static_cast<std::ptrdiff_t>(whole), input.end(), tail_.begin());
    counter_at_ = rest;
    tail_[rest + kNonceSize] = 0x80;
    blocks_ = rest + kNonceSize + 1 + kLengthSize <= kBlock ? 1 : 2;
    const std::uint64_t bits = (static_cast<std::uint64_t>(input.size()) + kNonceSize) * 8;
    store_be64(tail_.data() + blocks_ * kBlock - kLengthSize, bits);
  }

  // One searching thread's view: its own copy of the tail and working state.
  class Attempt {
   public:
    explicit Attempt(const Midstate& m) : m_(m), tail_(m.tail_), work_(m.ctx_) {}

    unsigned zeros_at(std::uint64_t counter) {
      store_be64(tail_.data() + m_.counter_at_, counter);
      std::memcpy(work_.h, m_.ctx_.h, sizeof work_.h);
      SHA256_Transform(&work_, tail_.data());
      if (m_.blocks_ == 2) {
        SHA256_Transform(&work_, tail_.data() + kBlock);
      }
      return leading_zero_bits(work_.h);
    }

   private:
    const Midstate& m_;
    std::array<std::uint8_t, 2 * kBlock> tail_;
    SHA256_CTX work_;
  };

 private:
  SHA256_CTX ctx_{};
  std::array<std::uint8_t, 2 * kBlock> tail_{};
  std::size_t counter_at_ = 0;
  std::size_t blocks_ = 1;
};

std::uint64_t search_alone(const Midstate& m, unsigned difficulty) {
  Midstate::Attempt attempt(m);
  for (std::uint64_t counter = 0;; ++counter) {
    if (attempt.zeros_at(counter) >= difficulty) {
      return counter;
    }
  }
}

// Chunks are claimed in increasing order, so when a thread claims one that
// starts at or above the best hit so far, every chunk below the best has
// already been claimed by someone and will be finished: the minimum over the
// hits reported is the smallest qualifying counter overall.
// The two counters sit on separate cache lines: every claim writes next_chunk,
// and every thread reads best before each chunk.
struct Race {
  alignas(64) std::atomic<std::uint64_t> next_chunk{0};
  alignas(64) std::atomic<std::uint64_t> best{std::numeric_limits<std::uint64_t>::max()};
};

void search_chunks(const Midstate& m, unsigned difficulty, std::uint64_t chunk, Race& race) {
  Midstate::Attempt attempt(m);
  for (;;) {
    const std::uint64_t start = race.next_chunk.fetch_add(1, std::memory_order_relaxed) * chunk;
    if (start >= race.best.load(std::memory_order_relaxed)) {
      return;
    }
    for (std::uint64_t counter = start; counter != start + chunk; ++counter) {
      if (attempt.zeros_at(counter) >= difficulty) {
        std::uint64_t best = race.best.load(std::memory_order_relaxed);
        while (counter < best &&
               !race.best.compare_exchange_weak(best, counter, std::memory_order_relaxed)) {
        }
        // Any later chunk this thread could claim starts above this hit.
        return;
      }
    }
  }
}

std::uint64_t search_together(const Midstate& m, unsigned difficulty, unsigned threads,
                              std::uint64_t chunk) {
  Race race;
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) {
      try {
        helpers.emplace_back([&] { search_chunks(m, difficulty, chunk, race); });
      } catch (const std::system_error&) {
        // Fewer helpers only slow the search; the caller searches regardless.
        break;
      }
    }
    search_chunks(m, difficulty, chunk, race);
  }  // joining makes every helper's hit visible here
  return race.best.load(std::memory_order_relaxed);
}

}  // namespace

std::vector<std::uint8_t> pow_input(const Envelope& env) {
  std::vector<std::uint8_t> input;
  input.reserve(env.recipient.bytes.size() + 1 + env.olm_message.size() + 8);
  input.insert(input.end(), env.recipient.bytes.begin(), env.recipient.bytes.end());
  input.push_back(kind_byte(env.msg_kind));
  input.insert(input.end(), env.olm_message.begin(), env.olm_message.end());
  std::array<std::uint8_t, 8> sent_at{};
  store_be64(sent_at.data(), env.sent_at);
  input.insert(input.end(), sent_at.begin(), sent_at.end());
  return input;
}

std::array<std::uint8_t, 32> pow_digest(std::span<const std::uint8_t> input,
                                        std::span<const std::uint8_t, 8> nonce) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, input.data(), input.size());
  SHA256_Update(&ctx, nonce.data(), nonce.size());
  std::array<std::uint8_t, 32> digest{};
  SHA256_Final(digest.data(), &ctx);
  return digest;
}

unsigned leading_zero_bits(const std::array<std::uint8_t, 32>& digest) {
  unsigned zeros = 0;
  for (std::uint8_t byte : digest) {
    if (byte != 0) {
      return zeros + static_cast<unsigned>(std::countl_zero(byte));
    }
    zeros += 8;
  }
  return zeros;
}

PowVerdict pow_verify(const Envelope& env, std::uint8_t minimum_difficulty) {
  const std::uint8_t difficulty = env.pow.difficulty;
  if (difficulty < minimum_difficulty) {
    return PowVerdict::BelowMinimum;
  }
  if (difficulty == 0) {
    return env.pow.nonce.empty() ? PowVerdict::Ok : PowVerdict::BadNonceLength;
  }
  if (env.pow.nonce.size() != kNonceSize) {
    return PowVerdict::BadNonceLength;
  }
  const auto digest = pow_digest(
      pow_input(env), std::span<const std::uint8_t, kNonceSize>(env.pow.nonce.data(), kNonceSize));
  return leading_zero_bits(digest) >= difficulty ? PowVerdict::Ok : PowVerdict::MissesDifficulty;
}

std::string_view describe(PowVerdict verdict) {
  switch (verdict) {
    case PowVerdict::Ok:
      return "proof of work accepted";
    case PowVerdict::BelowMinimum:
      return "proof-of-work difficulty below the required minimum";
    case PowVerdict::BadNonceLength:
      return "proof-of-work nonce has the wrong length";
    case PowVerdict::MissesDifficulty:
      return "proof-of-work digest misses its stated difficulty";
  }
  return "proof of work refused";
}

void solve_pow(Envelope& env, std::uint8_t difficulty) {
  detail::solve_pow_with_threads(env, difficulty, difficulty <= kInlineDifficulty ? 1 : 0);
}

namespace detail {

std::uint64_t find_counter(std::span<const std::uint8_t> input, std::uint8_t difficulty,
                           unsigned threads, std::uint64_t chunk) {
  if (difficulty == 0) {
    return 0;
  }
  if (threads == 0) {
    threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
  }
  const Midstate m(input);
  if (threads == 1) {
    return search_alone(m, difficulty);
  }
  return search_together(m, difficulty, threads, std::max<std::uint64_t>(chunk, 1));
}

void solve_pow_with_threads(Envelope& env, std::uint8_t difficulty, unsigned threads) {
  env.pow.nonce.clear();
  env.pow.difficulty = difficulty;
  if (difficulty == 0) {
    return;
  }
  const std::uint64_t counter = find_counter(pow_input(env), difficulty, threads);
  env.pow.nonce.resize(kNonceSize);
  store_be64(env.pow.nonce.data(), counter);
}

}  // namespace detail

}  // namespace qelvo::proto
