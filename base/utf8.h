// UTF-8 shared by every layer: reading one character, writing one, checks
// (stored settings must be valid UTF-8, while text from the environment and
// from peers is shown leniently) and trimming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qelvo::base {

// One character of UTF-8 text: its scalar value and byte length. A broken
// sequence (a byte that starts none, or a start that is cut short or goes
// wrong) reads as U+FFFD spanning its maximal invalid prefix: the run that
// `utf8_lossy` replaces by one mark, so a walk over broken text advances and
// measures as the shown text will. `broken` tells it from a real U+FFFD.
struct Utf8Char {
  char32_t value = 0;
  std::size_t length = 0;
  bool broken = false;
};

// The character at `pos`, which must be inside `text`. Follows the
// well-formed table of the Unicode standard: no overlongs, no surrogates,
// nothing above U+10FFFF. Inline: drawing decodes every character it shows.
inline Utf8Char decode_utf8(std::string_view text, std::size_t pos) noexcept {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return {c, 1};
  std::size_t need = 0;
  char32_t value = 0;
  // The bounds of the second byte; later ones are plain continuations.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, true};
  }
  const std::size_t left = text.size() - pos;
  for (std::size_t k = 1; k < need; ++k) {
    if (k >= left) return {0xFFFD, k, true};
    const auto d = static_cast<unsigned char>(text[pos + k]);
    if (d < lo || d > hi) return {0xFFFD, k, true};
    lo = 0x80;
    hi = 0xBF;
    value = (value << 6) | (d & 0x3F);
  }
  return {value, need, false};
}

// Appends `ch` as UTF-8. A value that is no Unicode scalar (a surrogate or
// past U+10FFFF) has no UTF-8 form and is left out, so the text stays valid.
void append_utf8(std::string& out, char32_t ch);

bool is_valid_utf8(std::string_view text) noexcept;
inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Replaces every maximal invalid subsequence by U+FFFD, the way browsers and
// most UTF-8 decoders do, so that each bad byte run shows one replacement mark.
std::string utf8_lossy(std::string_view bytes);
inline std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Unicode White_Space trimming at both ends of a valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text) noexcept;
// The same as a text of its own, for fields that outlive what they came from.
std::string trimmed(std::string_view text);

}  // namespace qelvo::base
