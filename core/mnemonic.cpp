#include "core/mnemonic.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/text.h"
#include "core/bip39_words.h"

namespace qelvo::core {
namespace {

std::optional<std::uint16_t> word_index(std::string_view word) {
  // The published list is sorted, so a binary search finds exact matches only.
  auto it = std::lower_bound(kBip39English.begin(), kBip39English.end(), word);
  if (it == kBip39English.end() || *it != word) return std::nullopt;
  return static_cast<std::uint16_t>(it - kBip39English.begin());
}

// Bit i (from the most significant bit of byte 0) of a byte string.
unsigned bit_at(std::span<const std::uint8_t> bytes, std::size_t i) {
  return (bytes[i / 8] >> (7 - i % 8)) & 1u;
}

// Calls `f` with each word in turn until it returns false. Any Unicode white
// space separates words: input methods and pasted text bring ideographic and
// no-break spaces that look like ordinary ones.
template <class F>
void for_each_word(std::string_view phrase, F f) {
  const auto space_at = [&](std::size_t i) { return base::white_space_length(phrase.substr(i)); };
  std::size_t pos = 0;
  while (true) {
    while (pos < phrase.size()) {
      const std::size_t n = space_at(pos);
      if (n == 0) break;
      pos += n;
    }
    if (pos == phrase.size()) return;
    std::size_t end = pos;
    while (end < phrase.size() && space_at(end) == 0) ++end;
    if (!f(phrase.substr(pos, end - pos))) return;
    pos = end;
  }
}

}  // namespace

Mnemonic::Mnemonic(Mnemonic&& other) noexcept : indices_(other.indices_), count_(other.count_) {
  other.clear();
}

Mnemonic& Mnemonic::operator=(Mnemonic&& other) noexcept {
  if (this != &other) {
    indices_ = other.indices_;
    count_ = other.count_;
    other.clear();
  }
  return *this;
}

Mnemonic::~Mnemonic() {
  clear();
}

void Mnemonic::clear() noexcept {
  base::wipe(indices_.data(), sizeof indices_);
  count_ = 0;
}

std::optional<Mnemonic> Mnemonic::from_entropy(std::span<const std::uint8_t> entropy) {
  const std::size_t ent_bits = entropy.size() * 8;
  if (ent_bits < 128 || ent_bits > 256 || ent_bits % 32 != 0) return std::nullopt;
  const std::size_t cs_bits = ent_bits / 32;

  // The checksum bits come from a hash of the secret entropy; a Secret wipes it.
  base::Sha256Digest digest = base::sha256(entropy);
  base::Secret hash(digest);
  base::wipe(digest.data(), digest.size());

  Mnemonic m;
  m.count_ = (ent_bits + cs_bits) / 11;
  for (std::size_t w = 0; w < m.count_; ++w) {
    unsigned index = 0;
    for (std::size_t b = 0; b < 11; ++b) {
      const std::size_t i = w * 11 + b;
      const unsigned bit = i < ent_bits ? bit_at(entropy, i) : bit_at(hash.bytes(), i - ent_bits);
      index = (index << 1) | bit;
    }
    m.indices_[w] = static_cast<std::uint16_t>(index);
  }
  return m;
}

std::optional<Mnemonic> Mnemonic::parse(std::string_view phrase) {
  Mnemonic m;
  bool valid = true;
  for_each_word(phrase, [&](std::string_view word) {
    auto index = m.count_ < kMaxWords ? word_index(word) : std::nullopt;
    if (!index) {
      valid = false;
      return false;
    }
    m.indices_[m.count_++] = *index;
    return true;
  });
  if (!valid) return std::nullopt;
  if (m.count_ < 12 || m.count_ % 3 != 0) return std::nullopt;

  // Rebuilding the phrase from its own entropy reproduces the last word's
  // checksum bits only when they were right.
  base::Secret entropy = m.entropy();
  auto check = from_entropy(entropy.bytes());
  const auto bytes_of = [](const Mnemonic& x) {
    return std::span(reinterpret_cast<const std::uint8_t*>(x.indices_.data()), sizeof x.indices_);
  };
  if (!check || !base::equal_in_constant_time(bytes_of(*check), bytes_of(m))) {
    return std::nullopt;
  }
  return m;
}

std::optional<MnemonicProblem> Mnemonic::diagnose(std::string_view phrase) {
  std::optional<MnemonicProblem> unknown;
  std::size_t words = 0;
  for_each_word(phrase, [&](std::string_view word) {
    ++words;
    if (word_index(word)) return true;
    unknown.emplace(MnemonicProblem{MnemonicProblem::Kind::UnknownWord, words,
                                    base::Secret::from_text(word), 0});
    return false;
  });
  if (unknown) return unknown;
  if (words < 12 || words > kMaxWords || words % 3 != 0) {
    return MnemonicProblem{MnemonicProblem::Kind::WordCount, 0, {}, words};
  }
  if (!parse(phrase)) return MnemonicProblem{MnemonicProblem::Kind::Checksum, 0, {}, words};
  return std::nullopt;
}

base::Secret Mnemonic::entropy() const {
  const std::size_t total_bits = count_ * 11;
  const std::size_t ent_bits = total_bits * 32 / 33;
  base::Secret out(ent_bits / 8);
  for (std::size_t i = 0; i < ent_bits; ++i) {
    const unsigned bit = (indices_[i / 11] >> (10 - i % 11)) & 1u;
    out.data()[i / 8] |= static_cast<std::uint8_t>(bit << (7 - i % 8));
  }
  return out;
}

base::Secret Mnemonic::phrase() const {
  // Sized exactly up front so that no reallocation leaves a partial copy behind.
  std::size_t length = count_ == 0 ? 0 : count_ - 1;
  for (std::size_t i = 0; i < count_; ++i) length += kBip39English[indices_[i]].size();
  base::Secret out(length);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    if (i != 0) out.data()[pos++] = ' ';
    const std::string_view word = kBip39English[indices_[i]];
    std::copy(word.begin(), word.end(), out.data() + pos);
    pos += word.size();
  }
  return out;
}

base::Secret bip39_seed(const Mnemonic& mnemonic, std::string_view passphrase) {
  base::Secret password = mnemonic.phrase();
  static constexpr std::string_view kSaltPrefix = "mnemonic";
  base::Secret salt(kSaltPrefix.size() + passphrase.size());
  std::copy(kSaltPrefix.begin(), kSaltPrefix.end(), salt.data());
  std::copy(passphrase.begin(), passphrase.end(), salt.data() + kSaltPrefix.size());

  return base::pbkdf2_hmac_sha512(password.bytes(), salt.bytes(), 2048, 64);
}

}  // namespace qelvo::core
