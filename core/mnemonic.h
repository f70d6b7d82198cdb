// BIP39 English recovery phrases: parsing with checksum, making a phrase from
// entropy, and the seed that the phrase stretches to. The word indices of a
// phrase are the secret itself, so a Mnemonic wipes them when released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/secret.h"

namespace qelvo::core {

// Why a phrase typed by its owner does not parse.
struct MnemonicProblem {
  enum class Kind { UnknownWord, WordCount, Checksum };
  Kind kind = Kind::Checksum;
  std::size_t position = 0;  // of the unknown word, from 1
  base::Secret word;         // the unknown word as typed
  std::size_t words = 0;     // how many words there were (WordCount, Checksum)
};

class Mnemonic {
 public:
  static constexpr std::size_t kMaxWords = 24;

  // Splits on runs of Unicode white space; accepts 12, 15, 18, 21 or 24 words,
  // each exactly (case-sensitively) in the English list, with a matching
  // checksum. Which check failed is deliberately not reported.
  static std::optional<Mnemonic> parse(std::string_view phrase);
  // What is wrong with a phrase, for the person retyping their own phrase on
  // their own terminal, so they can mend a typo; nothing when it parses. The
  // first word not in the list comes first, then the count, then the
  // checksum.
  static std::optional<MnemonicProblem> diagnose(std::string_view phrase);
  // 16, 20, 24, 28 or 32 bytes of entropy; anything else gives nothing.
  static std::optional<Mnemonic> from_entropy(std::span<const std::uint8_t> entropy);

  Mnemonic(const Mnemonic&) = delete;
  Mnemonic& operator=(const Mnemonic&) = delete;
  Mnemonic(Mnemonic&& other) noexcept;
  Mnemonic& operator=(Mnemonic&& other) noexcept;
  ~Mnemonic();

  std::size_t word_count() const noexcept { return count_; }
  std::span<const std::uint16_t> indices() const noexcept { return {indices_.data(), count_}; }
  // The words joined by single spaces: the form that is stored and stretched.
  base::Secret phrase() const;
  base::Secret entropy() const;

 private:
  Mnemonic() = default;
  void clear() noexcept;

  std::array<std::uint16_t, kMaxWords> indices_{};
  std::size_t count_ = 0;
};

// PBKDF2-HMAC-SHA512, 2048 rounds, over the canonical phrase with the salt
// "mnemonic" + passphrase: the 64-byte BIP39 seed.
base::Secret bip39_seed(const Mnemonic& mnemonic, std::string_view passphrase = {});

}  // namespace qelvo::core
