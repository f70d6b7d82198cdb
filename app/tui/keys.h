// Terminal events as the interface sees them, decoded from the bytes the
// terminal sends.
#pragma once

#include <variant>

namespace qelvo::app::tui {

enum class KeyCode {
  Char,  // `ch` holds the character (lower-case letters stay lower-case)
  Enter,
  Esc,
  Tab,
  BackTab,
  Backspace,
  Delete,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  F,  // a function key; its number is in `ch`
};

// Terminals report presses only; releases and repeats exist so that the
// handlers' rules about them are stated and tested in one place.
enum class KeyKind { Press, Repeat, Release };

struct Key {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  KeyKind kind = KeyKind::Press;
  friend bool operator==(const Key&, const Key&) = default;
};

struct Resize {
  int width = 0;
  int height = 0;
  friend bool operator==(const Resize&, const Resize&) = default;
};

using Event = std::variant<Key, Resize>;

}  // namespace qelvo::app::tui
