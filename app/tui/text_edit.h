// The forms' and the chat input's editing: characters are appended as UTF-8
// and Backspace takes off one whole character, never part of one.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace qelvo::app::tui {

// Appends `ch` as UTF-8. A value that is no Unicode scalar (a surrogate or
// past U+10FFFF) has no UTF-8 form and is left out, so fields stay valid.
inline void append_char(std::string& field, char32_t ch) {
  if (ch < 0x80) {
    field += static_cast<char>(ch);
  } else if (ch < 0x800) {
    field += static_cast<char>(0xC0 | (ch >> 6));
    field += static_cast<char>(0x80 | (ch & 0x3F));
  } else if (ch < 0x10000) {
    if (ch >= 0xD800 && ch <= 0xDFFF) return;
    field += static_cast<char>(0xE0 | (ch >> 12));
    field += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    field += static_cast<char>(0x80 | (ch & 0x3F));
  } else if (ch <= 0x10FFFF) {
    field += static_cast<char>(0xF0 | (ch >> 18));
    field += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
    field += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    field += static_cast<char>(0x80 | (ch & 0x3F));
  }
}

// Removes the last character (one Unicode scalar value); nothing when empty.
inline void pop_char(std::string& field) {
  while (!field.empty()) {
    const auto last = static_cast<unsigned char>(field.back());
    field.pop_back();
    if ((last & 0xC0) != 0x80) return;
  }
}

inline std::string trimmed(std::string_view text) {
  return std::string(base::trim_unicode_space(text));
}

}  // namespace qelvo::app::tui
