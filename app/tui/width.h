// The one display-width function: wrapping, the visible part of an input and
// the command popup all measure text with it, so they never disagree.
#pragma once

#include <string_view>

namespace qelvo::app::tui {

// Terminal columns of one Unicode scalar value: 0 for controls and
// zero-width marks, 2 for wide (East Asian Wide and Fullwidth), else 1.
int char_width(char32_t c) noexcept;

// The sum over the characters of valid UTF-8 text.
int text_width(std::string_view utf8) noexcept;

}  // namespace qelvo::app::tui
