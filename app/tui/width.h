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
Utf8Char decode_utf8(std::string_view text, std::size_t pos) noexcept;

}  // namespace qelvo::app::tui
