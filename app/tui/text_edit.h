// The forms' and the chat input's editing: characters are appended as UTF-8
// (base::append_utf8) and Backspace takes off one whole character, never part
// of one.
#pragma once

#include <string>

namespace qelvo::app::tui {

// Removes the last character (one Unicode scalar value); nothing when empty.
inline void pop_char(std::string& field) {
  while (!field.empty()) {
    const auto last = static_cast<unsigned char>(field.back());
    field.pop_back();
    if ((last & 0xC0) != 0x80) return;
  }
}

}  // namespace qelvo::app::tui
