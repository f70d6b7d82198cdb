// The one display-width function: wrapping, the visible part of an input and
// the command popup all measure text with it, so they never disagree.
#pragma once

#include <cstddef>
#include <string_view>

namespace qelvo::app::tui {

// Terminal columns of one Unicode scalar value: 0 for controls and
// zero-width marks, 2 for wide (East Asian Wide and Fullwidth), else 1.
int char_width(char32_t c) noexcept;

// The sum over the characters of valid UTF-8 text.
int text_width(std::string_view utf8) noexcept;

// One character of UTF-8 text: its scalar value and byte length. A byte that
// does not start a well-formed sequence reads as U+FFFD of length 1, so every
// walk over the text advances and measures broken bytes like the replacement
// mark that will be shown for them.
struct Utf8Char {
  char32_t value = 0;
  std::size_t length = 0;
};

inline Utf8Char decode_utf8(std::string_view text, std::size_t pos) noexcept {
  constexpr Utf8Char kBad{0xFFFD, 1};
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[pos + k]); };
  const std::size_t left = text.size() - pos;
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  const auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return kBad;
    return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return kBad;
    const char32_t v =
        static_cast<char32_t>(((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));
    // Overlong forms and surrogates are not characters.
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return kBad;
    return {v, 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kBad;
    const char32_t v = static_cast<char32_t>(((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) |
                                             ((b(2) & 0x3F) << 6) | (b(3) & 0x3F));
    if (v < 0x10000 || v > 0x10FFFF) return kBad;
    return {v, 4};
  }
  return kBad;
}

}  // namespace qelvo::app::tui
